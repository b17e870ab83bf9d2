#pragma once
// Tray-icon state of the service, sent to the user-session processes.
#include <memory>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class ServiceTrayIconActions : public CoreActionsBase {
public:
    // `actions` is the core module's table, which receives the handlers of this class.
    ServiceTrayIconActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~ServiceTrayIconActions() override;
};

}  // namespace Orvena::CORE
