#include "CORE/Actions/Service/FileProviderActions.h"

#include <utility>

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

FileProviderActions::FileProviderActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& /*actions*/,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), nullptr, std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Common::Logger::Detail);
}

FileProviderActions::~FileProviderActions() { LOG_EXIT(Common::Logger::Detail); }

}  // namespace Orvena::CORE
