// The control-plane tests drive the thread's pass themselves: pass after pass, each after a short
// real pause (a test clock stays where it is), until the condition holds or the deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace DWTest {

inline bool passUntil(const std::function<void()>& pass, const std::function<bool()>& done,
                      std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        pass();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace DWTest
