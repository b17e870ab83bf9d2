#include "Platform/AgentCommon/TaskParameters.h"

#include "Base/Common/GlobalConstants.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::Common {

std::optional<std::string> TaskTextRefusal(const TaskRequest& task) {
    if (const auto why = Utf8Refusal(task.taskName)) return "the task's name is not UTF-8 text: " + *why;
    std::size_t position = 0;
    for (const auto& [name, value] : task.parameters) {
        ++position;
        // A name that is not UTF-8 is not quoted: the refusal itself goes into JSON answers.
        if (const auto why = Utf8Refusal(name)) {
            return "the name of parameter " + std::to_string(position) + " is not UTF-8 text: " + *why;
        }
        if (const auto why = Utf8Refusal(value)) return "the value of parameter \"" + LogSanitizer::Excerpt(name) + "\" is not UTF-8 text: " + *why;
    }
    return std::nullopt;
}

ActionParameters BuildTaskParameters(const TaskRequest* task) {
    ActionParameters parameters;
    if (task == nullptr) return parameters;
    // Task texts are UTF-8 on the wire, whatever the machine's locale; a caller refuses a task
    // whose texts are not (TaskTextRefusal) before it comes here.
    for (const auto& [name, value] : task->parameters) parameters.SetValue(name, WxStringFromStdString(value));
    parameters.SetValue(ParameterRequestId, static_cast<std::int32_t>(task->requestId));
    parameters.SetValue(ParameterProductCode, static_cast<std::int32_t>(task->productCode));
    parameters.SetValue(ParameterTaskName, task->taskName);
    if (task->creationDate) parameters.SetValue(ParameterTaskCreationDate, *task->creationDate);
    if (task->timeStamp) parameters.SetValue(ParameterTaskTimeStamp, *task->timeStamp);
    return parameters;
}

}  // namespace Orvena::Common
