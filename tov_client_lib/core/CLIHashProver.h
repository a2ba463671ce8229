// Digests of file ranges taken on a small pool of worker threads, so that proving a finished hash
// block against its expected digest does not hold up the thread that owns the downloads. The
// same workers reserve a download's space ahead of its writes (see reserve).
//
//   owner thread: submit(job) ---> worker: pread + digest ---> queue, wake()
//   owner thread: deliver() ---> job.receiver(proof), unless job.guard has gone
//
// submit and deliver belong to the owner's thread, and so do the receivers, which deliver calls;
// the wake function is called on a worker once a proof is queued. The workers start with the
// first job, at most the number given, and end with the pool. A pool that ends drops the jobs not
// yet digested and the proofs not yet delivered: the hash blocks they were for stay unproved and
// are proved again later, so nothing is lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class DWHashAlgorithm;

class CLIHashProver {
public:
    struct Proof {
        uint32_t hashBlock = 0;
        uint64_t ticket = 0;
        std::string digest;  // raw digest bytes; empty when no hasher could be made
        int64_t read = 0;    // bytes the file gave (fewer at its end or on a failed read)
    };
    struct Job {
        int descriptor = -1;  // the job's own, closed once digested or dropped
        int64_t offset = 0;
        int64_t length = 0;  // bytes read from offset
        // With a value above 0, zeros follow the bytes read up to this many digested in all.
        int64_t padTo = 0;
        const DWHashAlgorithm* algorithm = nullptr;
        uint32_t hashBlock = 0;
        uint64_t ticket = 0;
        std::weak_ptr<void> guard;  // the receiver is called only while this lives
        std::function<void(const Proof&)> receiver;
    };

    // threads of 0 or less: one.
    CLIHashProver(int threads, std::function<void()> wake);
    // Joins the workers; what is queued either way is dropped.
    ~CLIHashProver();
    CLIHashProver(const CLIHashProver&) = delete;
    CLIHashProver& operator=(const CLIHashProver&) = delete;

    void submit(Job job);
    // Has the file's storage for [offset, offset + length) allocated on a worker, its size and
    // bytes left as they are (what it holds stays, the rest reads as zeros as before). A write
    // into allocated space only copies: on tmpfs that halves the writer's cost. The descriptor
    // is the job's (-1: none); a file system that cannot do it is left alone. Reservations take
    // turns, a chunk at a time, after the proofs.
    void reserve(int descriptor, int64_t offset, int64_t length);
    // Hands every proof queued so far to its receiver; the number handed.
    size_t deliver();
    // A worker for every two cores, at least one and at most four.
    static int defaultThreadCount();

    // The digest a job's range gives, read on the calling thread.
    static Proof digest(const Job& job);

private:
    // A download's space being reserved, a chunk per turn; the last holder closes the descriptor.
    struct Reservation {
        ~Reservation();
        int descriptor = -1;
        int64_t next = 0;  // under the pool's lock
        int64_t end = 0;
    };
    void _run();
    void _reserveChunk(Reservation& reservation, int64_t from, int64_t to);

    std::mutex m_lock;
    std::condition_variable m_work;
    std::deque<Job> m_jobs;
    std::deque<std::shared_ptr<Reservation>> m_reservations;
    std::vector<std::pair<Job, Proof>> m_done;
    std::vector<std::thread> m_threads;
    size_t m_maxThreads;
    size_t m_idle = 0;
    std::atomic<bool> m_stopping{false};
    std::function<void()> m_wake;
};
