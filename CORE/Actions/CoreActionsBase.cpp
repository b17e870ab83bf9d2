/*
 * Connects the inter-process channel to the action system. The constructor registers a callback
 * that reaches the object through a shared, mutex-guarded receiver, and the destructor clears that
 * receiver. An incoming message goes through OnNewIPCMessage, which finds the module with
 * GetModule, and then through Run, which looks up the action and queues it. RunAction enters the
 * same path directly, without the refusal that applies to messages.
 */
#include "CORE/Actions/CoreActionsBase.h"

#include <utility>

#include <boost/format.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/LogMessage.h"
#include "CORE/Business/IConfigurationManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/ModuleName.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {
namespace {

// Building a shared_ptr from the weak one throws when the manager has gone, so construction fails
// instead of going on with an empty configuration.
Common::AgentConfigurationInfo CopyConfiguration(const std::weak_ptr<IConfigurationManager>& configurationManager) {
    return std::shared_ptr<IConfigurationManager>(configurationManager)->GetAgentConfiguration();
}

}  // namespace

// The configuration is copied through the member `_configurationManager`, since the parameter has
// been moved from by then. This relies on the header declaring that member before
// `_agentConfiguration`.
CoreActionsBase::CoreActionsBase(std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
                                 std::shared_ptr<CommunicationSystem> communicationSystem,
                                 Common::ActionGetter actionGetter,
                                 std::weak_ptr<IConfigurationManager> configurationManager)
    : ActionPerformerBase(ProductCodes::Core, std::move(actionGetter), std::move(moduleDependencies)),
      _configurationManager(std::move(configurationManager)),
      _communicationSystem(std::move(communicationSystem)),
      _agentConfiguration(CopyConfiguration(_configurationManager)) {
    if (_communicationSystem) {
        _ipcReceiver = std::make_shared<IpcReceiver>();
        // The target is set before the callback is registered, because a message may arrive as
        // soon as it is. The callback shares ownership of the receiver, so the mutex stays valid
        // even after this object has gone.
        _ipcReceiver->target = this;
        _communicationSystem->RegisterCallback(
            CommunicationSystem::IPCCallback([receiver = _ipcReceiver](Common::IPCMessage message) {
                // Held for the whole handling of the message, which is what makes the destructor
                // wait. The mutex is not recursive, so the handling must not destroy this object.
                std::lock_guard guard(receiver->mutex);
                if (receiver->target != nullptr) receiver->target->OnNewIPCMessage(std::move(message));
            }));
    }
}

CoreActionsBase::~CoreActionsBase() {
    if (_ipcReceiver) {
        std::lock_guard guard(_ipcReceiver->mutex);
        _ipcReceiver->target = nullptr;
    }
    LOG_EXIT(Common::Logger::Detail);
}

void CoreActionsBase::SetModuleValidator(std::shared_ptr<ModuleValidator> moduleValidator) {
    LOG_DBG("!");
    _moduleValidator = std::move(moduleValidator);
}

std::weak_ptr<Common::IModule> CoreActionsBase::GetModule(ProductCodes productCode) {
    if (productCode == ProductCodes::Core) {
        LOG_DET("New message for core");
        return GetCoreModule();
    }
    std::weak_ptr<Common::IModule> module;
    // Before SetModuleValidator has been called the result stays empty, and OnNewIPCMessage drops
    // the message with an error line.
    if (_moduleValidator) module = _moduleValidator->GetValidModule(static_cast<std::int32_t>(productCode));
    LOG_DET("New message for a module ");
    return module;
}

void CoreActionsBase::OnNewIPCMessage(Common::IPCMessage message) {
    if (message.actionCode == 0) {
        LOG_ERR("Invalid parameter in IPC Message");
        return;
    }
    const auto productCode = static_cast<ProductCodes>(message.productCode);
    Common::ActionParameters parameters;
    parameters.SetValue(message.name, Common::WxStringFromStdString(message.payload));
    const auto module = GetModule(productCode);
    // An early check that allows a precise error line. The module can still go after it, so Run
    // locks the pointer again.
    if (module.expired()) {
        LOG_ERR(boost::format("IPC Message dropped: module %1% (product code %2%) is not available for action %3%") %
                Common::GetModuleName(productCode) % message.productCode % message.actionCode);
        return;
    }
    // A user-session process may not raise the service's own actions: they close processes,
    // update the agent and answer the server. Its messages are for the module libraries
    // (consents, answers to questions); its keep-alives find no core action and run nothing.
    const auto dependencies = _moduleDependencies.lock();
    // Only decided here and carried out in Run, because the lookup there tells whether the code
    // has a handler at all.
    const bool refuseCore =
        productCode == ProductCodes::Core && dependencies && dependencies->mode == Common::CodeModes::Service;
    Run(module, static_cast<std::uint32_t>(message.actionCode), parameters, refuseCore);
}

void CoreActionsBase::RunAction(std::weak_ptr<Common::IModule> module, std::uint32_t actionCode,
                                const Common::ActionParameters& parameters) {
    Run(std::move(module), actionCode, parameters, false);
}

void CoreActionsBase::Run(std::weak_ptr<Common::IModule> module, std::uint32_t actionCode,
                          const Common::ActionParameters& parameters, bool refuseRunnable) {
    // Both locks are kept to the end of the call, so neither object can go between the lookup and
    // the queueing.
    const auto target = module.lock();
    const auto actionSystem = GetActionSystem().lock();
    if (!target || !actionSystem) {
        LOG_ERR("Unable to use action system or module is invalid");
        return;
    }
    const Common::ModuleAction action = target->GetAction(actionCode, parameters);
    // The function is tested first, so a code without a handler, such as a keep-alive, passes
    // without an error line and ends below with nothing queued.
    if (action.function && refuseRunnable) {
        LOG_ERR(boost::format("IPC Message for the core refused: action %1% cannot be run from a user session") %
                actionCode);
        return;
    }
    LOG_DET(boost::format("About to run action from ipc message actionCode=%d, actionId=%d, hasFunction=%s") %
            action.actionCode % action.actionId % (action.function ? "true" : "false"));
    if (action.function) actionSystem->RunActionAsync(action);
}

}  // namespace Orvena::CORE
