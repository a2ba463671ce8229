#include "CLIHashProver.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWThreadObject.h"

namespace {

const int64_t S_READ_PIECE = 262144;
// Allocated a piece at a time: the file's lock, which its writer waits for (spinning in the
// kernel), is held briefly. Pieces of 2 MiB left ten concurrent downloads some 12 % slower.
const int64_t S_RESERVE_PIECE = int64_t(256) << 10;
// A worker's turn at one download's reservation.
const int64_t S_RESERVE_CHUNK = int64_t(4) << 20;

void closeDescriptor(int& descriptor) {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

}  // namespace

CLIHashProver::CLIHashProver(int threads, std::function<void()> wake)
    : m_maxThreads(static_cast<size_t>(std::max(threads, 1))), m_wake(std::move(wake)) {}

CLIHashProver::~CLIHashProver() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
    }
    m_work.notify_all();
    for (std::thread& thread : m_threads) thread.join();
    for (Job& job : m_jobs) closeDescriptor(job.descriptor);
    m_reservations.clear();
}

int CLIHashProver::defaultThreadCount() {
    return std::clamp(DWThreadUsableCores() / 2, 1, 4);
}

void CLIHashProver::submit(Job job) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_jobs.push_back(std::move(job));
        // A new worker only when none waits for work.
        if (m_idle == 0 && m_threads.size() < m_maxThreads)
            m_threads.emplace_back([this] { _run(); });
    }
    m_work.notify_one();
}

void CLIHashProver::reserve(int descriptor, int64_t offset, int64_t length) {
    if (descriptor < 0 || offset < 0 || length <= 0) {
        closeDescriptor(descriptor);
        return;
    }
    auto reservation = std::make_shared<Reservation>();
    reservation->descriptor = descriptor;
    reservation->next = offset;
    reservation->end = offset + length;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_reservations.push_back(std::move(reservation));
        if (m_idle == 0 && m_threads.size() < m_maxThreads)
            m_threads.emplace_back([this] { _run(); });
    }
    m_work.notify_one();
}

CLIHashProver::Reservation::~Reservation() {
    closeDescriptor(descriptor);
}

void CLIHashProver::_reserveChunk(Reservation& reservation, int64_t from, int64_t to) {
    for (int64_t at = from; at < to;) {
        const int64_t piece = std::min(S_RESERVE_PIECE, to - at);
        if (::fallocate(reservation.descriptor, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                        static_cast<off_t>(piece)) == 0)
            at += piece;
        else if (errno != EINTR)
            return;
        // A pool that ends stops here too.
        if (m_stopping.load()) return;
    }
}

size_t CLIHashProver::deliver() {
    std::vector<std::pair<Job, Proof>> done;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        done.swap(m_done);
    }
    size_t handed = 0;
    for (auto& [job, proof] : done) {
        const std::shared_ptr<void> alive = job.guard.lock();
        if (!alive || !job.receiver) continue;
        job.receiver(proof);
        ++handed;
    }
    return handed;
}

CLIHashProver::Proof CLIHashProver::digest(const Job& job) {
    Proof proof;
    proof.hashBlock = job.hashBlock;
    proof.ticket = job.ticket;
    std::unique_ptr<DWHasher> hasher(job.algorithm ? DWHasher::createInstance(job.algorithm)
                                                   : nullptr);
    if (!hasher) return proof;
    std::string buffer(
        static_cast<size_t>(std::min(S_READ_PIECE, std::max<int64_t>(job.length, job.padTo))),
        '\0');
    bool ok = true;
    while (ok && proof.read < job.length) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(buffer.size()), job.length - proof.read));
        const ssize_t got = ::pread(job.descriptor, buffer.data(), want,
                                    static_cast<off_t>(job.offset + proof.read));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        ok = hasher->add(buffer.data(), static_cast<size_t>(got));
        proof.read += got;
    }
    // What the file did not give reads as zeros, as a short read into a cleared buffer would.
    std::fill(buffer.begin(), buffer.end(), '\0');
    for (int64_t left = job.padTo - proof.read; ok && left > 0;) {
        const int64_t piece = std::min<int64_t>(left, static_cast<int64_t>(buffer.size()));
        ok = hasher->add(buffer.data(), static_cast<size_t>(piece));
        left -= piece;
    }
    if (ok) proof.digest = hasher->computeAddedHash();
    return proof;
}

void CLIHashProver::_run() {
    pthread_setname_np(pthread_self(), "CLIHashProver");
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        ++m_idle;
        m_work.wait(hold,
                    [this] { return m_stopping || !m_jobs.empty() || !m_reservations.empty(); });
        --m_idle;
        if (m_stopping) return;
        if (m_jobs.empty()) {
            // Proofs first: they hold up a download's end. Reservations take turns a chunk at a
            // time, so each download's space runs ahead of its writes. One worker at a time
            // allocates a download's space: the file's lock is held for every piece, and more
            // allocating at once took it from the download's own writes (the first 100 ms of a
            // fast peer download ran at a tenth of its speed).
            std::shared_ptr<Reservation> reservation = std::move(m_reservations.front());
            m_reservations.pop_front();
            const int64_t from = reservation->next;
            const int64_t to = std::min(reservation->end, from + S_RESERVE_CHUNK);
            reservation->next = to;
            hold.unlock();
            _reserveChunk(*reservation, from, to);
            hold.lock();
            if (to < reservation->end && !m_stopping) {
                m_reservations.push_back(std::move(reservation));
                hold.unlock();
                m_work.notify_one();
                hold.lock();
            }
            reservation.reset();
            continue;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        hold.unlock();
        Proof proof = digest(job);
        closeDescriptor(job.descriptor);
        hold.lock();
        if (m_stopping) return;
        m_done.emplace_back(std::move(job), std::move(proof));
        hold.unlock();
        if (m_wake) m_wake();
        hold.lock();
    }
}
