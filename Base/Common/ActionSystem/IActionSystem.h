#pragma once
// The action system's interface. The operation order is shared with the module libraries and
// never changes.
#include <cstdint>

#include "Base/Common/ActionSystem/ModuleAction.h"

namespace Orvena::Common {

class IActionSystem {
public:
    IActionSystem();
    IActionSystem(const IActionSystem&);
    virtual ~IActionSystem();
    IActionSystem& operator=(const IActionSystem&);

    // The action id given to the stored copy; 0 when refused.
    virtual std::uint32_t AddScheduledAction(const Schedule& schedule) = 0;
    virtual bool DeleteScheduledAction(std::uint32_t actionId) = 0;
    // Runs the action and waits for its response.
    virtual ActionResponse RunAction(const ModuleAction& action) = 0;
    // Queues the action and returns at once.
    virtual void RunActionAsync(const ModuleAction& action) = 0;
    // Loads the stored schedules, finding their functions through the resolver.
    virtual bool LoadSchedulesInScheduler(ActionResolver resolver) = 0;
    // AddScheduledAction for a schedule the caller gives up, whose parameters are taken over
    // rather than copied (a pushed task carries thousands). Added last, so the operations above
    // keep their places; an implementation that does not take it over stores a copy.
    virtual std::uint32_t AddScheduledAction(Schedule&& schedule);
};

}  // namespace Orvena::Common
