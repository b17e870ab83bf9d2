#pragma once
#include "Base/Common/ActionSystem/ModuleAction.h"

namespace Orvena::CORE {

// Where actions go to be run: the worker's input.
class IWorkerInputQueue {
public:
    // Takes the action over: callers that keep theirs pass a copy, the others move it in.
    virtual void PushAction(Common::ModuleAction action) = 0;

protected:
    // Never destroyed through this interface: the worker's owner destroys it as a Worker.
    ~IWorkerInputQueue() = default;
};

}  // namespace Orvena::CORE
