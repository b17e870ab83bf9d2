#pragma once
// Common base of every class that handles actions: the agent's core module, its action-handler
// classes and the module libraries' own handlers. A derived class keeps a table from action code
// to handler; GetAction turns an entry of it into a runnable action.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Base/Common/Modules/ProductCodes.h"

namespace Orvena::Common {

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
