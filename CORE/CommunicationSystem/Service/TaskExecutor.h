#pragma once
// Runs one task posted to the agent (local REST task service or WebSocket channel) at once and
// synchronously on the module that owns its product code, and fills the TaskResponse. The two
// channels share these steps; what differs between them is held by the policy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Base/Common/ActionSystem/ActionResponse.h"
#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/ActionSystem/TaskRequest.h"
#include "Base/Common/Communication/TaskResponse.h"
#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/Modules/IModule.h"
#include "CORE/ModuleSystem/IModuleValidator.h"

namespace Orvena::CORE {

struct TaskExecutorPolicy {
    // The channel's name at the head of its log texts ("REST", "WebSocket").
    const char* channel;
    // Source file and function named in the log records.
    const char* sourceFile;
    const char* function;
    // Log the task's head and parameters before it runs.
    bool printRequestParameters;
    // Answer status 8 when the action system, the module validator or the core module has gone.
    bool checkRuntime;
    // Set the answer's agent GUID here (the REST service sets it before the execution).
    bool setsAgentGuid;
    // "ParameterRequestId" as an unsigned rather than a signed 32-bit value.
    bool unsignedRequestId;
    // Log the task name around the synchronous run.
    bool logsTaskName;
};

extern const TaskExecutorPolicy kRestExecutorPolicy;
extern const TaskExecutorPolicy kWebSocketExecutorPolicy;

class TaskExecutor {
public:
    TaskExecutor(const TaskExecutorPolicy& policy, std::weak_ptr<Common::IActionSystem> actionSystem,
                 std::weak_ptr<IModuleValidator> moduleValidator, std::weak_ptr<Common::IModule> coreModule,
                 std::string agentGuid);

    // Bounds the synchronous run: at most `maxWaiting` tasks are waited for at once, each for at
    // most `limit`; a task beyond either is answered InProgress, runs all the same, and its
    // result is dropped. Takes effect only where the action system offers a timed run.
    void LimitWaits(std::size_t maxWaiting, std::chrono::milliseconds limit);

    // Runs or refuses `task` (null: no task) and fills `response`. `announce`, when given, logs
    // the channel's lines about the task once it is known to run (its product has a module and
    // the task is taken): before then, what a sender sent is logged through the throttle only.
    void PerformTask(const Common::TaskRequest* task, Common::TaskResponse& response,
                     const std::function<void()>& announce = {}) const;

    // Answers a task whose texts are not UTF-8 as failed, with the reason; true when it did.
    bool RefuseTextsNotUtf8(const Common::TaskRequest& task, Common::TaskResponse& response) const;
    void PrintRequestParameters(const Common::TaskRequest& task) const;
    Common::ActionParameters GetParameters(const Common::TaskRequest* task) const;
    // The schedule's date when it is valid; nothing runs the task at once.
    boost::optional<Common::TimePoint> GetNextExecutionTime(const Common::TaskRequest::TaskScheduleType& schedule) const;
    std::shared_ptr<Common::IModule> GetModuleForRequest(std::int32_t productCode) const;
    void InsertNamesIntoResponse(const Common::ActionResponse& result, Common::TaskResponse& response) const;
    void InsertValuesIntoResponse(const Common::ActionResponse& result, Common::TaskResponse& response) const;
    void InsertRowIntoResponse(const Common::ActionResponse::Row& row, Common::TaskResponse& response) const;

    const std::string& AgentGuid() const { return _agentGuid; }

private:
    const TaskExecutorPolicy& _policy;
    std::weak_ptr<Common::IActionSystem> _actionSystem;
    std::weak_ptr<IModuleValidator> _moduleValidator;
    std::weak_ptr<Common::IModule> _coreModule;
    std::string _agentGuid;
    std::size_t _maxWaiting = 0;
    std::chrono::milliseconds _waitLimit{0};
    mutable std::atomic<std::size_t> _waiting{0};
};

// The GUID of a live identification system; an expired one throws std::bad_weak_ptr.
std::string ReadAgentGuid(const std::weak_ptr<Common::IIdentificationSystem>& identificationSystem);

}  // namespace Orvena::CORE
