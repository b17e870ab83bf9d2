/*
 * Builds actions and schedules with chosen ids, codes and times, and stands in for a worker by
 * keeping what it is given. MakeSchedule wraps an action from MakeAction. RecordingWorker guards
 * its list and hook with one mutex, so pushes and reads may come from different threads.
 */
#pragma once
// Helpers shared by the action runtime's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "CORE/ActionSystem/Worker/IWorkerInputQueue.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

using namespace std::chrono_literals;

using CapturedLog = Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::Eventually;

inline Common::ModuleAction MakeAction(std::uint32_t code, Common::ActionFunction function = {}) {
    Common::ModuleAction action{Common::ActionParameters()};
    action.actionCode = code;
    action.function = std::move(function);
    return action;
}

// nextTicks is a raw tick count since the epoch, while expiration and period are passed on
// unchanged.
inline Common::Schedule MakeSchedule(std::uint32_t id, std::int64_t nextTicks, std::int64_t expiration,
                                     std::int64_t period, std::uint32_t code = 700) {
    Common::ModuleAction action = MakeAction(code);
    action.actionId = id;
    return Common::Schedule(action, Common::TimePoint(Common::Ticks(nextTicks)), expiration, period);
}

// A worker input that records what is pushed into it.
class RecordingWorker : public IWorkerInputQueue {
public:
    void PushAction(Common::ModuleAction action) override {
        std::lock_guard<std::mutex> guard(_mutex);
        // The hook runs under the lock and before the action is recorded, so a hook that calls
        // Pushed() or OnPush() would lock the mutex twice.
        if (_onPush) _onPush(action);
        _pushed.push_back(action);
    }
    std::vector<Common::ModuleAction> Pushed() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _pushed;
    }
    std::vector<std::uint32_t> PushedIds() {
        std::vector<std::uint32_t> ids;
        // Takes no lock here: Pushed() locks and returns a copy.
        for (const auto& action : Pushed()) ids.push_back(action.actionId);
        return ids;
    }
    void OnPush(std::function<void(const Common::ModuleAction&)> hook) {
        std::lock_guard<std::mutex> guard(_mutex);
        _onPush = std::move(hook);
    }

private:
    std::mutex _mutex;
    std::vector<Common::ModuleAction> _pushed;
    std::function<void(const Common::ModuleAction&)> _onPush;
};

}  // namespace Orvena::CORE::Testing
