#include "CORE/Actions/Service/UserWatcherActions.h"

#include <utility>

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

UserWatcherActions::UserWatcherActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& /*actions*/,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), nullptr, std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Common::Logger::Detail);
}

UserWatcherActions::~UserWatcherActions() { LOG_EXIT(Common::Logger::Detail); }

}  // namespace Orvena::CORE
