#include "CORE/CommunicationSystem/Service/TaskExecutor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string_view>

#include <boost/format.hpp>
#include <wx/string.h>

#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "CORE/ActionSystem/ITimedActionRunner.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/TaskParameters.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {

using boost::format;
using Common::Logger;

const TaskExecutorPolicy kRestExecutorPolicy{
    "REST", "CORE/CommunicationSystem/Service/Rest/AdministrationRest.cpp", "Orvena::CORE::AdministrationRest::PerformTask",
    true, false, false, false, false};
const TaskExecutorPolicy kWebSocketExecutorPolicy{
    "WebSocket", "CORE/CommunicationSystem/Service/WebSocket/Administration.cpp",
    "Orvena::CORE::Administration::PerformTask", false, true, true, true, true};

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Parameters logged of one task; a body is bounded in bytes, not in parameters, and a caller
// could otherwise add megabytes to the log with every request.
constexpr std::size_t kLoggedParameters = 32;
// The calendar's "invalid time" as whole seconds: a date of this second is no schedule.
constexpr std::int64_t kInvalidCalendarSecond = -1;
std::string Printf(const char* pattern, double value) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The cell text of one result value; empty, with a log line, for the types a task answer
// cannot carry.
struct CellText : boost::static_visitor<std::string> {
    explicit CellText(const TaskExecutorPolicy& executorPolicy) : policy(executorPolicy) {}
    const TaskExecutorPolicy& policy;
    std::string operator()(bool value) const { return value ? "1" : "0"; }
    std::string operator()(std::uint32_t value) const { return std::to_string(value); }
    std::string operator()(std::uint64_t value) const { return std::to_string(value); }
    std::string operator()(std::int32_t value) const { return std::to_string(value); }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(float value) const { return Printf("%f", static_cast<double>(value)); }
    std::string operator()(double value) const { return Printf("%f", value); }
    std::string operator()(const wxString& value) const { return Common::ToUtf8(value); }
    std::string operator()(const std::string& value) const { return value; }
    std::string operator()(const Common::AgentConfigurationInfo&) const {
        Log(Logger::Error, "TYPE_AgentConfigurationInfo not supported in ws");
        return {};
    }
    std::string operator()(const Common::TimePoint&) const {
        Log(Logger::Error, "TYPE_chrono_type_point not supported in ws");
        return {};
    }
    void Log(Logger::Level level, const std::string& text) const {
        Common::LogMessage(level, text, policy.sourceFile, __LINE__, policy.function);
    }
};

}  // namespace

// As ORV_LOG, the line is built only when its level writes it.
#define EXECUTOR_LOG(level, message)                                                                                     \
    do {                                                                                                                 \
        const auto executorLogLevel_ = static_cast<Logger::Level>(level);                                                \
        if (::Orvena::Common::LogLevelWrites(executorLogLevel_)) {                                                       \
            ::Orvena::Common::LogMessage(executorLogLevel_, (message), _policy.sourceFile, __LINE__, _policy.function);   \
        }                                                                                                                \
    } while (false)
// The same through the log's throttle, under the fixed `cause`.
#define EXECUTOR_LOG_THROTTLED(level, cause, message) ORV_LOG_THROTTLED_BY(EXECUTOR_LOG, level, cause, message)

std::string ReadAgentGuid(const std::weak_ptr<Common::IIdentificationSystem>& identificationSystem) {
    const std::shared_ptr<Common::IIdentificationSystem> identification(identificationSystem);
    return identification->GetGuid();
}

TaskExecutor::TaskExecutor(const TaskExecutorPolicy& policy, std::weak_ptr<Common::IActionSystem> actionSystem,
                           std::weak_ptr<IModuleValidator> moduleValidator, std::weak_ptr<Common::IModule> coreModule,
                           std::string agentGuid)
    : _policy(policy), _actionSystem(std::move(actionSystem)), _moduleValidator(std::move(moduleValidator)),
      _coreModule(std::move(coreModule)), _agentGuid(std::move(agentGuid)) {}

void TaskExecutor::LimitWaits(std::size_t maxWaiting, std::chrono::milliseconds limit) {
    _maxWaiting = maxWaiting;
    _waitLimit = limit;
}

void TaskExecutor::PerformTask(const Common::TaskRequest* task, Common::TaskResponse& response,
                               const std::function<void()>& announce) const {
    const auto coreModule = _coreModule.lock();
    const auto actionSystem = _actionSystem.lock();
    const auto moduleValidator = _moduleValidator.lock();
    if (_policy.checkRuntime && (!coreModule || !actionSystem || !moduleValidator)) {
        response.status = Common::TaskResponse::Failed;
        EXECUTOR_LOG(Logger::Error, std::string(_policy.channel) + " PerformTask: invalid pointers");
        return;
    }
    if (_policy.checkRuntime && task == nullptr) {
        EXECUTOR_LOG(Logger::Error, "Invalid pointer");
        return;
    }
    if (_policy.setsAgentGuid) response.agentGuid = _agentGuid;
    if (task != nullptr && RefuseTextsNotUtf8(*task, response)) return;

    Common::ActionParameters parameters = GetParameters(task);
    if (task == nullptr) return;
    const auto productCode = static_cast<std::int32_t>(task->productCode);
    if (task->requestId > 0 && task->requestId <= static_cast<std::uint32_t>(INT32_MAX)) {
        if (_policy.unsignedRequestId) parameters.SetValue(Common::ParameterRequestId, task->requestId);
        else parameters.SetValue(Common::ParameterRequestId, static_cast<std::int32_t>(task->requestId));
    }
    parameters.SetValue(Common::ParameterProductCode, static_cast<std::uint32_t>(productCode));

    // A task that is not run (no module for its product, or a schedule this channel no longer
    // takes) is answered as the caller expects, but a sender may send such tasks at will: their
    // lines go through the log's throttle. The lines of a task that runs all show, from here on.
    const auto module = GetModuleForRequest(productCode);
    if (!module) {
        response.status = Common::TaskResponse::NotSupported;
        EXECUTOR_LOG_THROTTLED(Logger::Error, "task-no-module",
                               std::string(_policy.channel) +
                                   " PerformTask: Unable to run no valid module for task, TaskNotSupported");
        return;
    }
    const auto date = GetNextExecutionTime(task->schedule);
    if (date) {
        EXECUTOR_LOG_THROTTLED(Logger::Error, "task-scheduled",
                               "No more notification by this WS, please update your conserver in order to use new protocol");
        response.status = Common::TaskResponse::Refused;
        return;
    }
    if (announce) announce();
    if (_policy.printRequestParameters) PrintRequestParameters(*task);
    Common::ModuleAction action = module->GetAction(task->actionCode, parameters);
    // The action holds its own copies; a task may carry thousands of parameters.
    parameters = Common::ActionParameters();
    if (!actionSystem) {
        // The REST service's references live as long as the core; should the action system be
        // gone all the same, the task is answered as not run rather than crashing the server.
        response.status = Common::TaskResponse::Failed;
        EXECUTOR_LOG(Logger::Error, std::string(_policy.channel) + " PerformTask: invalid pointers");
        return;
    }
    if (_policy.logsTaskName) {
        EXECUTOR_LOG(Logger::Information, format("WebSocket Initiating attempted enforcement of the action : %1%") % task->taskName);
    } else {
        EXECUTOR_LOG(Logger::Information, "REST Attemping to run sync action");
    }
    auto* timed = _waitLimit.count() > 0 ? dynamic_cast<ITimedActionRunner*>(actionSystem.get()) : nullptr;
    std::optional<Common::ActionResponse> ran;
    if (timed != nullptr) {
        // Each waiting task holds a server thread and a connection: past the bound, a task is
        // queued and answered at once, so a burst of tasks cannot hold the service.
        const bool waits = _waiting.fetch_add(1) < _maxWaiting;
        ran = timed->RunActionWithin(std::move(action), waits ? _waitLimit : std::chrono::milliseconds(0));
        --_waiting;
    } else {
        ran = actionSystem->RunAction(action);
    }
    response.taskId = static_cast<std::int32_t>(task->requestId);
    response.productCode = productCode;
    if (!ran) {
        response.status = Common::TaskResponse::InProgress;
        EXECUTOR_LOG(Logger::Information, format("%1% task %2% still runs; answered in progress") % _policy.channel %
                                          task->requestId);
        return;
    }
    const Common::ActionResponse& result = *ran;
    if (_policy.logsTaskName) {
        EXECUTOR_LOG(Logger::Information, format("WebSocket Attemping to run sync action: %1%") % task->taskName);
    }
    response.taskId = static_cast<std::int32_t>(task->requestId);
    response.productCode = productCode;
    if (result.message) {
        response.status = Common::TaskResponse::Failed;
        response.message = *result.message;
    } else {
        response.status = Common::TaskResponse::Ran;
    }
    InsertNamesIntoResponse(result, response);
    InsertValuesIntoResponse(result, response);
}

bool TaskExecutor::RefuseTextsNotUtf8(const Common::TaskRequest& task, Common::TaskResponse& response) const {
    const auto refusal = Common::TaskTextRefusal(task);
    if (!refusal) return false;
    // Run with such a text, an action would read it changed or empty: the task fails in words
    // instead. A sender may send these at will, so the lines go through the log's throttle.
    response.status = Common::TaskResponse::Failed;
    response.taskId = static_cast<std::int32_t>(task.requestId);
    response.productCode = static_cast<std::int32_t>(task.productCode);
    response.message = "Task " + std::to_string(task.requestId) + " not run: " + *refusal;
    EXECUTOR_LOG_THROTTLED(Logger::Error, "task-not-utf8", std::string(_policy.channel) + " " + *response.message);
    return true;
}

void TaskExecutor::PrintRequestParameters(const Common::TaskRequest& task) const {
    EXECUTOR_LOG(Logger::Information, format("REST application -> Code = %1%, actionCode = %2%, taskId = %3%") %
                                          static_cast<std::int32_t>(task.productCode) % task.actionCode % task.requestId);
    std::size_t logged = 0;
    for (const auto& [name, value] : task.parameters) {
        if (logged++ == kLoggedParameters) {
            EXECUTOR_LOG(Logger::Information, format(" actionCode = %1% and %2% more parameters") % task.actionCode %
                                                  (task.parameters.size() - kLoggedParameters));
            break;
        }
        // A value may itself carry secrets ("...;SharedAccessKey=..."): masked by the rule every
        // channel applies, and quoted cut short like any outside text.
        const std::string shown =
            Common::LogSanitizer::IsSecretKey(name) ? "??????" : Common::LogSanitizer::Excerpt(value);
        EXECUTOR_LOG(Logger::Information, " actionCode = " + std::to_string(task.actionCode) +
                                              " parameterName = " + Common::LogSanitizer::Excerpt(name) +
                                              " paramerterValue = " + shown);
    }
}

Common::ActionParameters TaskExecutor::GetParameters(const Common::TaskRequest* task) const {
    Common::ActionParameters parameters;
    if (task == nullptr) {
        EXECUTOR_LOG(Logger::Error, std::string("Invalid ") + _policy.channel + " taskRequest");
        return parameters;
    }
    // Never wxString's narrow constructor: it converts through the C library in the process's
    // "C" locale, which gives an empty text for any character past ASCII. The texts are UTF-8
    // (PerformTask refuses a task whose texts are not before it comes here).
    for (const auto& [name, value] : task->parameters) parameters.SetValue(name, Common::WxStringFromStdString(value));
    return parameters;
}

boost::optional<Common::TimePoint> TaskExecutor::GetNextExecutionTime(const Common::TaskRequest::TaskScheduleType& schedule) const {
    if (!schedule.startTime) {
        EXECUTOR_LOG(Logger::Debug, "Unable to GetNextExecutionTime scheduledDate is null");
        return boost::none;
    }
    // Division truncates toward zero, as the calendar conversion does.
    if (schedule.startTime->time_since_epoch().count() / kTicksPerSecond == kInvalidCalendarSecond) {
        EXECUTOR_LOG(Logger::Error, "Unable to GetNextExecutionTime scheduledDate is invalid");
        return boost::none;
    }
    return schedule.startTime;
}

std::shared_ptr<Common::IModule> TaskExecutor::GetModuleForRequest(std::int32_t productCode) const {
    if (productCode == static_cast<std::int32_t>(ProductCodes::Core)) return _coreModule.lock();
    std::shared_ptr<Common::IModule> module;
    if (const auto validator = _moduleValidator.lock()) module = validator->GetValidModule(productCode).lock();
    if (!module) {
        EXECUTOR_LOG_THROTTLED(Logger::Error, "task-module-expired",
                               format("GetModuleForRequest: Module %1% expired") % productCode);
    }
    return module;
}

void TaskExecutor::InsertNamesIntoResponse(const Common::ActionResponse& result, Common::TaskResponse& response) const {
    if (result.hasColumnNames == 0) return;
    if (result.results.empty()) {
        EXECUTOR_LOG(Logger::Debug, "No names in response");
        return;
    }
    response.names.emplace();
    for (const auto& value : result.results.front()) {
        if (const auto* name = boost::get<wxString>(&value)) {
            std::string text = Common::ToUtf8(*name);
            EXECUTOR_LOG(Logger::Debug, "Add response name: " + Common::LogSanitizer::Excerpt(text));
            response.names->push_back(std::move(text));
        } else {
            EXECUTOR_LOG(Logger::Error, "Invalid type in name of response");
        }
    }
}

void TaskExecutor::InsertValuesIntoResponse(const Common::ActionResponse& result, Common::TaskResponse& response) const {
    if (result.results.size() < 2) {
        EXECUTOR_LOG(Logger::Debug, "No values in response");
        return;
    }
    response.values.emplace();
    for (std::size_t i = 0; i < result.results.size(); ++i) {
        const auto& row = result.results[i];
        if (row.empty() || (i == 0 && result.hasColumnNames != 0)) continue;
        InsertRowIntoResponse(row, response);
    }
}

void TaskExecutor::InsertRowIntoResponse(const Common::ActionResponse::Row& row, Common::TaskResponse& response) const {
    auto& cells = response.values->emplace_back();
    const CellText text(_policy);
    for (const auto& value : row) {
        cells.push_back(Common::Base64Encode(Common::ToUtf8(Common::WxStringFromStdString(boost::apply_visitor(text, value)))));
    }
}

}  // namespace Orvena::CORE
