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
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

using namespace std::chrono_literals;

// A fresh machine with a log written at every level; declare it first in a test so that the
// runtime's threads have ended before the logger is replaced.
class CapturedLog {
public:
    explicit CapturedLog(std::int32_t level = Common::Logger::System) {
        _logger = Common::Logger::ResetInstance();
        _logger->SetLogNameAndLevel();
        _logger->SetLogLevel(level);
    }
    ~CapturedLog() { Common::Logger::ResetInstance(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() const { return Orvena::Testing::ReadFile(_logger->LogFilePath()); }
    std::size_t Count(const std::string& fragment) const {
        const std::string text = Text();
        std::size_t count = 0;
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
        return count;
    }
    bool Contains(const std::string& fragment) const { return Count(fragment) != 0; }
    const std::filesystem::path& Root() const { return _root.Path(); }

private:
    Orvena::Testing::ScopedPlatformRoot _root;
    Common::Logger* _logger = nullptr;
};

// Polls `condition` for up to `limit` of real time. Bounds are generous: they catch hangs and
// lost work, not slowness.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline Common::ModuleAction MakeAction(std::uint32_t code, Common::ActionFunction function = {}) {
    Common::ModuleAction action{Common::ActionParameters()};
    action.actionCode = code;
    action.function = std::move(function);
    return action;
}

inline Common::Schedule MakeSchedule(std::uint32_t id, std::int64_t nextTicks, std::int64_t expiration,
                                     std::int64_t period, std::uint32_t code = 700) {
    Common::ModuleAction action = MakeAction(code);
    action.actionId = id;
    return Common::Schedule(action, Common::TimePoint(Common::Ticks(nextTicks)), expiration, period);
}

// A worker input that records what is pushed into it.
class RecordingWorker : public IWorkerInputQueue {
public:
    void PushAction(const Common::ModuleAction& action) override {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_onPush) _onPush(action);
        _pushed.push_back(action);
    }
    std::vector<Common::ModuleAction> Pushed() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _pushed;
    }
    std::vector<std::uint32_t> PushedIds() {
        std::vector<std::uint32_t> ids;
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
