#pragma once
// The parameters a server task runs with, whichever way it reached the agent (pushed, fetched
// as a pending task): what the module's handler reads to know the task and to report on it.
#include "Base/Common/ActionSystem/ActionParameters.h"
#include "Base/Common/ActionSystem/TaskRequest.h"

namespace Orvena::Common {

// The task's parameters as wide text, then its request id, product code, name and, when it has
// them, creation date and time stamp. Empty without a task.
ActionParameters BuildTaskParameters(const TaskRequest* task);

}  // namespace Orvena::Common
