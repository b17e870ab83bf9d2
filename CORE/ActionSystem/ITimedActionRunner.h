#pragma once
// Runs an action synchronously but waits for its response only so long: for callers that must
// answer someone else in bounded time (the local task service). Not part of the interface the
// module libraries share; a caller asks the action system for it and falls back to RunAction.
#include <chrono>
#include <optional>

#include "Base/Common/ActionSystem/ModuleAction.h"

namespace Orvena::CORE {

class ITimedActionRunner {
public:
    virtual ~ITimedActionRunner() = default;
    // The action's response, or nothing when it has not come within `limit`: the action was
    // queued and still runs once, and its response is then dropped.
    // The action is taken over: callers that keep theirs pass a copy.
    virtual std::optional<Common::ActionResponse> RunActionWithin(Common::ModuleAction action,
                                                                  std::chrono::milliseconds limit) = 0;
};

}  // namespace Orvena::CORE
