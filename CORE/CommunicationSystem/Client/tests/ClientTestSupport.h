#pragma once
// Helpers shared by the push clients' tests: a fresh machine with a captured log, the task
// messages kept as golden files, and a wait on a condition.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

using namespace std::chrono_literals;

// A fresh platform root and a log written at every level. Declare it before anything that
// starts threads, so that those have ended before the logger is replaced.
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
    std::vector<std::string> Lines() const {
        std::istringstream text(Text());
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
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

// Polls `condition` for up to `limit` of real time; generous bounds catch hangs, not slowness.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The task messages and acknowledgements kept as golden files (tests/data beside this file).
inline std::filesystem::path RemoteTaskData(const std::string& name) {
    return std::filesystem::path(ORV_REMOTE_TASK_DATA) / name;
}
inline std::string ReadRemoteTaskData(const std::string& name) { return Orvena::Testing::ReadFile(RemoteTaskData(name)); }

}  // namespace Orvena::CORE::Testing
