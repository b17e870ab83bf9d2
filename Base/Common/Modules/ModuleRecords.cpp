/*
 * Gives the module, action system and data base interfaces and the dependency record their special
 * members, nearly all defaulted. Two definitions do more: the rvalue overload for schedules
 * forwards to the const one, and the record's constructor fills it. A copied record refers to the
 * same components without keeping them alive.
 */
#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/DataBase/IDataBase.h"
#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"

namespace Orvena::Common {

IModule::IModule() = default;
IModule::IModule(const IModule&) = default;
// Must repeat the header's noexcept(false), since a destructor defined without it is implicitly
// noexcept and would contradict the declaration.
IModule::~IModule() noexcept(false) = default;
IModule& IModule::operator=(const IModule&) = default;

IActionSystem::IActionSystem() = default;
IActionSystem::IActionSystem(const IActionSystem&) = default;
IActionSystem::~IActionSystem() = default;
IActionSystem& IActionSystem::operator=(const IActionSystem&) = default;
// The cast selects the const overload, so this function itself moves nothing out of the caller's
// schedule.
std::uint32_t IActionSystem::AddScheduledAction(Schedule&& schedule) {
    return AddScheduledAction(static_cast<const Schedule&>(schedule));
}

IDataBase::IDataBase() = default;
IDataBase::IDataBase(const IDataBase&) = default;
IDataBase::~IDataBase() = default;
IDataBase& IDataBase::operator=(const IDataBase&) = default;

// Inside the parentheses each name means the parameter, which hides the member. Empty or expired
// references are accepted unchecked.
ModuleDependencies::ModuleDependencies(std::weak_ptr<IActionSystem> actionSystem, AgentConfigurationInfo configuration,
                                       std::weak_ptr<IDataBase> dataBase,
                                       std::weak_ptr<ICommunicationSystem> communicationSystem,
                                       std::weak_ptr<IModule> coreModule,
                                       std::weak_ptr<IIdentificationSystem> identificationSystem, CodeModes mode)
    : actionSystem(std::move(actionSystem)),
      configuration(std::move(configuration)),
      dataBase(std::move(dataBase)),
      communicationSystem(std::move(communicationSystem)),
      coreModule(std::move(coreModule)),
      identificationSystem(std::move(identificationSystem)),
      mode(mode) {}

ModuleDependencies::ModuleDependencies(const ModuleDependencies&) = default;
// Leaves the source's weak references empty, but its mode unchanged.
ModuleDependencies::ModuleDependencies(ModuleDependencies&&) = default;
ModuleDependencies::~ModuleDependencies() = default;
ModuleDependencies& ModuleDependencies::operator=(const ModuleDependencies&) = default;
ModuleDependencies& ModuleDependencies::operator=(ModuleDependencies&&) = default;

}  // namespace Orvena::Common
