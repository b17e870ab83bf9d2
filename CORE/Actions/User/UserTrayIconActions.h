#pragma once
// The notification-area icon of a user-session process.
#include <memory>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class UserTrayIconActions : public CoreActionsBase {
public:
    // `actions` is the core module's table, which receives the handlers of this class.
    UserTrayIconActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~UserTrayIconActions() override;
};

}  // namespace Orvena::CORE
