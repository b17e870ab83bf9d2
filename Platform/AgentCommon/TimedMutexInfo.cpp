/*
 * Serialises holders and keeps an interval between one's unlock and the next one's start. `mutex`
 * guards `nextStart` and stays locked during the wait, so later callers queue behind the sleeper.
 * The stop source has its own briefly held mutex, which lets SkipSpacing wake that sleeper.
 */
#include "Platform/AgentCommon/TimedMutexInfo.h"

#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common {

TimedMutexInfo::TimedMutexInfo(std::chrono::milliseconds interval)
    : nextStart(Platform::GetClock().SteadyNow()), intervalMs(interval.count()) {}

void TimedMutexInfo::lock() {
    mutex.lock();
    std::stop_token skip;
    {
        std::lock_guard guard(_skipMutex);
        skip = _skip.get_token();
    }
    auto& clock = Platform::GetClock();
    const auto now = clock.SteadyNow();
    if (nextStart > now && !skip.stop_requested()) clock.SleepFor(nextStart - now, skip);
}

void TimedMutexInfo::unlock() {
    nextStart = Platform::GetClock().SteadyNow() + std::chrono::milliseconds(intervalMs);
    mutex.unlock();
}

void TimedMutexInfo::SkipSpacing() {
    std::lock_guard guard(_skipMutex);
    _skip.request_stop();
}

void TimedMutexInfo::KeepSpacing() {
    std::lock_guard guard(_skipMutex);
    // A requested stop cannot be withdrawn, so a new source replaces it; tokens handed out earlier
    // stay stopped.
    if (_skip.stop_requested()) _skip = std::stop_source();
}

std::stop_token TimedMutexInfo::StopToken() {
    std::lock_guard guard(_skipMutex);
    return _skip.get_token();
}

std::shared_ptr<TimedMutexInfo> TimedMutexInfo::GetHttpMutex() {
    static const auto httpMutex = std::make_shared<TimedMutexInfo>(std::chrono::seconds(15));
    return httpMutex;
}

}  // namespace Orvena::Common
