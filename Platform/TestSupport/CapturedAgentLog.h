#pragma once
// For tests of the agent's parts (they link the agent's common library): a fresh machine with
// the agent's log written at a chosen level (the bounded wait on a condition, Eventually, is in
// TestSupport.h).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {

// Declare it first in a test, so that the threads the test starts have ended before the logger
// is replaced.
class CapturedAgentLog {
public:
    explicit CapturedAgentLog(std::int32_t level = Common::Logger::System) {
        // A fresh log shows the first refusal of each cause, whatever an earlier test of the
        // same program refused.
        Common::LogThrottle::Shared().Reset();
        _logger = Common::Logger::ResetInstance();
        _logger->SetLogNameAndLevel();
        _logger->SetLogLevel(level);
    }
    ~CapturedAgentLog() { Common::Logger::ResetInstance(); }
    CapturedAgentLog(const CapturedAgentLog&) = delete;
    CapturedAgentLog& operator=(const CapturedAgentLog&) = delete;

    std::string Text() const { return ReadFile(_logger->LogFilePath()); }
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
    ScopedPlatformRoot _root;
    Common::Logger* _logger = nullptr;
};

}  // namespace Orvena::Testing
