#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Client/MQTT/MqttClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientTestSupport.h"
#include "Platform/AgentCommon/tests/SecretNameCases.h"
#include "Platform/AgentCommon/tests/TaskTextCases.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/NameServers/TestNameServers.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/NameResolver.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using Orvena::Testing::BrokerAccount;
using Orvena::Testing::BrokerOptions;
using Orvena::Testing::BrokerSubscriber;
using Orvena::Testing::MosquittoBroker;

constexpr const char* kGuid = "7E1A3C55-0D4B-4F6A-9C21-5B8E2D7F1A90";
const std::string kTopic = std::string("agents/") + kGuid + "/tasks";
const std::string kResponseTopic = std::string("agents/") + kGuid + "/responses";

// What the client handed to its owner.
struct Calls {
    struct Product {
        Common::ActionParameters parameters;
        ProductCodes product;
        std::uint32_t action;
        std::string threadName;
    };

    std::size_t ProductCount() const {
        std::lock_guard<std::mutex> guard(mutex);
        return products.size();
    }
    std::size_t InstallerCount() const {
        std::lock_guard<std::mutex> guard(mutex);
        return installers;
    }
    Product ProductAt(std::size_t index) const {
        std::lock_guard<std::mutex> guard(mutex);
        return products.at(index);
    }

    mutable std::mutex mutex;
    std::vector<Product> products;
    std::size_t installers = 0;
    std::atomic<int> closes{0};
};

MqttConnectionInfo Connection(const MosquittoBroker& broker) {
    MqttConnectionInfo info;
    info.broker = MosquittoBroker::kHost;
    info.port = std::to_string(broker.Port());
    info.guid = kGuid;
    info.topic = kTopic;
    info.responseTopic = kResponseTopic;
    info.updateTaskMqtt = true;
    return info;
}

class MqttClientTest : public ::testing::Test {
protected:
    std::unique_ptr<MqttClient> MakeClient(const MqttConnectionInfo& info) {
        return std::make_unique<MqttClient>(
            [this](const Common::ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType&,
                   ProductCodes product, std::uint32_t action) {
                std::lock_guard<std::mutex> guard(calls.mutex);
                calls.products.push_back(
                    {parameters, product, action, Common::Logger::GetInstance()->ThreadName(std::this_thread::get_id())});
                return true;
            },
            [this] { ++calls.closes; },
            [this](const Common::ActionParameters&, Common::AgentInstallerCodes) {
                std::lock_guard<std::mutex> guard(calls.mutex);
                ++calls.installers;
            },
            info);
    }

    // The task message the node sends for a product, as a tree to change.
    static nlohmann::json ProductTask() { return nlohmann::json::parse(ReadRemoteTaskData("product-task.json")); }

    // A client of the broker, started and subscribed.
    std::unique_ptr<MqttClient> StartedClient(const MosquittoBroker& broker) {
        auto client = MakeClient(Connection(broker));
        client->Start();
        WaitForSubscription(broker);
        return client;
    }

    // Waits until the broker has answered the client's `count`-th subscription.
    void WaitForSubscription(const MosquittoBroker& broker, std::size_t count = 1) {
        ASSERT_TRUE(broker.WaitForLog(std::string("Sending SUBACK to ") + kGuid, count)) << broker.LogText() << log.Text();
    }

    // Waits until the `count`-th reconnection has its time fixed: the failed connection is closed
    // (and says so) only after the reconnection was scheduled, so the clock may move from then on.
    void WaitForScheduledReconnection(std::size_t count) {
        const std::string scheduled = "Reconnecting MQTT [" + std::to_string(count) + "/8]";
        ASSERT_TRUE(Eventually([&] { return log.Contains(scheduled); })) << scheduled << "\n" << log.Text();
        ASSERT_TRUE(Eventually([&] { return log.Count("TCP shutdown warning: ") >= count; })) << log.Text();
    }

    // The client published nothing (acknowledgements are all it publishes).
    static bool ClientPublished(const MosquittoBroker& broker) {
        return broker.LogText().find(std::string("Received PUBLISH from ") + kGuid) != std::string::npos;
    }

    CapturedLog log;
    Calls calls;
};

TEST_F(MqttClientTest, TaskFromMosquittoPubReachesTheCallbackOnceAndIsAcknowledged) {
    MosquittoBroker broker;
    broker.Start();
    auto client = MakeClient(Connection(broker));
    EXPECT_FALSE(client->IsConnected());
    client->Start();
    WaitForSubscription(broker);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
    BrokerSubscriber acknowledgements(broker, kResponseTopic);

    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    EXPECT_EQ(acknowledgements.Wait(), ReadRemoteTaskData("product-task.ack.json"));
    ASSERT_EQ(calls.ProductCount(), 1u);
    auto call = calls.ProductAt(0);
    EXPECT_EQ(call.product, ProductCodes::Okt);
    EXPECT_EQ(call.action, 1500u);
    EXPECT_EQ(call.parameters.GetValue<wxString>("Path"), wxString(L"C:\\Temp\\inventory"));
    EXPECT_EQ(call.parameters.GetValue<std::int32_t>("ParameterRequestId"), 4711);
    EXPECT_EQ(call.threadName, "MqttConn");
    EXPECT_EQ(calls.InstallerCount(), 0u);
    EXPECT_EQ(calls.closes, 0);

    // The broker saw an MQTT 3.1.1 session with the GUID as client id, keep-alive 180 s, clean
    // session and no user name; the acknowledgement went out at QoS 2 without retain.
    EXPECT_TRUE(log.Contains("Mqtt connected!"));
    EXPECT_TRUE(log.Contains("SubAck received. packet_id: 1 subscribe success: at_least_once"));
    const std::string brokerLog = broker.LogText();
    EXPECT_NE(brokerLog.find(std::string("New client connected from 127.0.0.1:")), std::string::npos);
    EXPECT_NE(brokerLog.find(std::string("as ") + kGuid + " (p2, c1, k180)"), std::string::npos) << brokerLog;
    EXPECT_NE(brokerLog.find(std::string(kGuid) + " 1 " + kTopic), std::string::npos) << brokerLog;
    EXPECT_NE(brokerLog.find(std::string("Received PUBLISH from ") + kGuid + " (d0, q2, r0, m"), std::string::npos)
        << brokerLog;
}

// A broker name whose first address is refused (nothing listens there) or never answers the
// CONNECT (a listener that never reads), and whose second is the broker's: the client goes on to
// the second address, in the name's order, within its share of the bound, and subscribes.
TEST_F(MqttClientTest, ABrokerNameWhoseFirstAddressFailsIsReachedAtItsNext) {
    // The names come from a hosts file of the test's own, the system's resolver asking no one else.
    ORV_IN_OWN_NAMESPACES();
    MosquittoBroker broker;
    broker.Start();
    // Accepts connections (the system's backlog does) and never answers them.
    const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(broker.Port());
    inet_pton(AF_INET, "127.0.0.3", &at.sin_addr);
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(mute, 8), 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{mute};

    Orvena::Testing::ScopedSilentNameServer names("127.0.0.2 refused.broker.test\n127.0.0.1 refused.broker.test\n"
                                                  "127.0.0.3 mute.broker.test\n127.0.0.1 mute.broker.test\n");
    // Two addresses share it: 2 s each.
    Platform::NameResolver::SetLookupBoundForTests(4s);
    std::size_t subscriptions = 0;
    for (const char* name : {"refused.broker.test", "mute.broker.test"}) {
        SCOPED_TRACE(name);
        MqttConnectionInfo info = Connection(broker);
        info.broker = name;
        auto client = MakeClient(info);
        client->Start();
        WaitForSubscription(broker, ++subscriptions);
        client.reset();
    }
}

TEST_F(MqttClientTest, HostileRetainedMessagesAreRefusedOnEveryStartAndTheClientGoesOn) {
    // Time stands still: every refusal falls into the same minute of the log's throttle.
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    MosquittoBroker broker;
    broker.Start();
    // Deep enough to overflow the JSON parser's recursion; left on the topic, it reaches every
    // client that subscribes, after each start of the agent.
    ASSERT_EQ(broker.PublishFile(kTopic, std::string(200'000, '['), true).exitStatus, 0);
    const std::string task = ReadRemoteTaskData("product-task.json");
    for (std::size_t start = 1; start <= 2; ++start) {
        auto client = MakeClient(Connection(broker));
        client->Start();
        WaitForSubscription(broker, start);
        ASSERT_TRUE(Eventually([&] { return log.Count("is retained: 1") == start; })) << log.Text().substr(0, 4000);
        ASSERT_EQ(broker.Publish(kTopic, task).exitStatus, 0);
        ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == start; })) << "the client goes on after the refusal";
        client.reset();
    }
    EXPECT_TRUE(log.Contains("JSON nesting deeper than 64 levels refused"));
    EXPECT_EQ(log.Count("Unable to parse message"), 1u) << "one line a minute for the same cause";

    // A large payload that is no JSON: read once, quoted once, and short.
    const auto before = log.Text().size();
    auto client = MakeClient(Connection(broker));
    client->Start();
    WaitForSubscription(broker, 3);
    ASSERT_TRUE(Eventually([&] { return log.Count("is retained: 1") == 3; }));
    ASSERT_EQ(broker.PublishFile(kTopic, std::string(20 * 1024 * 1024, 'x'), false).exitStatus, 0);
    ASSERT_EQ(broker.Publish(kTopic, task).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == 3; }));
    EXPECT_LT(log.Text().size() - before, 64u * 1024);
    EXPECT_TRUE(log.Contains("(20971520 bytes)")) << "a long message is quoted cut, with its length";
    EXPECT_EQ(calls.closes, 0);
}

TEST_F(MqttClientTest, SecretsInTaskParametersAreMaskedInTheLog) {
    MosquittoBroker broker;
    broker.Start();
    auto client = StartedClient(broker);
    auto message = ProductTask();
    // The connection string is a normally named parameter that carries a secret pair.
    message["data"]["parameters"] = {{"Password", "hunter2"},
                                     {"ProxyPwd", "s3cr3t"},
                                     {"Connection", "DeviceId=d1;SharedAccessKey=c2FzLWtleQ=="},
                                     {"Path", "C:\\Temp"}};
    ASSERT_EQ(broker.Publish(kTopic, message.dump()).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == 1; }));
    EXPECT_EQ(calls.ProductAt(0).parameters.GetValue<wxString>("Password"), wxString("hunter2")) << "the action gets it";
    // The task is quoted once it is taken.
    ASSERT_TRUE(Eventually([&] { return log.Contains("Get raw message task: "); }));
    EXPECT_TRUE(log.Contains(R"("Password":"***")")) << log.Text();
    EXPECT_TRUE(log.Contains("DeviceId=d1;SharedAccessKey=***")) << log.Text();
    for (const char* secret : {"hunter2", "s3cr3t", "c2FzLWtleQ"}) EXPECT_FALSE(log.Contains(secret)) << secret;
    EXPECT_TRUE(log.Contains("C:\\\\Temp")) << "other parameters stay readable";
}

// The secret rule's table of cases, each beside a harmless neighbour, one task each so that the
// log's excerpt of the task holds it.
TEST_F(MqttClientTest, EverySecretNameIsMaskedAndItsHarmlessNeighboursAreNot) {
    MosquittoBroker broker;
    broker.Start();
    auto client = StartedClient(broker);
    std::size_t sent = 0;
    for (const std::int32_t level : ::Orvena::Common::Testing::kMaskingLevels) {
        SCOPED_TRACE("level " + std::to_string(level));
        Common::Logger::GetInstance()->SetLogLevel(level);
        for (const auto& c : ::Orvena::Common::Testing::kSecretNameCases) {
            const std::size_t before = log.Text().size();
            auto message = ProductTask();
            message["data"]["parameters"] = {{c.name, c.value}};
            ASSERT_EQ(broker.Publish(kTopic, ::Orvena::Common::Testing::Spelled(message.dump())).exitStatus, 0);
            ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == sent + 1; })) << c.name;
            ++sent;
            ASSERT_TRUE(Eventually([&] { return log.Count("Get raw message task: ") == sent; })) << c.name;
            EXPECT_EQ(calls.ProductAt(sent - 1).parameters.GetValue<wxString>(c.name), wxString::FromUTF8(c.value)) << "the action gets it";
            const std::string text = log.Text().substr(before);
            EXPECT_EQ(text.find(c.marker) != std::string::npos, !c.secret) << c.name << "\n" << text;
        }
    }
}

// A task's texts as a sender publishes them, byte for byte: a valid one reaches the action as the
// same characters; a message holding one that is not UTF-8 is refused in words before any task
// is read, and the next
// task still arrives.
TEST_F(MqttClientTest, EveryCharacterOfATasksTextsReachesTheActionAndTextThatIsNotUtf8IsRefused) {
    MosquittoBroker broker;
    broker.Start();
    auto client = StartedClient(broker);
    std::size_t taken = 0;
    for (const auto& test : ::Orvena::Common::Testing::kTaskTextCases) {
        SCOPED_TRACE(test.label);
        auto message = ProductTask();
        message["data"]["parameters"] = {{"text", "@value@"}};
        std::string text = message.dump();
        text.replace(text.find("\"@value@\""), 9, ::Orvena::Common::Testing::JsonStringOf(test.utf8));
        ASSERT_EQ(broker.Publish(kTopic, text).exitStatus, 0);
        if (test.valid) {
            ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == taken + 1; })) << log.Text();
            EXPECT_EQ(calls.ProductAt(taken++).parameters.GetValue<wxString>("text").ToStdWstring(), test.wide);
        } else {
            // Its line shows once a minute; the next task's arrival shows this one was read.
            ASSERT_TRUE(Eventually([&] { return log.Contains("the text is not UTF-8: "); })) << log.Text();
        }
    }
    ASSERT_EQ(broker.Publish(kTopic, ProductTask().dump()).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == taken + 1; }));
    EXPECT_TRUE(log.Contains("Unable to parse message")) << log.Text();
    EXPECT_TRUE(log.Contains("the text is not UTF-8: byte 0xFF at offset ")) << log.Text();
}

// A message the server (or anyone who may publish on the topic) makes wide beside its task is
// acknowledged with its envelope, compact and short, and its task still runs.
TEST_F(MqttClientTest, AWideMessageIsAcknowledgedCompactAndShort) {
    MosquittoBroker broker;
    broker.Start();
    auto client = StartedClient(broker);
    auto message = ProductTask();
    // About 30 KB: an array of 10,000 values and a long text beside the task.
    message["wide"] = nlohmann::json::array();
    for (int i = 0; i < 10'000; ++i) message["wide"].push_back(0);
    message["note"] = std::string(10'000, 'n');
    const std::string text = message.dump();
    ASSERT_GT(text.size(), 30'000u);
    BrokerSubscriber acknowledgements(broker, kResponseTopic);
    ASSERT_EQ(broker.Publish(kTopic, text).exitStatus, 0);
    const std::string acknowledgement = acknowledgements.Wait();
    EXPECT_LE(acknowledgement.size(), 1024u);
    EXPECT_EQ(acknowledgement.find('\n'), acknowledgement.size() - 1) << "compact: one line";
    EXPECT_EQ(nlohmann::json::parse(acknowledgement), (nlohmann::json{{"type", "32027"}, {"value", "1"}, {"status", "1"}}))
        << "the envelope, and nothing wide";
    ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == 1; }));
    EXPECT_TRUE(log.Contains("The acknowledgement leaves out 2 members of the message"));

    // Members that fit stay, in their order (here the order of the dumped text), with "status" in
    // place.
    BrokerSubscriber second(broker, kResponseTopic);
    message.erase("wide");
    message["note"] = "short";
    ASSERT_EQ(broker.Publish(kTopic, message.dump()).exitStatus, 0);
    EXPECT_EQ(second.Wait(), "{\"note\":\"short\",\"status\":\"1\",\"type\":\"32027\",\"value\":\"1\"}\n");
}

// An acknowledgement of 1 KiB, its line feed included, is sent whole; a member that would take it
// one byte past that is left out.
TEST_F(MqttClientTest, AnAcknowledgementOfItsLimitIsSentWholeAndAMemberOneBytePastItIsLeftOut) {
    MosquittoBroker broker;
    broker.Start();
    auto client = StartedClient(broker);
    const auto acknowledgementWithNote = [&](const std::string& note) {
        // In the order the server writes a message: its own members first, then the note.
        auto message = nlohmann::ordered_json::parse(ReadRemoteTaskData("product-task.json"));
        message["note"] = note;
        BrokerSubscriber acknowledgements(broker, kResponseTopic);
        EXPECT_EQ(broker.Publish(kTopic, message.dump()).exitStatus, 0);
        return acknowledgements.Wait();
    };
    // The acknowledgement's length beside its note's.
    const std::size_t around = acknowledgementWithNote("n").size() - 1;
    ASSERT_LT(around, 1024u);
    const std::string fits(1024 - around, 'n');
    const std::string whole = acknowledgementWithNote(fits);
    EXPECT_EQ(whole.size(), 1024u);
    EXPECT_NE(whole.find("\"note\":\"" + fits + "\""), std::string::npos) << whole;
    const std::string cut = acknowledgementWithNote(fits + "n");
    EXPECT_EQ(cut.find("note"), std::string::npos) << cut;
    EXPECT_EQ(nlohmann::json::parse(cut), (nlohmann::json{{"type", "32027"}, {"value", "1"}, {"status", "1"}})) << cut;
    ASSERT_TRUE(Eventually([&] { return log.Contains("The acknowledgement leaves out 1 members of the message"); }))
        << log.Text().substr(0, 4000);
}

TEST_F(MqttClientTest, MessagesThatAreNoTaskAreLoggedOnceAMinuteWithACount) {
    // Time stands still: every message falls into the same minute of the log's throttle.
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    MosquittoBroker broker;
    broker.Start();
    auto client = StartedClient(broker);
    constexpr int kEach = 40;
    struct Kind {
        const char* message;
        const char* line;
    };
    const std::vector<Kind> kinds{
        {R"({"type": 70000})", "Invalid notification type"},
        {R"({"type": 32027, "value": 1})", "Task value is invalid (1) or task in nullptr"},
        {R"({"type": 32027, "value": 1, "data": {"actionCode": "x"}})", " TaskInfo tree is not valid : "},
    };
    for (const auto& kind : kinds) ASSERT_EQ(broker.PublishRepeated(kTopic, kind.message, kEach).exitStatus, 0);
    // One connection thread handles the messages in order: once the task after them has run,
    // every one of them was handled.
    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == 1; }, std::chrono::seconds(60))) << log.Text().substr(0, 4000);
    // Each message that parses is acknowledged all the same; the task's line always shows. The
    // task's acknowledgement follows its taking, so it is awaited.
    ASSERT_TRUE(Eventually([&] { return log.Count("Notify status : 1") >= 2u; })) << log.Text().substr(0, 4000);
    EXPECT_EQ(log.Count("Notify status : 1"), 2u);
    for (const auto& kind : kinds) EXPECT_EQ(log.Count(kind.line), 1u) << kind.line;

    // A minute later, the next one of each cause tells how many were held back.
    clock->Advance(std::chrono::seconds(61));
    ASSERT_EQ(broker.Publish(kTopic, kinds[0].message).exitStatus, 0);
    const std::string held = " (" + std::to_string(kEach - 1) + " more in the last minute)";
    ASSERT_TRUE(Eventually([&] { return log.Contains(std::string(kinds[0].line) + held); })) << log.Text().substr(0, 4000);
    EXPECT_TRUE(Eventually([&] {
        return log.Contains("Notify status : 1 (" + std::to_string(kEach * kinds.size() - 1) + " more in the last minute)");
    }));
    EXPECT_EQ(calls.ProductCount(), 1u);
    EXPECT_EQ(calls.closes, 0);
}

// A "status" that is an array or an object is replaced whole in the acknowledgement; a flood of
// such messages adds a line a minute to the log at its default level, not one a message.
TEST_F(MqttClientTest, TwentyThousandMessagesWithAStructuredStatusAddLittleToTheLog) {
    Common::Logger::GetInstance()->SetLogLevel(Common::Logger::kDefaultLevel);
    MosquittoBroker broker;
    broker.Start();
    auto client = StartedClient(broker);
    BrokerSubscriber first(broker, kResponseTopic);
    ASSERT_EQ(broker.Publish(kTopic, R"({"status":[1]})").exitStatus, 0);
    EXPECT_EQ(first.Wait(), "{\"status\":\"1\"}\n") << "acknowledged, its status replaced whole";
    const auto before = log.Text().size();
    constexpr int kEach = 10'000;
    ASSERT_EQ(broker.PublishRepeated(kTopic, R"({"status":[1]})", kEach).exitStatus, 0);
    ASSERT_EQ(broker.PublishRepeated(kTopic, R"({"status":{"a":1}})", kEach).exitStatus, 0);
    // One connection thread handles the messages in order: once the task after them has run,
    // every one of them was handled.
    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == 1; }, std::chrono::seconds(300))) << log.Text().substr(0, 4000);
    EXPECT_LT(log.Text().size() - before, 10u * 1024) << log.Text().substr(before, 4000);
    EXPECT_EQ(calls.closes, 0);
}

struct DeliveryCase {
    const char* name;
    std::function<void(MqttConnectionInfo&)> change;
    bool unregistered = false;
    std::string message;
    std::size_t products = 0;
    std::size_t installers = 0;
    // The acknowledgement expected (a golden file's text), or empty: none.
    std::string acknowledgement;
    std::vector<std::string> logged;
};

std::ostream& operator<<(std::ostream& stream, const DeliveryCase& delivery) { return stream << delivery.name; }

const auto kNoChange = [](MqttConnectionInfo&) {};

std::vector<DeliveryCase> DeliveryCases() {
    const std::string task = ReadRemoteTaskData("product-task.json");
    return {
        {"NoAcknowledgementWhenTheServerWantsNone", [](auto& info) { info.updateTaskMqtt = false; }, false, task, 1, 0,
         "", {"Notify status : 1", "The server does not require notifications"}},
        {"NoAcknowledgementToAnEmptyResponseTopic", [](auto& info) { info.responseTopic.clear(); }, false, task, 1, 0,
         "", {"It is not possible to send response to empty topic"}},
        {"MalformedJsonRunsNothingAndIsNotAcknowledged", kNoChange, false, "{\"type\": 32027,", 0, 0, "",
         {"Unable to parse message {\"type\": 32027, ex = ", "TaskInfo tree is not valid"}},
        {"WhileUnregisteredNothingRunsAndNothingIsAcknowledged", kNoChange, true, task, 0, 0, "",
         {"It is not possible to process tasks beacuse the Agent is not registered"}},
        {"InstallerNotificationIsAcknowledgedWithItsStatusInPlace", kNoChange, false,
         ReadRemoteTaskData("installer-notification.json"), 0, 1, ReadRemoteTaskData("installer-notification.ack.json"),
         {}},
        {"OtherTopicUnderAWildcardIsLoggedAndStillProcessed",
         [](auto& info) { info.topic = std::string("agents/") + kGuid + "/#"; }, false, task, 1, 0,
         ReadRemoteTaskData("product-task.ack.json"),
         {std::string("Invalid topic currentTopic agents/") + kGuid + "/#, messageTopic " + kTopic}},
    };
}

class MqttDeliveryTest : public MqttClientTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(MqttDeliveryTest, ProcessesAndAcknowledgesAsTheConnectionDataSays) {
    const DeliveryCase& delivery = GetParam();
    MosquittoBroker broker;
    broker.Start();
    MqttConnectionInfo info = Connection(broker);
    delivery.change(info);
    auto client = MakeClient(info);
    client->SetAgentUnregistered(delivery.unregistered);
    client->Start();
    WaitForSubscription(broker);
    std::optional<BrokerSubscriber> acknowledgements;
    if (!delivery.acknowledgement.empty()) acknowledgements.emplace(broker, kResponseTopic);

    ASSERT_EQ(broker.Publish(kTopic, delivery.message).exitStatus, 0);
    if (acknowledgements) {
        EXPECT_EQ(acknowledgements->Wait(), delivery.acknowledgement);
    } else {
        ASSERT_TRUE(Eventually([&] { return log.Contains("Mqtt publish received"); }));
        for (const auto& fragment : delivery.logged) ASSERT_TRUE(Eventually([&] { return log.Contains(fragment); })) << fragment;
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(ClientPublished(broker)) << broker.LogText();
    }
    EXPECT_EQ(calls.ProductCount(), delivery.products);
    EXPECT_EQ(calls.InstallerCount(), delivery.installers);
    for (const auto& fragment : delivery.logged) EXPECT_TRUE(log.Contains(fragment)) << fragment << "\n" << log.Text();
}

INSTANTIATE_TEST_SUITE_P(MqttClient, MqttDeliveryTest, ::testing::ValuesIn(DeliveryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MqttClientTest, BrokerRestartedOnItsPortIsReconnectedAfterTheDrivenDelay) {
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    MosquittoBroker broker;
    broker.Start();
    auto client = StartedClient(broker);

    broker.Stop();
    WaitForScheduledReconnection(1);
    EXPECT_TRUE(log.Contains("MQTT connection closed by broker. Error: "));
    EXPECT_TRUE(log.Contains("Scheduling MQTT client reconnection"));
    EXPECT_FALSE(client->IsConnected());

    broker.Start();
    std::this_thread::sleep_for(300ms);  // real time alone brings no reconnection
    EXPECT_FALSE(log.Contains("-----Reconnection-----"));
    clock->Advance(29s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(log.Contains("-----Reconnection-----"));
    clock->Advance(1s);
    WaitForSubscription(broker, 2);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
    EXPECT_EQ(log.Count("-----------------------------Reconnection----------------------------"), 1u);

    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == 1; }));
    EXPECT_EQ(calls.closes, 0);
}

struct LimitCase {
    const char* name;
    bool messaging;
    // Failed connections to drive.
    int failures;
    // Whether the last of them still schedules a reconnection.
    bool scheduledAfterLast;
};

std::ostream& operator<<(std::ostream& stream, const LimitCase& limit) { return stream << limit.name; }

class MqttReconnectLimitTest : public MqttClientTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(MqttReconnectLimitTest, RefusedConnectionsAreRetriedUpToTheLimit) {
    const LimitCase& limit = GetParam();
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    MosquittoBroker gone;  // started only to get a port nobody listens on any more
    gone.Start();
    gone.Stop();
    MqttConnectionInfo info = Connection(gone);
    info.messaging = limit.messaging;
    auto client = MakeClient(info);
    client->Start();
    const std::string refused = "MQTT connection refused by broker (check host/port). Error: ";
    for (int failure = 1; failure <= limit.failures; ++failure) {
        ASSERT_TRUE(Eventually([&] { return log.Count(refused) == static_cast<std::size_t>(failure); }))
            << failure << "\n" << log.Text();
        if (failure < limit.failures || limit.scheduledAfterLast) {
            WaitForScheduledReconnection(static_cast<std::size_t>(failure));
            clock->Advance(30s);
        }
    }
    const auto failures = static_cast<std::size_t>(limit.failures);
    if (limit.scheduledAfterLast) {
        // The clock's last move started the attempt the last failure scheduled; that one fails
        // too and schedules the next, so the count is read once it has grown by one.
        ASSERT_TRUE(Eventually([&] { return log.Count(refused) == failures + 1; })) << log.Text();
    } else {
        // Nothing is scheduled after the last failure: moving the clock starts no attempt.
        std::this_thread::sleep_for(200ms);
        clock->Advance(30s);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(log.Count(refused), failures);
    }
    EXPECT_EQ(log.Contains("Reconnecting MQTT [" + std::to_string(limit.failures) + "/8]"), limit.scheduledAfterLast);
    EXPECT_EQ(calls.closes, 0);
    EXPECT_FALSE(client->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(MqttClient, MqttReconnectLimitTest,
                         ::testing::Values(LimitCase{"NinthFailureSchedulesNothing", false, 9, false},
                                           LimitCase{"RemoteMessagingKeepsReconnecting", true, 11, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MqttClientTest, RefusedSessionNotifiesOnceAndTheClientCanBeReleasedFromTheNotification) {
    BrokerOptions options;
    options.allowAnonymous = false;
    options.accounts = {BrokerAccount{"server", "secret"}};
    MosquittoBroker broker(options);
    broker.Start();
    std::unique_ptr<MqttClient> client;
    std::atomic<bool> released{false};
    client = std::make_unique<MqttClient>(
        [](const auto&, const auto&, auto, auto) { return true; },
        [&] {
            ++calls.closes;
            client.reset();  // the owner's reaction, on the client's own thread
            released = true;
        },
        [](const auto&, auto) {}, Connection(broker));
    client->Start();
    ASSERT_TRUE(Eventually([&] { return released.load(); })) << log.Text();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.closes, 1);
    EXPECT_EQ(log.Count("Mqtt unable to connect not_authorized"), 1u);
}

TEST_F(MqttClientTest, ExceptionFromATaskCallbackIsLoggedAndTheNextTaskStillArrives) {
    MosquittoBroker broker;
    broker.Start();
    std::atomic<int> calls{0};
    MqttClient client(
        [&](const auto&, const auto&, auto, auto) {
            if (++calls == 1) throw std::runtime_error("module refused the task");
            return true;
        },
        [] {}, [](const auto&, auto) {}, Connection(broker));
    client.Start();
    WaitForSubscription(broker);
    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return calls == 2; })) << log.Text();
    EXPECT_TRUE(log.Contains("The MQTT PUBLISH handler failed: module refused the task"));
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(MqttClientTest, NewConnectionDataTakesEffectAtTheNextStart) {
    MosquittoBroker first;
    MosquittoBroker second;
    first.Start();
    second.Start();
    auto client = MakeClient(Connection(first));
    client->Start();
    WaitForSubscription(first);

    MqttConnectionInfo moved = Connection(second);
    EXPECT_TRUE(client->ConnectionInfoDiffers(moved));
    client->SetConnectionInfo(moved);
    EXPECT_FALSE(client->ConnectionInfoDiffers(moved));
    EXPECT_FALSE(client->IsRemoteMessaging());
    client->Start();
    WaitForSubscription(second);
    ASSERT_TRUE(first.WaitForLog(std::string("Client ") + kGuid + " disconnected")) << first.LogText();
    ASSERT_EQ(second.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return calls.ProductCount() == 1; }));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
