#pragma once
// Actions of a user-session process: messages, questions and configuration from the service.
#include <memory>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class UserActions : public CoreActionsBase {
public:
    // `actions` is the core module's table, which receives the handlers of this class.
    UserActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~UserActions() override;
};

}  // namespace Orvena::CORE
