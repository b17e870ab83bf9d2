#include "CORE/Actions/User/UserActions.h"

#include <utility>

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

UserActions::UserActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& /*actions*/,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), std::move(communicationSystem), std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Common::Logger::Detail);
}

UserActions::~UserActions() { LOG_EXIT(Common::Logger::Detail); }

}  // namespace Orvena::CORE
