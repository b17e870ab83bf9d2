/*
 * Implements the wait of the spin lock: one attempt to swap 0 for 1, then rounds of growing
 * backoff until an attempt succeeds. Taking with acquire and freeing with release make what one
 * holder wrote visible to the next.
 */
#include "NativeFramework/KVCore/KVCore/Lazy.h"

#include <chrono>
#include <thread>

namespace KVCore {
namespace {

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool TryTake(std::atomic<std::uint32_t>& lock) {
    std::uint32_t expected = 0;
    return lock.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

}  // namespace

CSpinLockGuard::CSpinLockGuard(std::atomic<std::uint32_t>& lock) : m_lock(&lock) {
    if (TryTake(lock)) {
        m_held = true;
        return;
    }
    static const unsigned processors = std::thread::hardware_concurrency();
    for (unsigned round = 0;; ++round) {
        // Rounds 0 to 9 pause at most 20, 40, up to 200 times. With one processor, or an unknown
        // count (0), spinning cannot help, so those rounds yield too.
        if (round < 10 && processors >= 2) {
            // Short waits end here, without a system call.
            for (unsigned spin = 0; spin < 20 * (round + 1) && lock.load(std::memory_order_relaxed) != 0; ++spin) {
                Pause();
            }
        } else if (round < 15) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The plain load comes first so that waiters do not fight over the cache line with failing
        // swaps.
        if (lock.load(std::memory_order_relaxed) == 0 && TryTake(lock)) {
            m_held = true;
            return;
        }
    }
}

CSpinLockGuard::~CSpinLockGuard() {
    if (m_held) m_lock->exchange(0, std::memory_order_release);
}

}  // namespace KVCore
