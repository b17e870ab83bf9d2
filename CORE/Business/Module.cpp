/*
 * Builds the action-handler objects that fit the run mode and answers lookups of an action code,
 * from the core's own table first and then from the module libraries. InitalizeActions has to come
 * before SetModuleValidator, because the validator is handed on to the handler objects that exist
 * at that moment. The validator pointer is copied or swapped under its mutex and used after the
 * lock is released, so no module library is called while the mutex is held.
 */
#include "CORE/Business/Module.h"

#include <stdexcept>
#include <utility>

#include "Base/Common/LogMessage.h"
#include "CORE/Actions/CoreActionsBase.h"
#include "CORE/Actions/Service/ConfigurationActions.h"
#include "CORE/Actions/Service/FileProviderActions.h"
#include "CORE/Actions/Service/ServiceActions.h"
#include "CORE/Actions/Service/ServiceTrayIconActions.h"
#include "CORE/Actions/Service/UserWatcherActions.h"
#include "CORE/Actions/User/UserActions.h"
#include "CORE/Actions/User/UserTrayIconActions.h"
#include "CORE/ModuleSystem/ModuleValidator.h"

namespace Orvena::CORE {

// The base is given a callback that holds a bare `this` and goes through the IModule interface, so
// its two-argument lookups also reach the module libraries. Bases are constructed before members,
// so the callback must not be called until the constructor has ended: `_actions` does not exist
// before that.
Module::Module(std::weak_ptr<Common::ModuleDependencies> moduleDependencies, Common::CodeModes codeMode,
               std::weak_ptr<IConfigurationManager> configurationManager)
    : ActionPerformerBase(
          ProductCodes::Core,
          [this](std::uint32_t actionCode, const Common::ActionParameters& parameters) {
              return static_cast<Common::IModule*>(this)->GetAction(actionCode, parameters);
          },
          std::move(moduleDependencies)),
      _codeMode(codeMode),
      _configurationManager(std::move(configurationManager)) {
    LOG_DBG("!");
}

Module::~Module() noexcept {
    // The loop fixes the order of destruction, which the vector's own destructor does not promise.
    // Each slot is already null while its object's destructor runs.
    for (auto& slot : _actionObjects) {
        std::unique_ptr<CoreActionsBase> actionObject = std::move(slot);
        actionObject.reset();
    }
    LOG_INF("Deleting Core Module");
    std::shared_ptr<ModuleValidator> moduleValidator;
    {
        // Only the pointer is taken under the lock. Dropping the last reference runs the
        // validator's destructor, and a lookup made from there would lock this non-recursive mutex
        // a second time.
        std::lock_guard<std::mutex> guard(_moduleValidatorMutex);
        moduleValidator = std::move(_moduleValidator);
    }
    // When this was the last reference, the module libraries are released here.
    moduleValidator.reset();
}

void Module::InitalizeActions(std::weak_ptr<Common::IModule> self,
                              std::shared_ptr<CommunicationSystem> communicationSystem) {
    _module = self;
    // Set before the handlers are made, so the core module can already be reached through the
    // dependencies while their constructors run.
    if (const auto dependencies = _moduleDependencies.lock()) dependencies->coreModule = self;

    // Each call appends to the vector, so a second call would leave two sets of handlers.
    switch (_codeMode) {
        case Common::CodeModes::User:
            _actionObjects.push_back(std::make_unique<UserActions>(_moduleDependencies, communicationSystem, _actions,
                                                                   _actionGetter, _configurationManager));
            _actionObjects.push_back(std::make_unique<UserTrayIconActions>(
                _moduleDependencies, _actions, communicationSystem, _actionGetter, _configurationManager));
            break;
        case Common::CodeModes::Service:
            _actionObjects.push_back(std::make_unique<ServiceTrayIconActions>(
                _moduleDependencies, _actions, communicationSystem, _actionGetter, _configurationManager));
            _actionObjects.push_back(std::make_unique<ServiceActions>(_moduleDependencies, communicationSystem,
                                                                      _actions, _actionGetter, _configurationManager));
            _actionObjects.push_back(std::make_unique<ConfigurationActions>(
                _moduleDependencies, communicationSystem, _actions, _actionGetter, _configurationManager));
            _actionObjects.push_back(std::make_unique<FileProviderActions>(_moduleDependencies, _actions,
                                                                           _actionGetter, _configurationManager));
            _actionObjects.push_back(std::make_unique<UserWatcherActions>(_moduleDependencies, _actions,
                                                                          _actionGetter, _configurationManager));
            break;
    }

    if (_actionObjects.empty()) {
        LOG_ERR("Unable to start, there are no actions in the module");
        throw std::logic_error("Unable to start user-mode, there are no actions in the module, check compilation");
    }
}

void Module::SetModuleValidator(std::shared_ptr<ModuleValidator> moduleValidator) {
    std::shared_ptr<ModuleValidator> previous;
    {
        std::lock_guard<std::mutex> guard(_moduleValidatorMutex);
        // `previous` keeps the old validator alive until the function returns, after the handlers
        // have been given the new one. A null argument turns off the search of the libraries.
        previous = std::exchange(_moduleValidator, moduleValidator);
    }
    for (const auto& actionObject : _actionObjects) actionObject->SetModuleValidator(moduleValidator);
}

Common::ModuleAction Module::GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) {
    Common::ModuleAction action = ActionPerformerBase::GetAction(actionCode, parameters, _actions);
    // An empty `function` is the sign that a code was not found, here and for the libraries below.
    if (action.function) return action;

    std::shared_ptr<ModuleValidator> moduleValidator;
    {
        std::lock_guard<std::mutex> guard(_moduleValidatorMutex);
        // This copy keeps the validator alive through the loop even when SetModuleValidator
        // replaces it meanwhile.
        moduleValidator = _moduleValidator;
    }
    if (!moduleValidator) return action;

    // Ascending product code: of two modules that claim a code, the lower one answers.
    for (const auto& weakModule : moduleValidator->GetValidModules()) {
        const auto module = weakModule.lock();
        if (!module) continue;
        Common::ModuleAction moduleAction = module->GetAction(actionCode, parameters);
        if (moduleAction.function) return moduleAction;
    }
    return action;
}

std::vector<std::string> Module::GetOutputExtensionFiles() {
    LOG_DET("CORE Module ... GetOutputExtensionFiles : No extensions to register");
    return {};
}

ProductCodes Module::GetProductCode() { return ProductCodes::Core; }

}  // namespace Orvena::CORE
