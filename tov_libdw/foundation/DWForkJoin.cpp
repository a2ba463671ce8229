#include "DWForkJoin.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

DWForkJoin::DWForkJoin(int workers, std::string name)
    : m_maxWorkers(static_cast<size_t>(std::max(0, workers))), m_name(std::move(name)) {}

DWForkJoin::~DWForkJoin() {
    wait();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_start.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

void DWForkJoin::_drain(std::unique_lock<std::mutex>& lock) {
    while (m_task && m_next < m_count) {
        const size_t index = m_next++;
        ++m_running;
        const std::function<void(size_t)>& task = *m_task;
        lock.unlock();
        task(index);
        lock.lock();
        --m_running;
    }
    if (m_running != 0) return;
    m_finished.notify_all();
    if (m_done && m_task && m_next >= m_count) std::exchange(m_done, nullptr)();
}

void DWForkJoin::_work() {
    if (!m_name.empty()) pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(m_lock);
    uint64_t seen = 0;
    for (;;) {
        m_start.wait(lock, [&] { return m_stopping || (m_batch != seen && m_task); });
        if (m_stopping) return;
        seen = m_batch;
        _drain(lock);
    }
}

// Under the lock: the batch is the workers' to take. All of them start with the first batch that
// needs one: a thread started for a later, larger batch would hold that batch up (the start
// costs more than a batch's reads).
void DWForkJoin::_post(size_t count, const std::function<void(size_t)>& task, size_t workers,
                       size_t all) {
    if (m_threads.size() < workers)
        while (m_threads.size() < all) m_threads.emplace_back([this] { _work(); });
    m_task = &task;
    m_count = count;
    m_next = 0;
    ++m_batch;
}

void DWForkJoin::_end(std::unique_lock<std::mutex>& lock) {
    m_finished.wait(lock, [&] { return m_next >= m_count && m_running == 0; });
    // Workers that wake late find no task of this batch.
    m_task = nullptr;
    m_count = 0;
    m_next = 0;
    m_started = false;
    m_done = nullptr;
}

void DWForkJoin::run(size_t count, const std::function<void(size_t)>& task) {
    wait();
    if (count == 0) return;
    if (count == 1 || m_maxWorkers == 0) {
        for (size_t i = 0; i < count; ++i) task(i);
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // The caller takes one task itself: one worker fewer than tasks is enough.
    const size_t wanted = std::min(m_maxWorkers, count - 1);
    _post(count, task, wanted, m_maxWorkers);
    lock.unlock();
    if (wanted == 1)
        m_start.notify_one();
    else
        m_start.notify_all();
    lock.lock();
    _drain(lock);
    _end(lock);
}

void DWForkJoin::start(size_t count, const std::function<void(size_t)>& task,
                       std::function<void()> done) {
    wait();
    if (count == 0 || m_maxWorkers == 0) {
        for (size_t i = 0; i < count; ++i) task(i);
        if (done) done();
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // One worker more stands in for the caller: a batch has as many threads either way.
    const size_t wanted = std::min(m_maxWorkers + 1, count);
    _post(count, task, wanted, m_maxWorkers + 1);
    m_started = true;
    m_done = std::move(done);
    lock.unlock();
    if (wanted == 1)
        m_start.notify_one();
    else
        m_start.notify_all();
}

bool DWForkJoin::finished() {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_started || (m_next >= m_count && m_running == 0);
}

void DWForkJoin::wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_started) _end(lock);
}
