#include "Platform/AgentCommon/ActionPerformerBase.h"

#include <utility>

namespace Orvena::Common {

ActionPerformerBase::ActionPerformerBase(ProductCodes productCode, ActionGetter actionGetter,
                                         std::weak_ptr<ModuleDependencies> moduleDependencies)
    : _productCode(productCode),
      _actionGetter(std::move(actionGetter)),
      _moduleDependencies(std::move(moduleDependencies)) {}

ActionPerformerBase::~ActionPerformerBase() = default;

ActionResponse ActionPerformerBase::DefaultModuleAction(ActionParameters&) { return ActionResponse(); }

ModuleAction ActionPerformerBase::GetAction(std::uint32_t actionCode, const ActionParameters& parameters,
                                            const ActionHandlers& actions) const {
    ModuleAction action(parameters);
    action.actionCode = actionCode;
    const auto entry = actions.find(actionCode);
    if (entry != actions.end() && entry->second) {
        // Every run starts from the parameters the action was made with: a periodic action
        // runs the same function again, and a handler may change what it was given.
        action.function = [handler = entry->second, arguments = parameters] {
            ActionParameters runParameters(arguments);
            return handler(runParameters);
        };
    }
    return action;
}

std::weak_ptr<IActionSystem> ActionPerformerBase::GetActionSystem() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->actionSystem : std::weak_ptr<IActionSystem>();
}

std::weak_ptr<ICommunicationSystem> ActionPerformerBase::GetCommunicationSystem() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->communicationSystem : std::weak_ptr<ICommunicationSystem>();
}

std::weak_ptr<IDataBase> ActionPerformerBase::GetDataBase() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->dataBase : std::weak_ptr<IDataBase>();
}

std::weak_ptr<IModule> ActionPerformerBase::GetCoreModule() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->coreModule : std::weak_ptr<IModule>();
}

std::weak_ptr<IIdentificationSystem> ActionPerformerBase::GetIdentificationSystem() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->identificationSystem : std::weak_ptr<IIdentificationSystem>();
}

}  // namespace Orvena::Common
