#pragma once
// The server-communication interface that module libraries receive. The operation order of all
// three interfaces is shared with the module libraries and never changes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Communication/IPCMessage.h"

namespace Orvena::Common {

// File status of a remote file against the local copy.
enum class FileStatusCode : std::int32_t {
    Unknown = 0,
    BeingUpdated = 1,   // the file is being updated on the server
    NewerOnServer = 2,  // a newer version is on the server
    NotOnServer = 3,
    UpToDate = 4,
};

// Files on the server: information, downloads, the outbox upload.
class IFileProvider {
public:
    IFileProvider();
    IFileProvider(const IFileProvider&);
    virtual ~IFileProvider();
    IFileProvider& operator=(const IFileProvider&);

    // Compares the server's answer with the local copy, without asking the server.
    virtual FileStatusCode GetRemoteFileInformationStatus(const FileInformationResponseInfo& response,
                                                          const FileVersionInformationRequest& request) = 0;
    virtual FileStatusCode GetRemoteFileInformationStatus(const FileVersionInformationRequest& request) = 0;
    virtual std::unique_ptr<FileInformationResponseInfo> GetRemoteFileInformation(
        const FileInformationRequestInfo& request) = 0;
    // `fromUpdateService`: ask the agent-update service rather than the communication node.
    virtual std::unique_ptr<AgentInstallerInfo> GetAgentInstallerInfo(const AgentInstallerRequestInfo& request,
                                                                      bool fromUpdateService) = 0;
    virtual std::unique_ptr<DownloadFileResponseInfo> DownloadFile(const DownloadFileRequestInfo& request) = 0;
    // Uploads the outbox.
    virtual bool SendFilesInOutFolder() = 0;
    virtual void SetFileExtensionListToUpload(std::vector<std::string> extensions) = 0;
    virtual std::unique_ptr<std::string> DownloadConfigurationString(std::int32_t profileId) = 0;
    virtual std::unique_ptr<std::string> DownloadGatewaysString(std::int32_t id) = 0;
    virtual std::unique_ptr<DownloadFileResponseInfo> DownloadPolicy(std::int32_t policyId) = 0;
};

// A user-session process known to the service.
struct UserProcessInfo {
    std::string userName;
    std::uint64_t processId = 0;
    std::filesystem::path processPath;
    std::uint64_t userId = 0;
    bool operator==(const UserProcessInfo&) const = default;
};

// The channel between the service and the user-session processes.
class ICommunicationIPC {
public:
    ICommunicationIPC();
    ICommunicationIPC(const ICommunicationIPC&);
    virtual ~ICommunicationIPC();
    ICommunicationIPC& operator=(const ICommunicationIPC&);

    // The service end sends to the user process of the session, the user end to the service.
    virtual bool IPCSendMessage(IPCMessage& message, std::uint64_t sessionId) = 0;
    // The registered user processes by session id.
    virtual std::map<std::uint64_t, UserProcessInfo> GetUsersList() = 0;
};

class ICommunicationSystem : public IFileProvider, public ICommunicationIPC {
public:
    ICommunicationSystem();
    ICommunicationSystem(const ICommunicationSystem&);
    ~ICommunicationSystem() override;
    ICommunicationSystem& operator=(const ICommunicationSystem&);

    virtual void SendAsyncProcessMessage(const ProcessMessageRequest& request) = 0;
    virtual bool SendProcessMessage(const ProcessMessageRequest& request, ProcessMessageResponse& response) = 0;
    // Whether a push channel is connected.
    virtual bool IsMessagingConnected() = 0;
};

namespace IO {

// What the WebSocket client calls for each hub message. Destroyed through its own type.
class IServerMessageProcessor {
public:
    IServerMessageProcessor();
    IServerMessageProcessor(const IServerMessageProcessor&);
    IServerMessageProcessor(IServerMessageProcessor&&);
    IServerMessageProcessor& operator=(const IServerMessageProcessor&);
    IServerMessageProcessor& operator=(IServerMessageProcessor&&);

    // Runs one task and yields its answer.
    virtual boost::property_tree::ptree ProssesMessage(const boost::property_tree::ptree& task) = 0;
    // One received hub message in, the messages to send back out.
    virtual std::vector<nlohmann::json> ReadMessage(nlohmann::json& message) = 0;
    // The answer split into the reply messages of the request.
    virtual std::vector<nlohmann::json> PrepareData(const nlohmann::json& answer, const RequestInfo& request) = 0;
    // The "actionCode" of an answer.
    virtual std::string GetActionCode(const nlohmann::json& answer) = 0;

protected:
    ~IServerMessageProcessor();
};

}  // namespace IO

}  // namespace Orvena::Common
