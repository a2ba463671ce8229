// A batch of independent tasks run at once on a few worker threads and the calling thread; the
// call returns when every task of the batch has run. For work the caller would otherwise do one
// piece after another while nothing else of its own can go on (the caller's state is untouched
// meanwhile, so the tasks need no locks of the caller's).
//
//   caller: run(n, task) --> task(0) .. task(n - 1) on the workers and the caller --> return
//
// One caller at a time. The workers (as many as given) start together with the first batch of
// more than one task and end with the object; a batch of one runs on the caller alone.
//
// start() hands a batch to the workers alone, one more of them in the caller's place, and
// returns at once, so that the caller goes on with work of its own meanwhile; wait() ends it
// (run() does so first too).
//
//   caller: start(n, task, done) --> ... --> wait() --> return once task(0) .. task(n - 1) ran
//   workers:        task(0) .. task(n - 1) --> done()
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DWForkJoin {
public:
    // workers of 0 or less: every task runs on the caller. The workers bear the name given (as
    // the system shows threads: at most 15 bytes).
    explicit DWForkJoin(int workers, std::string name = "");
    ~DWForkJoin();
    DWForkJoin(const DWForkJoin&) = delete;
    DWForkJoin& operator=(const DWForkJoin&) = delete;

    void run(size_t count, const std::function<void(size_t)>& task);
    // task must live until wait() returns. done (may be empty) is called once, on the worker
    // that ends the batch's last task, with the object's lock held: it must not call back. Tasks
    // taken in order may wait for earlier ones, as in run(). Without workers the batch has run
    // before start returns.
    void start(size_t count, const std::function<void(size_t)>& task,
               std::function<void()> done = {});
    // Every task of the started batch has run (true when none was started).
    bool finished();
    // Returns once every task of the started batch has run; nothing to do when none was.
    void wait();
    size_t workerCount() const { return m_maxWorkers; }

private:
    void _work();
    // Takes and runs tasks of the current batch until none is left.
    void _drain(std::unique_lock<std::mutex>& lock);
    // Up to `all` workers start when fewer than `workers` exist.
    void _post(size_t count, const std::function<void(size_t)>& task, size_t workers, size_t all);
    void _end(std::unique_lock<std::mutex>& lock);

    std::mutex m_lock;
    std::condition_variable m_start;
    std::condition_variable m_finished;
    const std::function<void(size_t)>* m_task = nullptr;
    size_t m_count = 0;
    size_t m_next = 0;
    size_t m_running = 0;  // tasks taken and not yet done
    uint64_t m_batch = 0;
    bool m_stopping = false;
    bool m_started = false;  // a batch of start() not yet waited for
    std::function<void()> m_done;
    size_t m_maxWorkers;
    std::string m_name;
    std::vector<std::thread> m_threads;
};
