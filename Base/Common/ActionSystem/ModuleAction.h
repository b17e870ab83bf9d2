#pragma once
// A runnable action and its scheduled form.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "Base/Common/ActionSystem/ActionParameters.h"
#include "Base/Common/ActionSystem/ActionResponse.h"
#include "Base/Common/TimePoint.h"

namespace Orvena::Common {

// The handler of an action, already bound to it.
using ActionFunction = std::function<ActionResponse()>;
// Finds the function of an action code for these parameters; empty when no module owns the code.
using ActionResolver = std::function<ActionFunction(std::uint32_t, ActionParameters&)>;

struct ModuleAction {
    // True while a caller waits for the response.
    bool synchronous = false;
    ActionParameters parameters;
    // Identity of one run, given when the action enters the action system; 0 before.
    std::uint32_t actionId = 0;
    // Selects the handler within a product.
    std::uint32_t actionCode = 0;
    std::string text;
    TimePoint creationTime;
    // Empty when no module owns the action code: callers test the function, not the code.
    ActionFunction function;

    // Id 0, code 0, no text, no function; created now (the process clock).
    explicit ModuleAction(const ActionParameters& parameters);
    // Takes the parameters over: a task's map holds thousands of entries.
    explicit ModuleAction(ActionParameters&& parameters);
    ModuleAction(const ModuleAction& other);
    // The source stays valid; its parameters are taken over.
    ModuleAction(ModuleAction&& other) noexcept;
    virtual ~ModuleAction();
    ModuleAction& operator=(const ModuleAction& other);
    ModuleAction& operator=(ModuleAction&& other) noexcept;

    // Compares the flag, the text, the id, the code and the parameters; the creation time and
    // the function do not count.
    bool operator==(const ModuleAction& other) const;
};

// An action the scheduler runs at a time, once or periodically.
struct Schedule : ModuleAction {
    // When the action runs next.
    TimePoint nextExecution;
    // Seconds after nextExecution at which a due run is skipped as expired; 0 or less never
    // expires.
    std::int64_t expiration = 0;
    // Seconds between runs; 0 runs the action once.
    std::int64_t period = 0;

    Schedule(const ModuleAction& action, TimePoint nextExecution, std::int64_t expiration, std::int64_t period)
        : ModuleAction(action), nextExecution(nextExecution), expiration(expiration), period(period) {}
    Schedule(ModuleAction&& action, TimePoint nextExecution, std::int64_t expiration, std::int64_t period)
        : ModuleAction(std::move(action)), nextExecution(nextExecution), expiration(expiration), period(period) {}
    Schedule(const Schedule&) = default;
    Schedule(Schedule&&) noexcept = default;
    ~Schedule() override = default;
    Schedule& operator=(const Schedule&) = default;
    Schedule& operator=(Schedule&&) noexcept = default;
};

}  // namespace Orvena::Common
