#pragma once
// Bookkeeping of release tasks: a task marks itself finished, and the thread that waits for the
// tasks does so through the process clock, so that its time marks follow a test's clock.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

class ReleaseProgress {
public:
    explicit ReleaseProgress(std::size_t tasks) : _finished(tasks, false) {}

    void MarkFinished(std::size_t task) {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _finished[task] = true;
        }
        _changed.notify_all();
    }

    // False when the task had not finished by `deadline`; a deadline already passed answers at once.
    bool WaitUntil(std::size_t task, Platform::Clock::SteadyTime deadline) {
        std::unique_lock<std::mutex> lock(_mutex);
        return Platform::GetClock().WaitUntil(_changed, lock, deadline, [&] { return bool(_finished[task]); });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<bool> _finished;
};

// Names the calling thread in the log.
inline void RegisterReleaseThreadName(const std::string& name) {
    if (Common::Logger* logger = Common::Logger::GetInstance()) {
        logger->RegisterThreadName(std::this_thread::get_id(), name);
    }
}

}  // namespace Orvena::CORE
