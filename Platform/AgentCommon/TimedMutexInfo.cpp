#include "Platform/AgentCommon/TimedMutexInfo.h"

#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common {

TimedMutexInfo::TimedMutexInfo(std::chrono::milliseconds interval)
    : nextStart(Platform::GetClock().SteadyNow()), intervalMs(interval.count()) {}

void TimedMutexInfo::lock() {
    mutex.lock();
    auto& clock = Platform::GetClock();
    const auto now = clock.SteadyNow();
    if (nextStart > now) clock.SleepFor(nextStart - now);
}

void TimedMutexInfo::unlock() {
    nextStart = Platform::GetClock().SteadyNow() + std::chrono::milliseconds(intervalMs);
    mutex.unlock();
}

std::shared_ptr<TimedMutexInfo> TimedMutexInfo::GetHttpMutex() {
    static const auto httpMutex = std::make_shared<TimedMutexInfo>(std::chrono::seconds(15));
    return httpMutex;
}

}  // namespace Orvena::Common
