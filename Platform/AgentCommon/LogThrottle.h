#pragma once
// Keeps lines that outside input can provoke at will (a refused request, an unreadable message)
// from flooding the log: one line per cause per window, the next one telling how many were held
// back in between.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
