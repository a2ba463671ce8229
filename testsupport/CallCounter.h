// Counts the calls of its callback, made on any thread, so that a test waits for them by
// readiness.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "TestSupport.h"

namespace DWTest {

class CallCounter {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_count;
            m_changed.notify_all();
        };
    }
    // False when n calls did not come within a minute, scaled (a hung thread, not a slow machine).
    bool await(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(DWTest::scaledMs(60000)),
                                  [&] { return m_count >= n; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    size_t m_count = 0;
};

}  // namespace DWTest
