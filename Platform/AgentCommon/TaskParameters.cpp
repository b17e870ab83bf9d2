#include "Platform/AgentCommon/TaskParameters.h"

#include "Base/Common/GlobalConstants.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::Common {

ActionParameters BuildTaskParameters(const TaskRequest* task) {
    ActionParameters parameters;
    if (task == nullptr) return parameters;
    // Task texts are UTF-8 on the wire, whatever the machine's locale.
    for (const auto& [name, value] : task->parameters) parameters.SetValue(name, WxStringFromStdString(value));
    parameters.SetValue(ParameterRequestId, static_cast<std::int32_t>(task->requestId));
    parameters.SetValue(ParameterProductCode, static_cast<std::int32_t>(task->productCode));
    parameters.SetValue(ParameterTaskName, task->taskName);
    if (task->creationDate) parameters.SetValue(ParameterTaskCreationDate, *task->creationDate);
    if (task->timeStamp) parameters.SetValue(ParameterTaskTimeStamp, *task->timeStamp);
    return parameters;
}

}  // namespace Orvena::Common
