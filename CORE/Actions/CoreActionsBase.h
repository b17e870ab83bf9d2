#pragma once
// Base of the agent's own action-handler classes. Each derived class enters its handlers into
// the core module's table while it is constructed; the module destroys them through this base.
// The base keeps a copy of the agent configuration and turns the inter-process messages of the
// other side of the user-session channel into actions of the module that owns them.
#include <cstdint>
#include <memory>
#include <mutex>

#include "Base/Common/Communication/IPCMessage.h"
#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Platform/AgentCommon/ActionPerformerBase.h"

namespace Orvena::CORE {

class CommunicationSystem;
class IConfigurationManager;
class ModuleValidator;

class CoreActionsBase : public Common::ActionPerformerBase {
public:
    // `communicationSystem` may be null; when given, this object receives its inter-process
    // messages from now on. Throws std::bad_weak_ptr when the configuration manager is gone.
    CoreActionsBase(std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
                    std::shared_ptr<CommunicationSystem> communicationSystem, Common::ActionGetter actionGetter,
                    std::weak_ptr<IConfigurationManager> configurationManager);
    // Waits for an inter-process message being handled; none reaches this object afterwards.
    ~CoreActionsBase() override;

    // Set by the core module once the module libraries are loaded, before any action or
    // inter-process message can ask for a module.
    void SetModuleValidator(std::shared_ptr<ModuleValidator> moduleValidator);

    // The core module for ProductCodes::Core, else the valid module of the code; empty when
    // there is none (or no validator yet).
    std::weak_ptr<Common::IModule> GetModule(ProductCodes productCode);

    // A message from the other end of the user-session channel: runs its action on the module
    // of its product, asynchronously, with one parameter named after the message holding the
    // payload as wide text. Dropped with an error line when it names no action, no available
    // module, or (in the service) a runnable action of the core.
    void OnNewIPCMessage(Common::IPCMessage message);
    // Queues the module's action of `actionCode`; nothing runs when the module or the action
    // system is gone or the module has no handler for the code.
    void RunAction(std::weak_ptr<Common::IModule> module, std::uint32_t actionCode,
                   const Common::ActionParameters& parameters);

protected:
    std::weak_ptr<IConfigurationManager> _configurationManager;
    std::shared_ptr<CommunicationSystem> _communicationSystem;
    Common::AgentConfigurationInfo _agentConfiguration;
    std::shared_ptr<ModuleValidator> _moduleValidator;

private:
    // `refuseRunnable`: an action that would run is refused with an error line instead.
    void Run(std::weak_ptr<Common::IModule> module, std::uint32_t actionCode, const Common::ActionParameters& parameters,
             bool refuseRunnable);

    // What the communication system's callback reaches: cleared when this object goes, so a
    // message arriving on the channel thread afterwards finds nobody.
    struct IpcReceiver {
        std::mutex mutex;
        CoreActionsBase* target = nullptr;
    };
    std::shared_ptr<IpcReceiver> _ipcReceiver;
};

}  // namespace Orvena::CORE
