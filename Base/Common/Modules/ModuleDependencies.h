#pragma once
// What a module library receives from the agent. Modules hold weak references only, to this
// record and to the components in it: every use first checks that the component still exists.
#include <memory>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "Base/Common/Modules/ProductCodes.h"

namespace Orvena::Common {

class IActionSystem;
class IDataBase;
class ICommunicationSystem;
class IModule;
class IIdentificationSystem;

struct ModuleDependencies {
    std::weak_ptr<IActionSystem> actionSystem;
    // A copy of the agent configuration, refreshed by the core when it changes.
    AgentConfigurationInfo configuration;
    std::weak_ptr<IDataBase> dataBase;
    std::weak_ptr<ICommunicationSystem> communicationSystem;
    // Empty until the core module exists.
    std::weak_ptr<IModule> coreModule;
    std::weak_ptr<IIdentificationSystem> identificationSystem;
    CodeModes mode = CodeModes::Service;

    ModuleDependencies(std::weak_ptr<IActionSystem> actionSystem, AgentConfigurationInfo configuration,
                       std::weak_ptr<IDataBase> dataBase, std::weak_ptr<ICommunicationSystem> communicationSystem,
                       std::weak_ptr<IModule> coreModule, std::weak_ptr<IIdentificationSystem> identificationSystem,
                       CodeModes mode);
    ModuleDependencies(const ModuleDependencies&);
    ModuleDependencies(ModuleDependencies&&);
    ~ModuleDependencies();
    ModuleDependencies& operator=(const ModuleDependencies&);
    ModuleDependencies& operator=(ModuleDependencies&&);
};

}  // namespace Orvena::Common
