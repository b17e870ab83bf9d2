#include "CORE/Actions/CoreActionsBase.h"

#include <utility>

#include "Base/Common/LogMessage.h"
#include "CORE/ModuleSystem/ModuleValidator.h"

namespace Orvena::CORE {

CoreActionsBase::CoreActionsBase(std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
                                 std::shared_ptr<CommunicationSystem> communicationSystem,
                                 Common::ActionGetter actionGetter,
                                 std::weak_ptr<IConfigurationManager> configurationManager)
    : ActionPerformerBase(ProductCodes::Core, std::move(actionGetter), std::move(moduleDependencies)),
      _configurationManager(std::move(configurationManager)),
      _communicationSystem(std::move(communicationSystem)) {}

CoreActionsBase::~CoreActionsBase() { LOG_EXIT(Common::Logger::Detail); }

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
    if (_moduleValidator) module = _moduleValidator->GetValidModule(static_cast<std::int32_t>(productCode));
    LOG_DET("New message for a module ");
    return module;
}

}  // namespace Orvena::CORE
