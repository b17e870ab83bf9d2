#pragma once
// The service's own actions: core initialisation, broadcasts, uploads, registration and node
// checks, agent update.
#include <memory>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class ServiceActions : public CoreActionsBase {
public:
    // `actions` is the core module's table, which receives the handlers of this class.
    ServiceActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~ServiceActions() override;
};

}  // namespace Orvena::CORE
