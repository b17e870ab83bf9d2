#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "Base/Common/ActionSystem/ModuleAction.h"

namespace Orvena::CORE {

// The schedules of the running agent, in memory, fired by the scheduler clock. Times are
// 100-ns ticks since 1970-01-01 UTC.
class IScheduler {
public:
    virtual ~IScheduler() = default;

    virtual int GetSchedulesCount() = 0;
    // One pass: fires every schedule due at `now`.
    virtual void Refresh(std::int64_t now) = 0;
    // Throws std::runtime_error when the action id is already held, std::invalid_argument for
    // a period that cannot be fired (negative, or beyond the tick range). The scheduler keeps
    // the schedule it is given.
    virtual void AddSchedule(Common::Schedule schedule) = 0;
    virtual bool DeleteSchedule(std::uint32_t actionId) = 0;
    // The earliest next execution; one second from now when nothing is scheduled.
    virtual std::int64_t GetNextExecutionTime() = 0;
    // Called, under the scheduler's lock, when an added schedule is the new earliest one.
    virtual void SetNewScheduleCallback(std::function<void()> callback) = 0;
    virtual void ClearNewScheduleCallback() = 0;
    // A copy of the schedule held under the action id, or nothing.
    virtual std::shared_ptr<Common::Schedule> GetSchedule(std::uint32_t actionId) = 0;
};

}  // namespace Orvena::CORE
