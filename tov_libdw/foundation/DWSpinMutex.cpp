/*
 * Tries the lock S_SPIN_TRIES times, with a CPU pause hint after each failure, then blocks in the
 * mutex's own lock().
 */
#include "DWSpinMutex.h"

namespace {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void DWSpinRecursiveMutex::lock() {
    for (int i = 0; i < S_SPIN_TRIES; ++i) {
        if (m_mutex.try_lock()) return;
        relax();
    }
    m_mutex.lock();
}
