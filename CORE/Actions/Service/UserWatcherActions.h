#pragma once
// Keeps a user-session process running in every open session.
#include <memory>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class UserWatcherActions : public CoreActionsBase {
public:
    // `actions` is the core module's table, which receives the handlers of this class.
    UserWatcherActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~UserWatcherActions() override;
};

}  // namespace Orvena::CORE
