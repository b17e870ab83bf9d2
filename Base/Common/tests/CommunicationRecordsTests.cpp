/*
 * Checks the defaults, comparison, moves and serialized forms of the small records used for REST,
 * MQTT, web socket and IPC messages. A property tree goes into a record by assignment and comes
 * out by a cast, and the Tree helper turns literal JSON into such a tree. Several tests
 * deliberately read an object after moving from it, because what stays behind in the source is
 * part of the tested behaviour.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Communication/ICommunicationSystem.h"

namespace Orvena::Common::Testing {
namespace {

using boost::property_tree::ptree;

// Malformed JSON makes read_json throw and so fails the calling test. A property tree keeps
// scalars as text, so 3 and "3" give the same node.
ptree Tree(const std::string& json) {
    std::istringstream stream(json);
    ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

TEST(CommunicationRecordsTest, DefaultsAreThoseTheServerExchangeStartsFrom) {
    // An unfilled response reads as unreachable and not found, with an invalid date, so it cannot
    // pass for a found file.
    const FileInformationResponseInfo response;
    EXPECT_FALSE(response.reachable);
    EXPECT_TRUE(response.notFound);
    EXPECT_FALSE(response.modificationDate.IsValid());
    EXPECT_EQ(response.size, 0);
    EXPECT_TRUE(response.fileName.empty());

    const FileInformationRequestInfo request;
    EXPECT_EQ(request.fileKind, -1);
    EXPECT_EQ(request.fileId, -1);
    const FileVersionInformationRequest versionRequest;
    EXPECT_EQ(versionRequest.fileKind, -1);
    EXPECT_EQ(versionRequest.date.GetTicks(), 0);

    const AgentInstallerRequestInfo installerRequest;
    EXPECT_EQ(installerRequest.value1, 1);
    EXPECT_EQ(installerRequest.value2, 1);

    const DownloadFileRequestInfo download;
    EXPECT_EQ(download.identifier, -1);
    EXPECT_TRUE(download.flag);
    EXPECT_EQ(download.expectedSize, 0);
    EXPECT_EQ(IO::ChunkInfo().part, 0);
    EXPECT_TRUE(IO::ChunkInfo().actionCode.empty());
}

TEST(CommunicationRecordsTest, MqttConnectionsDifferInAnyOfTheirSevenFields) {
    CORE::MqttConnectionInfo base;
    base.broker = "b";
    base.port = "1883";
    // Each entry changes one field to a value that base does not have, such as port "1883" to
    // "1884". A new field in the record needs an entry here to be covered.
    const std::vector<std::function<void(CORE::MqttConnectionInfo&)>> changes{
        [](auto& c) { c.broker = "x"; },        [](auto& c) { c.port = "1884"; },
        [](auto& c) { c.guid = "g"; },          [](auto& c) { c.topic = "t"; },
        [](auto& c) { c.responseTopic = "r"; }, [](auto& c) { c.updateTaskMqtt = true; },
        [](auto& c) { c.messaging = true; },
    };
    for (std::size_t index = 0; index < changes.size(); ++index) {
        // A fresh copy in each pass keeps the changes from adding up, so a single difference has
        // to be enough.
        CORE::MqttConnectionInfo changed = base;
        changes[index](changed);
        // Both operators are called because they must agree, and the printed index tells which
        // entry failed.
        EXPECT_TRUE(changed != base) << index;
        EXPECT_FALSE(changed == base) << index;
    }
    CORE::MqttConnectionInfo moved(std::move(base));
    EXPECT_EQ(moved.port, "1883");
    EXPECT_TRUE(base.broker.empty());
}

TEST(CommunicationRecordsTest, MovingATaskEnvelopeHandsTheTaskOver) {
    CORE::MqttTaskInfo envelope;
    envelope.data = std::make_unique<TaskRequest>();
    envelope.data->taskName = "task";
    envelope.type = 32027;
    envelope.value = 1;
    CORE::MqttTaskInfo moved(std::move(envelope));
    // The pointer itself is handed over, so the source must be left without a task and only one
    // record owns it.
    EXPECT_FALSE(envelope.data);
    ASSERT_TRUE(moved.data);
    EXPECT_EQ(moved.data->taskName, "task");
    EXPECT_EQ(moved.type, 32027u);
    CORE::MqttTaskInfo target;
    // Gives the target a task of its own, so the move assignment has something to release.
    target.data = std::make_unique<TaskRequest>();
    target = std::move(moved);  // the target's own task is deleted, the sanitizer sees no leak
    EXPECT_FALSE(moved.data);
    EXPECT_EQ(target.data->taskName, "task");
}

TEST(CommunicationRecordsTest, RestBodiesHaveTheirTreeForms) {
    ProcessMessageRequest request;
    request.actionCode = 32018;
    request.productCode = 1;
    // The text has six characters but eight bytes in UTF-8; the tree must give back the same eight
    // bytes.
    request.value = wxString::FromUTF8("r\xC3\xA9sum\xC3\xA9");
    auto tree = static_cast<ptree>(request);
    // An unset agentId leaves the key out entirely instead of writing an empty one.
    EXPECT_FALSE(tree.get_child_optional("agentId"));
    request.agentId = std::string("GUID");
    // The tree is a snapshot, so the request has to be converted again after agentId is set.
    tree = static_cast<ptree>(request);
    EXPECT_EQ(tree.get<std::string>("agentId"), "GUID");
    EXPECT_EQ(tree.get<int>("actionCode"), 32018);
    EXPECT_EQ(tree.get<std::string>("value"), "r\xC3\xA9sum\xC3\xA9");
    std::ostringstream text;
    text << request;
    // The number is expected in quotes, since a property tree stores it as text, and without
    // spaces around the colon.
    EXPECT_NE(text.str().find("\"actionCode\":\"32018\""), std::string::npos) << text.str();

    ProcessMessageResponse response;
    response = Tree(R"({"result": 3, "text": "busy"})");
    EXPECT_EQ(response.result, 3);
    EXPECT_EQ(response.text, wxString("busy"));
    // Without a result the answer is not taken as accepted.
    EXPECT_THROW(response = Tree(R"({"text": "?"})"), std::exception);
    // The failed assignment must leave the earlier result of 3 in place.
    EXPECT_EQ(response.result, 3);

    AgentInstallerInfo installer;
    // Set before the assignment to show that reading a tree without a status does not reset it.
    installer.httpStatus = 200;
    installer = Tree(R"({"version": "9.25.2.0", "installerId": 77})");
    EXPECT_EQ(installer.version, "9.25.2.0");
    EXPECT_EQ(installer.installerId, 77);
    EXPECT_EQ(installer.httpStatus, 200) << "the status is the client's";

    FileInformationResponseInfo information;
    // Quoted booleans and bare numbers are mixed on purpose of the check: both arrive as text in
    // the tree and must convert to their member types.
    information = Tree(R"({"reachable": "true", "notFound": "false", "size": 10, "fileName": "a.cab",
                           "modificationDate": 86400})");
    EXPECT_TRUE(information.reachable);
    EXPECT_FALSE(information.notFound);
    EXPECT_EQ(information.modificationDate.GetTicks(), 86400);
    EXPECT_EQ(information.fileName, "a.cab");

    const auto installerTree = static_cast<ptree>(AgentInstallerRequestInfo());
    EXPECT_EQ(installerTree.get<int>("value1"), 1);
    const auto fileTree = static_cast<ptree>(FileVersionInformationRequest());
    EXPECT_EQ(fileTree.get<int>("fileKind"), -1);
}

TEST(CommunicationRecordsTest, RemoteMessagingRoundTripsAndRefusesOtherValues) {
    RemoteMessagingInfo info;
    info.kind = 1;
    info.settings = R"({"broker":"b"})";
    EXPECT_TRUE(RemoteMessagingInfo::Deserialize(info.ConvertToJson()) == info);
    // The settings may also arrive as an object, which is stored as compact JSON text: the space
    // after the colon disappears. The key is "type" although the member is called kind.
    const auto fromObject = RemoteMessagingInfo::Deserialize(nlohmann::json::parse(R"({"type": 1, "settings": {"broker": "b"}})"));
    EXPECT_EQ(fromObject.settings, R"({"broker":"b"})");
    EXPECT_THROW(RemoteMessagingInfo::Deserialize(nlohmann::json::array()), std::invalid_argument);
    // A number written as a string is refused, not converted to 1.
    EXPECT_THROW(RemoteMessagingInfo::Deserialize(nlohmann::json::parse(R"({"type": "1"})")), std::invalid_argument);
    RemoteMessagingInfo moved(std::move(info));
    EXPECT_TRUE(info.settings.empty());
    EXPECT_EQ(moved.kind, 1);
}

TEST(CommunicationRecordsTest, ADownloadRequestNamesItsResource) {
    DownloadFileRequestInfo request;
    request.kind = 5;
    request.identifier = 1234;
    // The kind comes before the identifier, so 5 and 1234 give "File/5/1234".
    EXPECT_EQ(ToString(request), "File/5/1234");
    DownloadFileRequestInfo copy;
    copy = request;
    EXPECT_TRUE(copy == request);
}

TEST(CommunicationRecordsTest, WebSocketRecordsMoveTheirTexts) {
    IO::RequestInfo request;
    request.request = R"({"actionCode":"1"})";
    request.connection2.text3 = "c";
    request.requestKind = 1;
    // The copy is the one moved from, which leaves the request intact for comparison.
    IO::RequestInfo copy(request);
    EXPECT_TRUE(copy == request);
    IO::RequestInfo moved(std::move(copy));
    EXPECT_TRUE(moved == request);
    EXPECT_TRUE(copy.request.empty());
    EXPECT_TRUE(copy.connection2.text3.empty());
    // Moving empties the texts, while the plain number keeps its value in the source.
    EXPECT_EQ(copy.requestKind, 1);

    IPCMessage message(0, 32024, "Configuration", "{}");
    IPCMessage target;
    target = std::move(message);
    EXPECT_EQ(target.name, "Configuration");
    EXPECT_TRUE(message.name.empty());
    // The reference turns the next assignment into a self-move. An implementation that cleared its
    // source after taking the texts would lose the payload here.
    IPCMessage& alias = target;
    target = std::move(alias);
    EXPECT_EQ(target.payload, "{}");
}

}  // namespace
}  // namespace Orvena::Common::Testing
