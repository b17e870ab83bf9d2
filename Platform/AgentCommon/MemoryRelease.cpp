#include "Platform/AgentCommon/MemoryRelease.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace Orvena::Common {

namespace {

// One thread, started by the first large message, trims the heap once the last request is
// kMemoryReleaseDelay old; requests in the meantime move that point on. It only waits and trims, so
// it is left to end with the process.
class DeferredTrim {
public:
    void Request() {
        std::lock_guard<std::mutex> guard(_mutex);
        _due = std::chrono::steady_clock::now() + kMemoryReleaseDelay;
        if (!_started) {
            _started = true;
            std::thread([this] { Run(); }).detach();
        }
        _changed.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            if (!_due) {
                _changed.wait(lock);
            } else if (std::chrono::steady_clock::now() < *_due) {
                _changed.wait_until(lock, *_due);
            } else {
                _due.reset();
                lock.unlock();
                // Trims the top of every arena and returns the whole free pages inside them;
                // the sanitizers' allocator has its own and does nothing here.
                ::malloc_trim(0);
                lock.lock();
            }
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<std::chrono::steady_clock::time_point> _due;
    bool _started = false;
};

}  // namespace

void ReleaseFreeMemoryAfter(std::size_t messageBytes) {
    if (messageBytes < kLargeMessageBytes) return;
    // Never destroyed: its thread may still be waiting while the process ends.
    static DeferredTrim* const trim = new DeferredTrim();
    trim->Request();
}

}  // namespace Orvena::Common
