// The client manager's process messages, outbox upload and file information. Until they are
// built every exchange here reports failure without contacting a node; queued messages and the
// extension list are kept for them.
#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/ClientManager.h"

namespace Orvena::CORE {

std::unique_ptr<Common::AgentInstallerInfo> ClientManager::GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo&,
                                                                                 bool) {
    LOG_ERR("Agent installer information is not available");
    return nullptr;
}

bool ClientManager::SendProcessMessage(const Common::ProcessMessageRequest&, Common::ProcessMessageResponse&) {
    LOG_ERR("Process messages cannot be sent");
    return false;
}

std::int32_t ClientManager::GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest&) {
    LOG_ERR("Remote file information is not available");
    return 0;
}

std::int32_t ClientManager::ValidateFileInformationResponse(const Common::FileInformationResponseInfo&,
                                                            const Common::FileVersionInformationRequest&) {
    return 0;
}

void ClientManager::SendAsyncProcessMessage(const Common::ProcessMessageRequest& request) {
    std::lock_guard lock(_messagesMutex);
    _outputQueue.Push(request);
}

void ClientManager::SetFileExtensionListToUpload(const std::vector<std::string>& extensions) {
    std::lock_guard lock(_extensionsMutex);
    _fileExtensions.assign(extensions.begin(), extensions.end());
}

bool ClientManager::SendFilesInOutFolder() {
    LOG_ERR("Outbox files cannot be sent");
    return false;
}

bool ClientManager::SendProcessMessagesInQueue() {
    LOG_ERR("Queued process messages cannot be sent");
    return false;
}

std::unique_ptr<Common::FileInformationResponseInfo> ClientManager::GetRemoteFileInformation(
    const Common::FileInformationRequestInfo&) {
    LOG_ERR("Remote file information is not available");
    return nullptr;
}

}  // namespace Orvena::CORE
