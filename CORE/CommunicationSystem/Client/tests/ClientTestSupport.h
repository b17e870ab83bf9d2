#pragma once
// Helpers shared by the push clients' tests: the task messages kept as golden files, a fresh
// machine with a captured log and a wait on a condition.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {

using namespace std::chrono_literals;

using CapturedLog = Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::Eventually;

// The task messages and acknowledgements kept as golden files (tests/data beside this file).
inline std::filesystem::path RemoteTaskData(const std::string& name) {
    return std::filesystem::path(ORV_REMOTE_TASK_DATA) / name;
}
inline std::string ReadRemoteTaskData(const std::string& name) { return Orvena::Testing::ReadFile(RemoteTaskData(name)); }

// Moves a manual clock on in small steps from another thread, so that the work loops' 100 ms
// sleeps pass quickly and back-offs and retry limits are reached in seconds.
class ClockTicker {
public:
    explicit ClockTicker(Platform::ManualClock& clock)
        : _thread([this, &clock] {
              while (!_stop) {
                  clock.Advance(std::chrono::milliseconds(100));
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~ClockTicker() {
        _stop = true;
        _thread.join();
    }
    ClockTicker(const ClockTicker&) = delete;
    ClockTicker& operator=(const ClockTicker&) = delete;

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace Orvena::CORE::Testing
