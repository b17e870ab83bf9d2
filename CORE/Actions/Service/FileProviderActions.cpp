/*
 * Enters one handler into the core module's action table at construction and, each time that
 * action runs, works out the folder afresh and passes it with the configured age limit to the file
 * remover.
 */
#include "CORE/Actions/Service/FileProviderActions.h"

#include <filesystem>
#include <utility>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/RemoveFilesManager.h"

namespace Orvena::CORE {

FileProviderActions::FileProviderActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), nullptr, std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Common::Logger::Detail);
    // The entry captures this object, so it may be called only while the object lives.
    actions[kDeleteOldDownloadsAction] = [this](Common::ActionParameters& parameters) {
        return DeleteOldDownloads(parameters);
    };
    LOG_EXIT(Common::Logger::Detail);
}

FileProviderActions::~FileProviderActions() { LOG_EXIT(Common::Logger::Detail); }

Common::ActionResponse FileProviderActions::DeleteOldDownloads(Common::ActionParameters&) {
    LOG_INF("cleaning old downloads...");
    const std::filesystem::path folder =
        std::filesystem::path(Common::Paths(Common::Paths::Data, false).AppData()) / kDownloadsFolderName;
    // The limit is read from the held configuration at each run and handed on as it stands, with
    // no unit conversion here.
    Common::RemoveFilesManager::RemoveFilesFromDirectory(folder.string(), _agentConfiguration.communications.downloadsMaxAge);
    return Common::ActionResponse();
}

}  // namespace Orvena::CORE
