#pragma once
#include <cstdint>
#include <vector>

#include "Base/Common/ActionSystem/ModuleAction.h"

namespace Orvena::CORE {

// The persistent copy of the schedules. Every operation throws a std::exception when the
// database is gone or refuses the work; the action handler serializes the calls and catches.
class IDataSource {
public:
    virtual ~IDataSource() = default;

    // Every stored schedule that can be read, in stored order, without functions. A row that
    // cannot be read is logged and left out.
    virtual std::vector<Common::Schedule> LoadSchedules() = 0;
    // Writes the schedule with its parameters in one transaction.
    virtual void SaveSchedule(const Common::Schedule& schedule) = 0;
    virtual void DeleteScheduleByActionId(std::uint32_t actionId) = 0;
    virtual void DeleteAllSchedules() = 0;
    // Writes the schedule's current state over its stored copy in one transaction, so that a
    // crash leaves either the old or the new state stored, never none; stores it whole when
    // there is no stored copy.
    virtual void UpdateSchedule(const Common::Schedule& schedule) = 0;
    // The action ids of the stored schedules, without reading anything else.
    virtual std::vector<std::uint32_t> LoadStoredActionIds() = 0;
};

}  // namespace Orvena::CORE
