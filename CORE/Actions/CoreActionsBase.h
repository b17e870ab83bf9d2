#pragma once
// Base of the agent's own action-handler classes. Each derived class enters its handlers into
// the core module's table while it is constructed; the module destroys them through this base.
#include <memory>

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
    // `communicationSystem` may be null.
    CoreActionsBase(std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
                    std::shared_ptr<CommunicationSystem> communicationSystem, Common::ActionGetter actionGetter,
                    std::weak_ptr<IConfigurationManager> configurationManager);
    ~CoreActionsBase() override;

    // Set by the core module once the module libraries are loaded, before any action or
    // inter-process message can ask for a module.
    void SetModuleValidator(std::shared_ptr<ModuleValidator> moduleValidator);

    // The core module for ProductCodes::Core, else the valid module of the code; empty when
    // there is none (or no validator yet).
    std::weak_ptr<Common::IModule> GetModule(ProductCodes productCode);

protected:
    std::weak_ptr<IConfigurationManager> _configurationManager;
    std::shared_ptr<CommunicationSystem> _communicationSystem;
    Common::AgentConfigurationInfo _agentConfiguration;
    std::shared_ptr<ModuleValidator> _moduleValidator;
};

}  // namespace Orvena::CORE
