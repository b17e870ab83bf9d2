/*
 * Defines the special members and comparisons of an action and its response. Both constructors
 * from parameters stamp the creation time and leave the other fields at their defaults.
 */
#include "Base/Common/ActionSystem/ModuleAction.h"

namespace Orvena::Common {

ActionResponse::ActionResponse() = default;
ActionResponse::ActionResponse(const ActionResponse&) = default;
ActionResponse::~ActionResponse() = default;
ActionResponse& ActionResponse::operator=(const ActionResponse&) = default;
bool ActionResponse::operator==(const ActionResponse&) const = default;

ModuleAction::ModuleAction(const ActionParameters& parameters) : parameters(parameters), creationTime(Now()) {}

// The named argument is an lvalue, so without std::move the whole map would be copied.
ModuleAction::ModuleAction(ActionParameters&& parameters) : parameters(std::move(parameters)), creationTime(Now()) {}

ModuleAction::ModuleAction(const ModuleAction& other) = default;

ModuleAction::ModuleAction(ModuleAction&& other) noexcept = default;

ModuleAction::~ModuleAction() = default;

ModuleAction& ModuleAction::operator=(const ModuleAction& other) = default;

ModuleAction& ModuleAction::operator=(ModuleAction&& other) noexcept = default;

// Schedule inherits this comparison, so its next execution, expiration and period do not count
// either.
bool ModuleAction::operator==(const ModuleAction& other) const {
    return synchronous == other.synchronous && text == other.text && actionId == other.actionId &&
           actionCode == other.actionCode && parameters == other.parameters;
}

}  // namespace Orvena::Common
