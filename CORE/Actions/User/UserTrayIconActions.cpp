#include "CORE/Actions/User/UserTrayIconActions.h"

#include <utility>

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

UserTrayIconActions::UserTrayIconActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& /*actions*/,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), std::move(communicationSystem), std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Common::Logger::Detail);
}

UserTrayIconActions::~UserTrayIconActions() { LOG_EXIT(Common::Logger::Detail); }

}  // namespace Orvena::CORE
