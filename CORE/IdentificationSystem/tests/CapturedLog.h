#pragma once
// The agent's log lines written while the object lives, on a fresh machine of their own.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

class CapturedLog {
public:
    explicit CapturedLog(Common::Logger::Level level = Common::Logger::Detail) {
        _logger = Common::Logger::ResetInstance();
        _logger->SetLogNameAndLevel();
        _logger->SetLogLevel(level);
    }
    ~CapturedLog() { Common::Logger::ResetInstance(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> Lines() const {
        std::istringstream text(Orvena::Testing::ReadFile(_logger->LogFilePath()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // Lines with the level tag (e.g. "ERR") whose message ends with `text`.
    std::size_t Count(const std::string& tag, const std::string& text) const {
        const auto lines = Lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(" " + tag + "  ") != std::string::npos && line.size() >= text.size() &&
                   line.compare(line.size() - text.size(), text.size(), text) == 0;
        }));
    }

private:
    Common::Logger* _logger;
};

}  // namespace Orvena::CORE::Testing
