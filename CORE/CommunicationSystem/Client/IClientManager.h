/*
 * Declares the abstract interface through which callers register the agent, send messages and
 * files, and ask for file, installer and server information, without depending on the class that
 * does the work. Requests and replies travel mostly as Common records, and outcomes come back as a
 * bool, a status code, an owned pointer or an optional. Everything but the destructor is pure
 * virtual, so a concrete class must supply each operation.
 */
#pragma once
// The agent service's client of the communication nodes, as the facade and the file provider
// see it. The operation order never changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Configuration/AgentConfigurationInfo.h"

namespace Orvena::CORE {

class IClientManager {
public:
    // Virtual so that an owner can delete the implementation through this interface.
    virtual ~IClientManager() = default;

    virtual std::unique_ptr<Common::AgentInstallerInfo> GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo& request,
                                                                              bool ozeService) = 0;
    // The reply is written into the caller's response object, separately from the bool result.
    virtual bool SendProcessMessage(const Common::ProcessMessageRequest& request,
                                    Common::ProcessMessageResponse& response) = 0;
    // The file status code 0-4.
    virtual std::int32_t GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest& request) = 0;
    virtual std::int32_t ValidateFileInformationResponse(const Common::FileInformationResponseInfo& response,
                                                         const Common::FileVersionInformationRequest& request) = 0;
    virtual void SendAsyncProcessMessage(const Common::ProcessMessageRequest& request) = 0;
    virtual void SetFileExtensionListToUpload(const std::vector<std::string>& extensions) = 0;
    virtual bool SendFilesInOutFolder() = 0;
    virtual bool SendProcessMessagesInQueue() = 0;
    virtual bool RegisterAgent() = 0;
    virtual void Set(const Common::CommunicationsInfo& info) = 0;
    virtual std::unique_ptr<Common::FileInformationResponseInfo> GetRemoteFileInformation(
        const Common::FileInformationRequestInfo& request) = 0;
    // The optional can be empty, so it must be tested before the server info is read.
    virtual boost::optional<Common::CommunicationsServerInfo> GetConserverUrl() = 0;
    virtual void RegisterDeprovisionNotification(std::function<void()> callback) = 0;
};

}  // namespace Orvena::CORE
