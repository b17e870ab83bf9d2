/*
 * Keeps the time each cause was last allowed, under a mutex.
 */
#include "CORE/CommunicationSystem/IPC/LogLimiter.h"

#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

LogLimiter::LogLimiter(std::chrono::steady_clock::duration interval) : _interval(interval) {}

bool LogLimiter::Allow(const std::string& cause) {
    const auto now = Platform::GetClock().SteadyNow();
    std::lock_guard lock(_mutex);
    const auto found = _last.find(cause);
    // A refusal leaves the stored time alone: with a one-minute interval, calls at 0, 40 and 70 s
    // give true, false, true.
    if (found != _last.end() && now - found->second < _interval) return false;
    _last[cause] = now;
    return true;
}

}  // namespace Orvena::CORE
