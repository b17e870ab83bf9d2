#pragma once
// Common base of every class that handles actions: the agent's core module, its action-handler
// classes and the module libraries' own handlers. A derived class keeps a table from action code
// to handler; GetAction turns an entry of it into a runnable action. The base also gives every
// handler the ways to act later (one-shot and periodic schedules, broadcasts), to reach the
// user-session processes and to report a task's status to the server.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Communication/IPCMessage.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Base/Common/Modules/ProductCodes.h"
#include "Platform/AgentCommon/TaskResponseInfo.h"

namespace Orvena::Common {

class AgentData;
class IActionSystem;
class ICommunicationSystem;
class IDataBase;
class IIdentificationSystem;
class IModule;

// The handler of one action code.
using ActionHandler = std::function<ActionResponse(ActionParameters&)>;
// Action code to handler.
using ActionHandlers = std::map<std::uint32_t, ActionHandler>;
// Finds the runnable action of a code wherever it is handled (the owning module's GetAction).
using ActionGetter = std::function<ModuleAction(std::uint32_t, const ActionParameters&)>;

class ActionPerformerBase {
public:
    ActionPerformerBase(ProductCodes productCode, ActionGetter actionGetter,
                        std::weak_ptr<ModuleDependencies> moduleDependencies);
    virtual ~ActionPerformerBase();
    ActionPerformerBase(const ActionPerformerBase&) = delete;
    ActionPerformerBase& operator=(const ActionPerformerBase&) = delete;

    // What runs for a code nobody handles: nothing; the response says it did not execute.
    virtual ActionResponse DefaultModuleAction(ActionParameters& parameters);

    // Runs the getter's action of `actionCode` once, asynchronously, `delaySeconds` from now on
    // the platform clock (0 or less: at the next pass), with a copy of `parameters` (none:
    // empty). The schedule is stored, so it survives a restart. Returns its action id; 0 (and
    // an error line) when no module handles the code or the action system refuses it.
    std::uint32_t RunOneShotAction(std::uint32_t actionCode, std::int64_t delaySeconds,
                                   const ActionParameters* parameters);
    // Leaves exactly one stored periodic schedule of `actionCode`, repeating every
    // `periodSeconds` and first running `firstRunDelaySeconds` from now; it never expires.
    // Every other stored periodic schedule of the code goes, whether or not `data` (section
    // "DATA") still names it, and a stored id that now belongs to another schedule leaves that
    // schedule alone. The new schedule is added before the old ones are deleted, so a refusal
    // keeps what was there. Returns the new action id, 0 when nothing was replaced.
    std::uint32_t ReplacePeriodicAction(std::uint32_t actionCode, AgentData& data, std::int64_t periodSeconds,
                                        std::int64_t firstRunDelaySeconds);
    // After `delaySeconds`, the core's broadcast action runs with a copy of `parameters` plus
    // "BroadCastActionCode" = `actionCode` (unsigned 32-bit).
    std::uint32_t BroadcastAction(std::uint32_t actionCode, const ActionParameters& parameters,
                                  std::int64_t delaySeconds);
    // Sends the message to every user-session process the communication system knows.
    void BroadcastIpc(const IPCMessage& message);
    // Queues the status of the server task that `parameters` describe ("ParameterRequestId",
    // "ParameterProductCode") for the server. A task without a request id did not come from the
    // server: nothing is sent.
    void SendTaskStatusMessage(const ActionParameters& parameters, TaskResponseInfo::ResponseStatusTypes status,
                               const std::string* message);
    // The status message SendTaskStatusMessage would queue; none for an action without a server
    // task behind it.
    std::optional<ProcessMessageRequest> TaskStatusRequest(const ActionParameters& parameters,
                                                           TaskResponseInfo::ResponseStatusTypes status,
                                                           const std::string* message) const;
    // The same for a task that ran from a schedule.
    void SendStatusForProgrammedTask(const ActionParameters& parameters, TaskResponseInfo::ResponseStatusTypes status,
                                     const std::string* message);

    // Parameter under which BroadcastAction names the broadcast code, and the broadcast
    // action's own code.
    static constexpr const char* kBroadcastActionCodeParameter = "BroadCastActionCode";
    static constexpr std::uint32_t kBroadcastAction = 32010;
    // AgentData key (section "DATA") of the stored periodic schedule of a code.
    static std::string PeriodicActionKey(std::uint32_t actionCode);

protected:
    // The action of `actionCode`: its function calls the table's handler with a copy of
    // `parameters`; without an entry for the code the function is empty.
    ModuleAction GetAction(std::uint32_t actionCode, const ActionParameters& parameters,
                           const ActionHandlers& actions) const;

    // The components of the module dependencies as they are now; empty when the dependencies
    // have gone. They are read on each call because the core fills some of them in later.
    std::weak_ptr<IActionSystem> GetActionSystem() const;
    std::weak_ptr<ICommunicationSystem> GetCommunicationSystem() const;
    std::weak_ptr<IDataBase> GetDataBase() const;
    std::weak_ptr<IModule> GetCoreModule() const;
    std::weak_ptr<IIdentificationSystem> GetIdentificationSystem() const;

    ProductCodes _productCode;
    ActionGetter _actionGetter;
    std::weak_ptr<ModuleDependencies> _moduleDependencies;
    // The module that owns this object; set by the module once it is shared.
    std::weak_ptr<IModule> _module;
};

}  // namespace Orvena::Common
