#pragma once
// The parameters a server task runs with, whichever way it reached the agent (pushed, fetched
// as a pending task): what the module's handler reads to know the task and to report on it.
#include <optional>
#include <string>

#include "Base/Common/ActionSystem/ActionParameters.h"
#include "Base/Common/ActionSystem/TaskRequest.h"

namespace Orvena::Common {

// Why the task cannot reach an action whole, or nothing: its name, a parameter's name or value
// that is not UTF-8 (docs/node-exchanges.md, "A task's texts"). Every channel asks this before it
// builds the parameters, and refuses such a task in these words rather than pass a text on
// changed, cut or empty.
std::optional<std::string> TaskTextRefusal(const TaskRequest& task);

// The task's parameters as wide text, then its request id, product code, name and, when it has
// them, creation date and time stamp. Empty without a task.
ActionParameters BuildTaskParameters(const TaskRequest* task);

}  // namespace Orvena::Common
