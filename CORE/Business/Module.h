#pragma once
// The agent's own module (product code 0). It owns the agent's action-handler objects, whose
// handlers fill its action table, and routes a code its table lacks to the valid module
// libraries, the lowest product code first.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Platform/AgentCommon/ActionPerformerBase.h"

namespace Orvena::CORE {

class CommunicationSystem;
class CoreActionsBase;
class IConfigurationManager;
class ModuleValidator;

class Module : public Common::IModule, public Common::ActionPerformerBase {
public:
    Module(std::weak_ptr<Common::ModuleDependencies> moduleDependencies, Common::CodeModes codeMode,
           std::weak_ptr<IConfigurationManager> configurationManager);
    // Destroys the action-handler objects first, in creation order, then lets go of the
    // validator.
    ~Module() noexcept override;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Creates the action-handler objects of the run mode; `self` is this module as the core
    // shares it. Throws std::logic_error when the run mode has none.
    void InitalizeActions(std::weak_ptr<Common::IModule> self, std::shared_ptr<CommunicationSystem> communicationSystem);
    // Module libraries are asked for the codes the table lacks from now on.
    void SetModuleValidator(std::shared_ptr<ModuleValidator> moduleValidator);

    Common::ModuleAction GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) override;
    std::vector<std::string> GetOutputExtensionFiles() override;
    ProductCodes GetProductCode() override;

private:
    friend class ModuleTestPeer;

    // Written only while InitalizeActions runs on the start-up thread, read without a lock after.
    Common::ActionHandlers _actions;
    std::vector<std::unique_ptr<CoreActionsBase>> _actionObjects;
    // Replaced on the start-up thread while action workers, the communication and the
    // inter-process threads may already resolve actions: read and written under the mutex.
    std::shared_ptr<ModuleValidator> _moduleValidator;
    std::mutex _moduleValidatorMutex;
    Common::CodeModes _codeMode;
    std::weak_ptr<IConfigurationManager> _configurationManager;
};

}  // namespace Orvena::CORE
