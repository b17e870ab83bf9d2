// The client manager's file information. Until it is built every exchange here reports failure
// without contacting a node.
#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/ClientManager.h"

namespace Orvena::CORE {

// Gives fixed answers to the file questions whatever the request holds: the methods that return a
// pointer give null, which a caller must check before reading a result, and the status methods
// give 0.
std::unique_ptr<Common::AgentInstallerInfo> ClientManager::GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo&,
                                                                                 bool) {
    LOG_ERR("Agent installer information is not available");
    return nullptr;
}

std::int32_t ClientManager::GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest&) {
    LOG_ERR("Remote file information is not available");
    // 0 is Unknown in FileStatus, distinct from Newer (2) and UpToDate (4).
    return 0;
}

std::int32_t ClientManager::ValidateFileInformationResponse(const Common::FileInformationResponseInfo&,
                                                            const Common::FileVersionInformationRequest&) {
    // The response is not read: even one with notFound set gives 0, not NotOnServer (3).
    return 0;
}

std::unique_ptr<Common::FileInformationResponseInfo> ClientManager::GetRemoteFileInformation(
    const Common::FileInformationRequestInfo&) {
    LOG_ERR("Remote file information is not available");
    return nullptr;
}

}  // namespace Orvena::CORE
