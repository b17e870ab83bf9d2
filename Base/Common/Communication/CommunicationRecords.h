#pragma once
// Value records that cross the agent's server communication: REST bodies, download requests,
// push-channel settings and the records of the WebSocket channel. Fields the agent only carries
// for the server and the common library have neutral names. Field order never changes: module
// libraries share these layouts.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/optional/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>
#include <wx/datetime.h>
#include <wx/string.h>

#include "Base/Common/ActionSystem/TaskRequest.h"

namespace Orvena::Common {

// A REST request body. Bodies are destroyed through their own type, never through this one.
class IRestRequest {
public:
    explicit virtual operator boost::property_tree::ptree() const = 0;

protected:
    ~IRestRequest() = default;
};

// A REST response body, filled from the answer's tree. Destroyed through its own type.
class IRestResponse {
public:
    virtual IRestResponse& operator=(const boost::property_tree::ptree& tree) = 0;

protected:
    ~IRestResponse() = default;
};

struct ProcessMessageRequest final : IRestRequest {
    // The agent's GUID, set just before sending.
    boost::optional<std::string> agentId;
    std::int32_t actionCode = 0;
    std::int32_t productCode = 0;
    // The message text.
    wxString value;

    ProcessMessageRequest();
    ProcessMessageRequest(const ProcessMessageRequest&);
    ProcessMessageRequest(ProcessMessageRequest&&);
    ~ProcessMessageRequest();
    ProcessMessageRequest& operator=(const ProcessMessageRequest&);
    ProcessMessageRequest& operator=(ProcessMessageRequest&&);
    bool operator==(const ProcessMessageRequest&) const;
    explicit operator boost::property_tree::ptree() const override;
};

// The request's JSON text, as logged and stored.
std::ostream& operator<<(std::ostream& stream, const ProcessMessageRequest& request);

struct ProcessMessageResponse final : IRestResponse {
    // Non-zero: the node did not accept the message.
    std::int32_t result = 0;
    wxString text;

    ProcessMessageResponse();
    ProcessMessageResponse(const ProcessMessageResponse&);
    ProcessMessageResponse(ProcessMessageResponse&&);
    ~ProcessMessageResponse();
    ProcessMessageResponse& operator=(const ProcessMessageResponse&);
    ProcessMessageResponse& operator=(ProcessMessageResponse&&);
    ProcessMessageResponse& operator=(const boost::property_tree::ptree& tree) override;
};

struct AgentInstallerRequestInfo final : IRestRequest {
    // Sent unchanged by the self-update.
    std::int32_t value1 = 1;
    std::int32_t value2 = 1;

    AgentInstallerRequestInfo();
    AgentInstallerRequestInfo(const AgentInstallerRequestInfo&);
    AgentInstallerRequestInfo(AgentInstallerRequestInfo&&);
    AgentInstallerRequestInfo& operator=(const AgentInstallerRequestInfo&);
    AgentInstallerRequestInfo& operator=(AgentInstallerRequestInfo&&);
    explicit operator boost::property_tree::ptree() const override;
};

struct AgentInstallerInfo final : IRestResponse {
    std::string text1;
    // Dotted decimal.
    std::string version;
    std::int64_t installerId = 0;
    std::string text2;
    // HTTP status of the answer.
    std::uint16_t httpStatus = 0;

    AgentInstallerInfo();
    AgentInstallerInfo(const AgentInstallerInfo&);
    AgentInstallerInfo(AgentInstallerInfo&&);
    ~AgentInstallerInfo();
    AgentInstallerInfo& operator=(const AgentInstallerInfo&);
    AgentInstallerInfo& operator=(AgentInstallerInfo&&);
    AgentInstallerInfo& operator=(const boost::property_tree::ptree& tree) override;
};

struct FileInformationRequestInfo : IRestRequest {
    std::int32_t fileKind = -1;
    std::int64_t fileId = -1;

    FileInformationRequestInfo();
    FileInformationRequestInfo(const FileInformationRequestInfo&);
    FileInformationRequestInfo(FileInformationRequestInfo&&);
    FileInformationRequestInfo& operator=(const FileInformationRequestInfo&);
    FileInformationRequestInfo& operator=(FileInformationRequestInfo&&);
    explicit operator boost::property_tree::ptree() const override;
};

// The local copy's modification date travels with the file-information request.
struct FileVersionInformationRequest : FileInformationRequestInfo {
    wxDateTime date{static_cast<time_t>(0)};
};

struct FileInformationResponseInfo final : IRestResponse {
    // Whether the HTTP status was not 503.
    bool reachable = false;
    // Whether the HTTP status was 404.
    bool notFound = true;
    wxDateTime modificationDate;
    std::int64_t size = 0;
    std::string fileName;

    FileInformationResponseInfo();
    FileInformationResponseInfo(const FileInformationResponseInfo&);
    FileInformationResponseInfo(FileInformationResponseInfo&&);
    ~FileInformationResponseInfo();
    FileInformationResponseInfo& operator=(const FileInformationResponseInfo&);
    FileInformationResponseInfo& operator=(FileInformationResponseInfo&&);
    FileInformationResponseInfo& operator=(const boost::property_tree::ptree& tree) override;
};

// The description of a file uploaded to the node, sent Base64-encoded in the "parameters" header.
struct UploadFileRequest final : IRestRequest {
    std::string fileName;
    // "agentdata" for the agent's own data files, else "Inventory".
    std::string fileType = "Inventory";
    bool isAgentData = false;

    UploadFileRequest();
    UploadFileRequest(const UploadFileRequest&);
    UploadFileRequest(UploadFileRequest&&);
    ~UploadFileRequest();
    UploadFileRequest& operator=(const UploadFileRequest&);
    UploadFileRequest& operator=(UploadFileRequest&&);
    // {"fileName", "fileType", "isAgentData"}.
    explicit operator boost::property_tree::ptree() const override;
};

struct UploadFileResponse final : IRestResponse {
    std::int32_t result = 0;

    UploadFileResponse();
    UploadFileResponse(const UploadFileResponse&);
    UploadFileResponse(UploadFileResponse&&);
    ~UploadFileResponse();
    UploadFileResponse& operator=(const UploadFileResponse&);
    UploadFileResponse& operator=(UploadFileResponse&&);
    // {"result"}.
    UploadFileResponse& operator=(const boost::property_tree::ptree& tree) override;
};

// One download for the downloaders.
struct DownloadFileRequestInfo {
    // 0 package, 1 catalog, 2 configuration, 3 policy, 4 gateway list, 5 agent installer,
    // 6 remote-control agent, 7 agent installer from the agent-update service. Every producer
    // sets it; -1 until then, which no download path accepts.
    std::int32_t kind = -1;
    // The folder that receives the file.
    std::string destination;
    std::int32_t identifier = -1;
    std::int32_t number1 = 0;
    std::int32_t number2 = 0;
    bool flag = true;
    // The size the server reported.
    std::int64_t expectedSize = 0;

    DownloadFileRequestInfo();
    DownloadFileRequestInfo(const DownloadFileRequestInfo&);
    ~DownloadFileRequestInfo();
    DownloadFileRequestInfo& operator=(const DownloadFileRequestInfo&);
    bool operator==(const DownloadFileRequestInfo&) const;
};

// The resource a download request names on the node: "File/<kind>/<identifier>".
std::string ToString(const DownloadFileRequestInfo& request);
std::ostream& operator<<(std::ostream& stream, const DownloadFileRequestInfo& request);

// What a download yields.
struct DownloadFileResponseInfo {
    std::string filePath;
    // Filled for downloads kept in memory.
    std::string content;
    std::int64_t size = 0;
    bool operator==(const DownloadFileResponseInfo&) const = default;
};

// The push-channel settings of the enrollment answer.
struct RemoteMessagingInfo {
    // 1 selects MQTT, 0 the Azure IoT Hub.
    std::int32_t kind = 0;
    // MQTT: the JSON of the connection data; Azure IoT Hub: the device connection data. Empty
    // means no channel.
    std::string settings;

    RemoteMessagingInfo();
    RemoteMessagingInfo(const RemoteMessagingInfo&);
    RemoteMessagingInfo(RemoteMessagingInfo&&);
    ~RemoteMessagingInfo();
    RemoteMessagingInfo& operator=(const RemoteMessagingInfo&);
    RemoteMessagingInfo& operator=(RemoteMessagingInfo&&);
    bool operator==(const RemoteMessagingInfo&) const;

    // {"type": kind, "settings": text}. Deserialize throws std::invalid_argument for a value
    // that is not such an object.
    nlohmann::json ConvertToJson() const;
    static RemoteMessagingInfo Deserialize(const nlohmann::json& value);
};

// Two values and two texts carried for the server.
struct SendLogsTaskResult {
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
    std::string text1;
    std::string text2;

    SendLogsTaskResult();
    SendLogsTaskResult(const SendLogsTaskResult&);
    SendLogsTaskResult(SendLogsTaskResult&&);
    ~SendLogsTaskResult();
    SendLogsTaskResult& operator=(const SendLogsTaskResult&);
    SendLogsTaskResult& operator=(SendLogsTaskResult&&);
    bool operator==(const SendLogsTaskResult&) const;
};

// The common library's URI parser: takes "scheme://[userinfo@]host[:port][/path][?query][#fragment]"
// apart. The scheme is lower-cased; the host keeps the brackets of an IPv6 literal; the path
// loses its trailing "/" (so "/" and no path both give an empty path, and a path never ends in
// "/"); the port is the text after the host's colon, unchecked. A URI with white space or
// control characters, without "//" and a host, or with characters a host cannot hold is not
// valid, and every getter then gives an empty text.
class URIHandler {
public:
    explicit URIHandler(const std::string& uri);
    bool IsValidUri() const;
    std::string GetScheme() const;
    std::string GetHost() const;
    std::string GetPath() const;
    std::string GetQuery() const;
    bool HasPort() const;
    std::string GetPort() const;
    // The host without the brackets of an IPv6 literal ("[::1]" gives "::1").
    static std::string RemoveBrackets(const std::string& host);

    URIHandler();
    URIHandler(const URIHandler&);
    URIHandler(URIHandler&&);
    ~URIHandler();
    URIHandler& operator=(const URIHandler&);
    URIHandler& operator=(URIHandler&&);

protected:
    std::string _uri;
    std::string _scheme;
    std::string _userInfo;
    std::string _host;
    std::string _portText;
    std::string _path;
    std::string _query;
    std::string _fragment;
    std::string _authority;
    std::int32_t _state = 0;
    std::uint8_t _valid = 0;
    std::uint8_t _hasPort = 0;
    std::uint16_t _port = 0;
    std::int32_t _error = 0;
};

namespace IO {

struct ConnectionInfo {
    std::string text1;
    std::string text2;
    std::string text3;

    ConnectionInfo();
    ConnectionInfo(const ConnectionInfo&);
    ConnectionInfo(ConnectionInfo&&);
    ~ConnectionInfo();
    ConnectionInfo& operator=(const ConnectionInfo&);
    ConnectionInfo& operator=(ConnectionInfo&&);
    bool operator==(const ConnectionInfo&) const;
};

// One request received on the WebSocket channel.
struct RequestInfo {
    // The request's JSON text, which holds the task.
    std::string request;
    ConnectionInfo connection1;
    ConnectionInfo connection2;
    // Repeated by every answer chunk; 1 asks for an echo.
    std::int32_t requestKind = 0;

    RequestInfo();
    RequestInfo(const RequestInfo&);
    RequestInfo(RequestInfo&&);
    ~RequestInfo();
    RequestInfo& operator=(const RequestInfo&);
    RequestInfo& operator=(RequestInfo&&);
    bool operator==(const RequestInfo&) const;

    // Reads the first argument of a hub invocation (the common library's reader). Throws
    // std::invalid_argument when it is not a request.
    static RequestInfo DeserializeRequest(const nlohmann::json& argument);
};

// One part of an answer.
struct ChunkInfo {
    // Counted from 1.
    std::int32_t part = 0;
    std::int32_t parts = 0;
    std::int32_t requestKind = 0;
    // The task's "actionCode".
    std::string actionCode;

    ChunkInfo();
    ChunkInfo(const ChunkInfo&);
    ChunkInfo(ChunkInfo&&);
    ~ChunkInfo();
    ChunkInfo& operator=(const ChunkInfo&);
    ChunkInfo& operator=(ChunkInfo&&);
    bool operator==(const ChunkInfo&) const;
};

// What the WebSocket client is built from.
struct SuscribeInfo {
    std::string hardwareHash;
    std::string agentGuid;
    std::string notificationServerUrl;
    std::int32_t value = 0;

    SuscribeInfo();
    SuscribeInfo(const SuscribeInfo&);
    SuscribeInfo(SuscribeInfo&&);
    ~SuscribeInfo();
    SuscribeInfo& operator=(const SuscribeInfo&);
    SuscribeInfo& operator=(SuscribeInfo&&);
    bool operator==(const SuscribeInfo&) const;
};

}  // namespace IO

}  // namespace Orvena::Common

namespace Orvena::CORE {

// The MQTT connection data. Its JSON form comes with the MQTT client.
struct MqttConnectionInfo {
    std::string broker;
    // Decimal text.
    std::string port;
    std::string guid;
    std::string topic;
    std::string responseTopic;
    bool updateTaskMqtt = false;
    bool messaging = false;

    MqttConnectionInfo();
    MqttConnectionInfo(const MqttConnectionInfo&);
    MqttConnectionInfo(MqttConnectionInfo&&);
    ~MqttConnectionInfo();
    MqttConnectionInfo& operator=(const MqttConnectionInfo&);
    MqttConnectionInfo& operator=(MqttConnectionInfo&&);
    bool operator==(const MqttConnectionInfo&) const;

    // {"broker", "port", "topic", "guid", "messaging"}; the response topic and the
    // acknowledgement flag are not written.
    nlohmann::json ConvertToJson() const;
    // Reads "broker", "port" (a number), "topic" and "messaging" (a boolean) where present and
    // takes the GUID from the agent's stored one. A value of the wrong type is logged and ends
    // the reading: what was read before it is kept.
    static MqttConnectionInfo Deserialize(const nlohmann::json& value);
};

// The envelope of a task pushed on the MQTT channel. Move-only: it owns its task. Its
// property-tree forms come with the remote task processor.
struct MqttTaskInfo {
    std::unique_ptr<Common::TaskRequest> data;
    // The product code the task addresses; 100 marks an invalid task.
    std::uint16_t value = 0;
    std::uint16_t status = 0;
    // 32027 a product task, 32030 an installer notification.
    std::uint32_t type = 0;

    MqttTaskInfo();
    MqttTaskInfo(MqttTaskInfo&&);
    ~MqttTaskInfo();
    MqttTaskInfo& operator=(MqttTaskInfo&&);

    // From a task message: "type", "value", "data" (the whole message then makes the task) and
    // "status". A number that is missing or does not read as an unsigned 16-bit value reads
    // as 0; a task the message cannot give throws as the task's constructor does.
    explicit MqttTaskInfo(const boost::property_tree::ptree& message);
    MqttTaskInfo& operator=(const boost::property_tree::ptree& message);
    // "status", "type", "value" and, with a task, its tree as "data".
    explicit operator boost::property_tree::ptree() const;
};

// The envelope's tree as compact JSON.
std::ostream& operator<<(std::ostream& stream, const MqttTaskInfo& envelope);

}  // namespace Orvena::CORE
