#pragma once
// Download and application of the agent configuration and profile.
#include <memory>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class ConfigurationActions : public CoreActionsBase {
public:
    // `actions` is the core module's table, which receives the handlers of this class.
    ConfigurationActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~ConfigurationActions() override;
};

}  // namespace Orvena::CORE
