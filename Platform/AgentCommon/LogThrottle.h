#pragma once
// Keeps lines that outside input can provoke at will (a refused request, an unreadable message)
// from flooding the log: one line per cause per window, the next one telling how many were held
// back in between.
//
// It is the one door of every line that a sender can cause, once per message, without a task
// being run: a refused request, a message that is no task (or only looks like one), a task for a
// product no module handles, a pending-task entry that is skipped, a notification repeated while
// its work runs. Such a site logs through ORV_LOG_THROTTLED (or Line/Admit) under a fixed cause
// of its own; the lines of a task that runs are logged as they come.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "Base/Common/LogMessage.h"

namespace Orvena::Common {

class LogThrottle {
public:
    // A minute: a flood shows as one line a minute, a single refusal still shows at once.
    static constexpr std::chrono::seconds kWindow{60};

    // The process's throttle, shared by every site that logs refusals.
    static LogThrottle& Shared();

    // Whether the line of `cause` goes to the log now; when it does, the number of lines of that
    // cause held back since its last line. The window is measured on the platform's clock.
    std::optional<std::uint64_t> Admit(std::string_view cause);

    // `text`, with the held-back count appended when there was one.
    static std::string WithCount(std::string text, std::uint64_t heldBack);

    // The line of `cause` to log now (`text` with its count), or none while it is held back:
    // Admit and WithCount in one call. `cause` must be a fixed text of the site, never outside
    // text, so that the causes stay few and each is bounded.
    std::optional<std::string> Line(std::string_view cause, std::string text);

    // Tests: forgets every cause, as in a process that has logged none yet (the shared throttle
    // outlives the test that filled it).
    void Reset();

private:
    struct Cause {
        std::chrono::steady_clock::time_point lastLine;
        std::uint64_t heldBack = 0;
    };
    std::mutex _mutex;
    std::map<std::string, Cause, std::less<>> _causes;
};

}  // namespace Orvena::Common

// Logs `message` at `level` through the shared throttle under `cause` (a fixed text of the
// site): the first line of a cause in a minute shows, with the count of those held back before
// it; the others are counted only. The message is made into text only when its line shows.
#define ORV_LOG_THROTTLED(level, cause, message) ORV_LOG_THROTTLED_BY(ORV_LOG, level, cause, message)

// The same, the line written by `logMacro(level, text)`: a site that logs under a source file
// and function of its own.
#define ORV_LOG_THROTTLED_BY(logMacro, level, cause, message)                                              \
    do {                                                                                                  \
        if (!::Orvena::Common::LogLevelWrites(static_cast<::Orvena::Common::Logger::Level>(level))) break; \
        if (const auto orvHeldBack_ = ::Orvena::Common::LogThrottle::Shared().Admit(cause)) {              \
            std::ostringstream orvThrottledText_;                                                         \
            orvThrottledText_ << (message);                                                               \
            logMacro(level, ::Orvena::Common::LogThrottle::WithCount(orvThrottledText_.str(), *orvHeldBack_)); \
        }                                                                                                 \
    } while (false)
