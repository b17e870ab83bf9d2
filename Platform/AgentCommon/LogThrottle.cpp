#include "Platform/AgentCommon/LogThrottle.h"

#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common {

LogThrottle& LogThrottle::Shared() {
    static LogThrottle throttle;
    return throttle;
}

std::optional<std::uint64_t> LogThrottle::Admit(std::string_view cause) {
    const auto now = Platform::GetClock().SteadyNow();
    std::lock_guard<std::mutex> guard(_mutex);
    auto found = _causes.find(cause);
    if (found == _causes.end()) {
        // Causes are fixed texts of the sites that log them, so the map stays small.
        _causes.emplace(std::string(cause), Cause{now, 0});
        return std::uint64_t{0};
    }
    Cause& entry = found->second;
    if (now - entry.lastLine < kWindow) {
        ++entry.heldBack;
        return std::nullopt;
    }
    const std::uint64_t heldBack = entry.heldBack;
    entry = Cause{now, 0};
    return heldBack;
}

std::optional<std::string> LogThrottle::Line(std::string_view cause, std::string text) {
    const auto heldBack = Admit(cause);
    if (!heldBack) return std::nullopt;
    return WithCount(std::move(text), *heldBack);
}

void LogThrottle::Reset() {
    std::lock_guard<std::mutex> guard(_mutex);
    _causes.clear();
}

std::string LogThrottle::WithCount(std::string text, std::uint64_t heldBack) {
    if (heldBack > 0) text += " (" + std::to_string(heldBack) + " more in the last minute)";
    return text;
}

}  // namespace Orvena::Common
