#pragma once
// The local file provider.
#include <memory>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class FileProviderActions : public CoreActionsBase {
public:
    // `actions` is the core module's table, which receives the handlers of this class.
    FileProviderActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~FileProviderActions() override;
};

}  // namespace Orvena::CORE
