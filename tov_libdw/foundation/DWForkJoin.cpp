#include "DWForkJoin.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

DWForkJoin::DWForkJoin(int workers, std::string name)
    : m_maxWorkers(static_cast<size_t>(std::max(0, workers))), m_name(std::move(name)) {}

DWForkJoin::~DWForkJoin() {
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
    if (m_running == 0) m_finished.notify_all();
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

void DWForkJoin::run(size_t count, const std::function<void(size_t)>& task) {
    if (count == 0) return;
    if (count == 1 || m_maxWorkers == 0) {
        for (size_t i = 0; i < count; ++i) task(i);
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // The caller takes one task itself: one worker fewer than tasks is enough.
    const size_t wanted = std::min(m_maxWorkers, count - 1);
    // All of them start with the first batch that needs one: a thread started for a later,
    // larger batch would hold that batch up (the start costs more than a batch's reads).
    if (m_threads.size() < wanted)
        while (m_threads.size() < m_maxWorkers) m_threads.emplace_back([this] { _work(); });
    m_task = &task;
    m_count = count;
    m_next = 0;
    ++m_batch;
    lock.unlock();
    if (wanted == 1)
        m_start.notify_one();
    else
        m_start.notify_all();
    lock.lock();
    _drain(lock);
    m_finished.wait(lock, [&] { return m_next >= m_count && m_running == 0; });
    // Workers that wake late find no task of this batch.
    m_task = nullptr;
    m_count = 0;
    m_next = 0;
}
