#pragma once
// Keeps the folder of downloaded files small: action 32021 removes the files of the data
// folder's "Downloads" that are older than the configuration allows.
#include <cstdint>
#include <memory>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class FileProviderActions : public CoreActionsBase {
public:
    static constexpr std::uint32_t kDeleteOldDownloadsAction = 32021;
    static constexpr const char* kDownloadsFolderName = "Downloads";

    // `actions` is the core module's table, which receives the handlers of this class.
    FileProviderActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~FileProviderActions() override;

    // Action 32021; its parameters are not read and its response has no rows.
    Common::ActionResponse DeleteOldDownloads(Common::ActionParameters& parameters);
};

}  // namespace Orvena::CORE
