/*
 * Converts the records of the agent's server communication to and from the forms they travel in. A
 * request body becomes a property tree through its explicit conversion operator, and a response
 * body is filled from the answer's tree by assignment, where a missing value mostly falls back to
 * a default instead of failing. RemoteMessagingInfo works on nlohmann JSON instead and checks its
 * input strictly. The rest are defaulted copy, move and comparison members, which follow the field
 * lists in the header on their own. The conversions name each field by hand, so a new field that
 * must travel has to be added there too.
 */
#include "Base/Common/Communication/CommunicationRecords.h"

#include <ostream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::Common {

using boost::property_tree::ptree;

ProcessMessageRequest::ProcessMessageRequest() = default;
ProcessMessageRequest::ProcessMessageRequest(const ProcessMessageRequest&) = default;
// Not declared noexcept in the header, so a std::vector of these records copies its elements when
// it grows instead of moving them. The same holds for the other copyable records here that declare
// a move constructor.
ProcessMessageRequest::ProcessMessageRequest(ProcessMessageRequest&&) = default;
ProcessMessageRequest::~ProcessMessageRequest() = default;
ProcessMessageRequest& ProcessMessageRequest::operator=(const ProcessMessageRequest&) = default;
ProcessMessageRequest& ProcessMessageRequest::operator=(ProcessMessageRequest&&) = default;
// Written out because a defaulted comparison would also have to compare the IRestRequest base,
// which has no operator==. A new field must be added here by hand. Two requests without an agentId
// match on that field; one with and one without do not.
bool ProcessMessageRequest::operator==(const ProcessMessageRequest& other) const {
    return agentId == other.agentId && actionCode == other.actionCode && productCode == other.productCode &&
           value == other.value;
}

ProcessMessageRequest::operator ptree() const {
    ptree tree;
    // Without an agentId the key is left out altogether, rather than sent as an empty text.
    if (agentId) tree.put("agentId", *agentId);
    tree.put("actionCode", actionCode);
    tree.put("productCode", productCode);
    tree.put("value", StdStringFromWxString(value));
    return tree;
}

// Goes through the tree conversion, so the text has the same keys in the same order. Property
// trees hold plain text, so numbers come out quoted: an actionCode of 5 gives "actionCode":"5".
// The false argument selects the compact form on one line, and write_json ends it with a newline.
std::ostream& operator<<(std::ostream& stream, const ProcessMessageRequest& request) {
    boost::property_tree::write_json(stream, static_cast<ptree>(request), false);
    return stream;
}

ProcessMessageResponse::ProcessMessageResponse() = default;
ProcessMessageResponse::ProcessMessageResponse(const ProcessMessageResponse&) = default;
ProcessMessageResponse::ProcessMessageResponse(ProcessMessageResponse&&) = default;
ProcessMessageResponse::~ProcessMessageResponse() = default;
ProcessMessageResponse& ProcessMessageResponse::operator=(const ProcessMessageResponse&) = default;
ProcessMessageResponse& ProcessMessageResponse::operator=(ProcessMessageResponse&&) = default;

// An answer without a readable result throws: a message is never taken as accepted on a guess.
ProcessMessageResponse& ProcessMessageResponse::operator=(const ptree& tree) {
    // The get without a default throws when the key is missing or is not a number. It runs before
    // either field is assigned, so after such a failure the record still holds its earlier result
    // and text.
    const std::int32_t read = tree.get<std::int32_t>("result");
    text = WxStringFromStdString(tree.get<std::string>("text", ""));
    result = read;
    return *this;
}

AgentInstallerRequestInfo::AgentInstallerRequestInfo() = default;
AgentInstallerRequestInfo::AgentInstallerRequestInfo(const AgentInstallerRequestInfo&) = default;
AgentInstallerRequestInfo::AgentInstallerRequestInfo(AgentInstallerRequestInfo&&) = default;
AgentInstallerRequestInfo& AgentInstallerRequestInfo::operator=(const AgentInstallerRequestInfo&) = default;
AgentInstallerRequestInfo& AgentInstallerRequestInfo::operator=(AgentInstallerRequestInfo&&) = default;

AgentInstallerRequestInfo::operator ptree() const {
    ptree tree;
    tree.put("value1", value1);
    tree.put("value2", value2);
    return tree;
}

AgentInstallerInfo::AgentInstallerInfo() = default;
AgentInstallerInfo::AgentInstallerInfo(const AgentInstallerInfo&) = default;
AgentInstallerInfo::AgentInstallerInfo(AgentInstallerInfo&&) = default;
AgentInstallerInfo::~AgentInstallerInfo() = default;
AgentInstallerInfo& AgentInstallerInfo::operator=(const AgentInstallerInfo&) = default;
AgentInstallerInfo& AgentInstallerInfo::operator=(AgentInstallerInfo&&) = default;

// The HTTP status is the REST client's to set; the answer's tree does not carry it.
AgentInstallerInfo& AgentInstallerInfo::operator=(const ptree& tree) {
    // Reading into a fresh record means that a key missing from this answer takes its default
    // instead of keeping a value from an earlier answer.
    AgentInstallerInfo read;
    read.text1 = tree.get<std::string>("text1", "");
    read.version = tree.get<std::string>("version", "");
    read.installerId = tree.get<std::int64_t>("installerId", 0);
    read.text2 = tree.get<std::string>("text2", "");
    // The assignment below replaces the whole record, so the status has to be carried over first.
    // Without this line a status of 200 set before the body was read would fall back to 0.
    read.httpStatus = httpStatus;
    *this = std::move(read);
    return *this;
}

UploadFileRequest::UploadFileRequest() = default;
UploadFileRequest::UploadFileRequest(const UploadFileRequest&) = default;
UploadFileRequest::UploadFileRequest(UploadFileRequest&&) = default;
UploadFileRequest::~UploadFileRequest() = default;
UploadFileRequest& UploadFileRequest::operator=(const UploadFileRequest&) = default;
UploadFileRequest& UploadFileRequest::operator=(UploadFileRequest&&) = default;

UploadFileRequest::operator ptree() const {
    ptree tree;
    tree.put("fileName", fileName);
    tree.put("fileType", fileType);
    // Stored as the text "true" or "false", not as 1 or 0.
    tree.put("isAgentData", isAgentData);
    return tree;
}

UploadFileResponse::UploadFileResponse() = default;
UploadFileResponse::UploadFileResponse(const UploadFileResponse&) = default;
UploadFileResponse::UploadFileResponse(UploadFileResponse&&) = default;
UploadFileResponse::~UploadFileResponse() = default;
UploadFileResponse& UploadFileResponse::operator=(const UploadFileResponse&) = default;
UploadFileResponse& UploadFileResponse::operator=(UploadFileResponse&&) = default;

UploadFileResponse& UploadFileResponse::operator=(const ptree& tree) {
    // Does not throw: a missing result and one that does not read as a number both give 0, the
    // same as a result of 0 sent by the server.
    result = tree.get<std::int32_t>("result", 0);
    return *this;
}

FileInformationRequestInfo::FileInformationRequestInfo() = default;
FileInformationRequestInfo::FileInformationRequestInfo(const FileInformationRequestInfo&) = default;
FileInformationRequestInfo::FileInformationRequestInfo(FileInformationRequestInfo&&) = default;
FileInformationRequestInfo& FileInformationRequestInfo::operator=(const FileInformationRequestInfo&) = default;
FileInformationRequestInfo& FileInformationRequestInfo::operator=(FileInformationRequestInfo&&) = default;

// FileVersionInformationRequest inherits this conversion unchanged, so its date is not in the
// tree. Identifiers that were never set go out as -1.
FileInformationRequestInfo::operator ptree() const {
    ptree tree;
    tree.put("fileKind", fileKind);
    tree.put("fileId", fileId);
    return tree;
}

FileInformationResponseInfo::FileInformationResponseInfo() = default;
FileInformationResponseInfo::FileInformationResponseInfo(const FileInformationResponseInfo&) = default;
FileInformationResponseInfo::FileInformationResponseInfo(FileInformationResponseInfo&&) = default;
FileInformationResponseInfo::~FileInformationResponseInfo() = default;
FileInformationResponseInfo& FileInformationResponseInfo::operator=(const FileInformationResponseInfo&) = default;
FileInformationResponseInfo& FileInformationResponseInfo::operator=(FileInformationResponseInfo&&) = default;

// The modification date travels as seconds since 1970-01-01 UTC; without one it stays invalid.
FileInformationResponseInfo& FileInformationResponseInfo::operator=(const ptree& tree) {
    // Starts from the defaults and replaces the whole record at the end, including reachable and
    // notFound. An empty tree therefore reads as not reachable and not found, whatever the record
    // held before, and a caller that sets these two itself must do so after this assignment.
    FileInformationResponseInfo read;
    read.reachable = tree.get<bool>("reachable", false);
    read.notFound = tree.get<bool>("notFound", true);
    // A missing value and one that does not read as a number both give no date. As an example,
    // 86400 becomes 1970-01-02 00:00 UTC.
    if (const auto seconds = tree.get_optional<std::int64_t>("modificationDate")) {
        read.modificationDate = wxDateTime(static_cast<time_t>(*seconds));
    }
    read.size = tree.get<std::int64_t>("size", 0);
    read.fileName = tree.get<std::string>("fileName", "");
    *this = std::move(read);
    return *this;
}

DownloadFileRequestInfo::DownloadFileRequestInfo() = default;
// With the copy members declared and no move members, moving a request copies it, and the source
// keeps its values.
DownloadFileRequestInfo::DownloadFileRequestInfo(const DownloadFileRequestInfo&) = default;
DownloadFileRequestInfo::~DownloadFileRequestInfo() = default;
DownloadFileRequestInfo& DownloadFileRequestInfo::operator=(const DownloadFileRequestInfo&) = default;
// Compares all fields, including destination and expectedSize, so two requests that ToString
// renders alike can still be unequal.
bool DownloadFileRequestInfo::operator==(const DownloadFileRequestInfo&) const = default;

// A request of kind 3 with identifier 42 gives "File/3/42". Nothing is checked here: a request
// whose fields were never set gives "File/-1/-1".
std::string ToString(const DownloadFileRequestInfo& request) {
    return "File/" + std::to_string(request.kind) + "/" + std::to_string(request.identifier);
}

std::ostream& operator<<(std::ostream& stream, const DownloadFileRequestInfo& request) {
    return stream << ToString(request);
}

RemoteMessagingInfo::RemoteMessagingInfo() = default;
RemoteMessagingInfo::RemoteMessagingInfo(const RemoteMessagingInfo&) = default;
RemoteMessagingInfo::RemoteMessagingInfo(RemoteMessagingInfo&&) = default;
RemoteMessagingInfo::~RemoteMessagingInfo() = default;
RemoteMessagingInfo& RemoteMessagingInfo::operator=(const RemoteMessagingInfo&) = default;
RemoteMessagingInfo& RemoteMessagingInfo::operator=(RemoteMessagingInfo&&) = default;
bool RemoteMessagingInfo::operator==(const RemoteMessagingInfo&) const = default;

// The settings are written as a JSON string even when they hold JSON themselves, so their quotes
// are escaped: {"port":1} becomes "{\"port\":1}". Deserialize takes a string as it is, which gives
// back the same text.
nlohmann::json RemoteMessagingInfo::ConvertToJson() const { return nlohmann::json{{"type", kind}, {"settings", settings}}; }

RemoteMessagingInfo RemoteMessagingInfo::Deserialize(const nlohmann::json& value) {
    // Needed because find on an array or a number just returns end(), so such input would
    // otherwise pass as a record with kind 0 and no settings.
    if (!value.is_object()) throw std::invalid_argument("Remote messaging information is not an object");
    RemoteMessagingInfo info;
    if (const auto type = value.find("type"); type != value.end()) {
        // A missing type leaves kind at 0, but one that is present must be an integer: "1", 1.0,
        // true and null all throw. Without this check, get would silently cut 1.5 down to 1.
        if (!type->is_number_integer()) throw std::invalid_argument("Remote messaging \"type\" is not an integer");
        // Read as 64 bits so that the range can be tested before narrowing: 2147483648 is refused
        // here instead of turning into a negative kind.
        const auto number = type->get<std::int64_t>();
        if (number < INT32_MIN || number > INT32_MAX) throw std::invalid_argument("Remote messaging \"type\" is out of range");
        info.kind = static_cast<std::int32_t>(number);
    }
    // Null counts as missing and leaves the settings empty, which means no channel. A string is
    // taken with get because dump would wrap it in quotes and escape it.
    if (const auto settings = value.find("settings"); settings != value.end() && !settings->is_null()) {
        // The settings are JSON themselves; an object is taken in its compact text form.
        info.settings = settings->is_string() ? settings->get<std::string>() : settings->dump();
    }
    return info;
}

SendLogsTaskResult::SendLogsTaskResult() = default;
SendLogsTaskResult::SendLogsTaskResult(const SendLogsTaskResult&) = default;
SendLogsTaskResult::SendLogsTaskResult(SendLogsTaskResult&&) = default;
SendLogsTaskResult::~SendLogsTaskResult() = default;
SendLogsTaskResult& SendLogsTaskResult::operator=(const SendLogsTaskResult&) = default;
SendLogsTaskResult& SendLogsTaskResult::operator=(SendLogsTaskResult&&) = default;
bool SendLogsTaskResult::operator==(const SendLogsTaskResult&) const = default;

// A default-built handler has parsed nothing: its texts are empty and _valid is 0.
URIHandler::URIHandler() = default;
URIHandler::URIHandler(const URIHandler&) = default;
URIHandler::URIHandler(URIHandler&&) = default;
URIHandler::~URIHandler() = default;
URIHandler& URIHandler::operator=(const URIHandler&) = default;
URIHandler& URIHandler::operator=(URIHandler&&) = default;

namespace IO {

ConnectionInfo::ConnectionInfo() = default;
ConnectionInfo::ConnectionInfo(const ConnectionInfo&) = default;
ConnectionInfo::ConnectionInfo(ConnectionInfo&&) = default;
ConnectionInfo::~ConnectionInfo() = default;
ConnectionInfo& ConnectionInfo::operator=(const ConnectionInfo&) = default;
ConnectionInfo& ConnectionInfo::operator=(ConnectionInfo&&) = default;
bool ConnectionInfo::operator==(const ConnectionInfo&) const = default;

RequestInfo::RequestInfo() = default;
RequestInfo::RequestInfo(const RequestInfo&) = default;
RequestInfo::RequestInfo(RequestInfo&&) = default;
RequestInfo::~RequestInfo() = default;
RequestInfo& RequestInfo::operator=(const RequestInfo&) = default;
RequestInfo& RequestInfo::operator=(RequestInfo&&) = default;
// Compares the two connections through ConnectionInfo's own comparison, so a field added there
// counts here as well.
bool RequestInfo::operator==(const RequestInfo&) const = default;

// A default-built chunk has part 0, which is no position in an answer, since parts count from 1.
ChunkInfo::ChunkInfo() = default;
ChunkInfo::ChunkInfo(const ChunkInfo&) = default;
ChunkInfo::ChunkInfo(ChunkInfo&&) = default;
ChunkInfo::~ChunkInfo() = default;
ChunkInfo& ChunkInfo::operator=(const ChunkInfo&) = default;
ChunkInfo& ChunkInfo::operator=(ChunkInfo&&) = default;
bool ChunkInfo::operator==(const ChunkInfo&) const = default;

SuscribeInfo::SuscribeInfo() = default;
SuscribeInfo::SuscribeInfo(const SuscribeInfo&) = default;
SuscribeInfo::SuscribeInfo(SuscribeInfo&&) = default;
SuscribeInfo::~SuscribeInfo() = default;
SuscribeInfo& SuscribeInfo::operator=(const SuscribeInfo&) = default;
SuscribeInfo& SuscribeInfo::operator=(SuscribeInfo&&) = default;
bool SuscribeInfo::operator==(const SuscribeInfo&) const = default;

}  // namespace IO

}  // namespace Orvena::Common

namespace Orvena::CORE {

MqttConnectionInfo::MqttConnectionInfo() = default;
MqttConnectionInfo::MqttConnectionInfo(const MqttConnectionInfo&) = default;
MqttConnectionInfo::MqttConnectionInfo(MqttConnectionInfo&&) = default;
MqttConnectionInfo::~MqttConnectionInfo() = default;
MqttConnectionInfo& MqttConnectionInfo::operator=(const MqttConnectionInfo&) = default;
MqttConnectionInfo& MqttConnectionInfo::operator=(MqttConnectionInfo&&) = default;
// Includes the response topic, which the JSON form leaves out, so a record read back from its JSON
// can differ from the one written.
bool MqttConnectionInfo::operator==(const MqttConnectionInfo&) const = default;

MqttTaskInfo::MqttTaskInfo() = default;
// Hands over the task and leaves the source with a null data pointer, while its value, status and
// type keep their numbers. Test data, not those numbers, to learn whether an envelope still has
// its task.
MqttTaskInfo::MqttTaskInfo(MqttTaskInfo&&) = default;
MqttTaskInfo::~MqttTaskInfo() = default;
// Destroys the task this envelope held before, so pointers or references to it must not be used
// afterwards.
MqttTaskInfo& MqttTaskInfo::operator=(MqttTaskInfo&&) = default;

}  // namespace Orvena::CORE
