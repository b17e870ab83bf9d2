// The service-mode facade against a test communication node over HTTPS, a real mosquitto
// broker, the IoT hub stand-in and the WebSocket hub: the register answers choose the push
// channel and a pushed task reaches the service actions' callback. A user-mode facade in the
// same process talks to it over the session channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Client/AZUREIOT/MqttDeviceClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/tests/FakeDeviceClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientTestSupport.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/CommunicationSystem/IPC/tests/IpcInbox.h"
#include "CORE/CommunicationSystem/IPC/tests/ShortIpcTimes.h"
#include "CORE/CommunicationSystem/Service/tests/LocalServicesTestSupport.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/TestSupport/IotHubStandIn.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/Windows/Sessions/SessionTable.h"

namespace Orvena::CORE {
namespace {

using nlohmann::json;
using Orvena::Testing::BrokerSubscriber;
using Orvena::Testing::IotHubStandIn;
using Orvena::Testing::MosquittoBroker;
using Orvena::Testing::StandardTlsMaterial;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;
using Testing::Eventually;
using Testing::Listening;
using Testing::Nodes;
using Testing::ReadRemoteTaskData;

constexpr const char* kGuid = "7E1A3C55-0D4B-4F6A-9C21-5B8E2D7F1A90";
// The token the node gives the agent along with its GUID.
constexpr const char* kNodeToken = "node-token-facade";
const std::string kTopic = std::string("agents/") + kGuid + "/tasks";
const std::string kResponseTopic = std::string("agents/") + kGuid + "/responses";

json Answer(const json& body) {
    return {{"rules",
             {{{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", 200}, {"body", body.dump()}}}}};
}

json BrokerAnswer(const MosquittoBroker& broker, bool status = true) {
    return {{"status", status},
            {"guid", kGuid},
            {"token", kNodeToken},
            {"brokerIp", MosquittoBroker::kHost},
            {"brokerPort", broker.Port()},
            {"topic", kTopic},
            {"responseTopic", kResponseTopic},
            {"updateTaskMqtt", true}};
}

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

// An accepted answer that names no broker and sets the notification server.
json NotificationAnswer(bool enabled, const std::string& url) {
    return {{"status", true},
            {"guid", kGuid},
            {"token", kNodeToken},
            {"brokerIp", "null"},
            {"isEnableServerNotification", enabled},
            {"serverNotificationUrl", url}};
}

// The product task of the golden file under another request id.
std::string ProductTask(std::int32_t requestId) {
    json task = json::parse(ReadRemoteTaskData("product-task.json"));
    task["data"]["requestId"] = requestId;
    return task.dump();
}

std::size_t Count(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

struct Notified {
    Common::ActionParameters parameters;
    ProductCodes product;
    std::uint32_t action;
};

// The channel's times shortened: a facade's destruction waits for one read of the register queue.
IpcTimes ShortTimes() {
    IpcTimes times = Testing::ShortIpcTimes();
    // Both ends in one process: nothing to wait for before the queues are there.
    times.firstRegisterPause = std::chrono::milliseconds(200);
    return times;
}

class FacadeTest : public Testing::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        MakeFacade();
    }
    void TearDown() override {
        // Sleeps of clients still running pass at once, so that nothing waits for the clock.
        _clock->SetAutoAdvance(true);
        facade.reset();
        NodeTest::TearDown();
    }

    void MakeFacade() {
        facade.reset();
        facade = std::make_shared<CommunicationSystem>(_machine.Db(), Common::CodeModes::Service, _machine.identification,
                                                       ShortTimes());
        facade->RegisterCallback(CommunicationSystem::AgentRegisterCallback([this](RegisterVerdict verdict) {
            std::lock_guard lock(mutex);
            registrations.push_back(verdict == RegisterVerdict::Accepted);
        }));
        facade->RegisterCallback(CommunicationSystem::NewNotifyCallback(
            [this](const Common::ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType&,
                   ProductCodes product, std::uint32_t action) {
                std::lock_guard lock(mutex);
                notified.push_back({parameters, product, action});
                return true;
            }));
        auto settings = Nodes({_node->Url("/node")});
        // The local REST service, when started, takes a free port.
        settings.port = 0;
        facade->Set(settings);
    }

    std::size_t NotifiedCount() {
        std::lock_guard lock(mutex);
        return notified.size();
    }
    void WaitForSubscription(const MosquittoBroker& broker, std::size_t count = 1) {
        ASSERT_TRUE(broker.WaitForLog(std::string("Sending SUBACK to ") + kGuid, count)) << broker.LogText();
    }

    std::shared_ptr<CommunicationSystem> facade;
    std::mutex mutex;
    std::vector<bool> registrations;
    std::vector<Notified> notified;
};

TEST_F(FacadeTest, SecondAnswerSelectsMqttAndAPushedTaskIsDeliveredAndAcknowledged) {
    MosquittoBroker broker;
    broker.Start();
    _node->SetScript(Answer(BrokerAnswer(broker)));

    // The first accepted answer only reports the registration.
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_FALSE(facade->HasMqttClient());
    EXPECT_EQ(registrations, std::vector<bool>{true});

    EXPECT_TRUE(facade->RegisterAgent());
    ASSERT_TRUE(facade->HasMqttClient());
    WaitForSubscription(broker);
    ASSERT_TRUE(Eventually([&] { return facade->IsMqttConnected(); }));
    // A client built from a register answer is not the "messaging" channel.
    EXPECT_FALSE(facade->IsMessagingConnected());

    BrokerSubscriber acknowledgements(broker, kResponseTopic);
    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    EXPECT_EQ(acknowledgements.Wait(), ReadRemoteTaskData("product-task.ack.json"));
    ASSERT_EQ(NotifiedCount(), 1u);
    EXPECT_EQ(notified[0].product, ProductCodes::Okt);
    EXPECT_EQ(notified[0].action, 1500u);
    EXPECT_EQ(notified[0].parameters.GetValue<std::int32_t>("ParameterRequestId"), 4711);

    // A refusal blocks the client without destroying it: the next task is ignored.
    _node->SetScript(Answer(BrokerAnswer(broker, false)));
    EXPECT_FALSE(facade->RegisterAgent());
    EXPECT_EQ(registrations.back(), false);
    EXPECT_TRUE(facade->HasMqttClient());
    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] {
        return _machine.Log().find("It is not possible to process tasks beacuse the Agent is not registered") !=
               std::string::npos;
    }));
    EXPECT_EQ(NotifiedCount(), 1u);

    // The next accepted answer unblocks it; a connected client ignores another broker in it.
    auto moved = BrokerAnswer(broker);
    moved["brokerIp"] = "127.0.0.2";
    _node->SetScript(Answer(moved));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->IsMqttConnected());
    BrokerSubscriber second(broker, kResponseTopic);
    ASSERT_EQ(broker.Publish(kTopic, ReadRemoteTaskData("product-task.json")).exitStatus, 0);
    EXPECT_EQ(second.Wait(), ReadRemoteTaskData("product-task.ack.json"));
    EXPECT_EQ(NotifiedCount(), 2u);
}

TEST_F(FacadeTest, AnAnswerNamingNoBrokerCreatesNoClient) {
    MosquittoBroker broker;
    broker.Start();
    auto answer = BrokerAnswer(broker);
    // "null", an empty name and no name at all: nothing to connect to.
    for (const std::optional<std::string>& name : {std::optional<std::string>("null"), std::optional<std::string>(""),
                                                  std::optional<std::string>()}) {
        if (name) {
            answer["brokerIp"] = *name;
        } else {
            answer.erase("brokerIp");
        }
        _node->SetScript(Answer(answer));
        EXPECT_TRUE(facade->RegisterAgent());
        EXPECT_TRUE(facade->RegisterAgent());
        EXPECT_FALSE(facade->HasMqttClient()) << name.value_or("(none)");
    }
    EXPECT_EQ(_machine.Log().find("Creating MQTT client"), std::string::npos);

    // The next answer that names one connects.
    answer["brokerIp"] = MosquittoBroker::kHost;
    _node->SetScript(Answer(answer));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->HasMqttClient());
    WaitForSubscription(broker);
}

TEST_F(FacadeTest, MqttManagerWithAnotherBrokerMovesTheConnectedClient) {
    MosquittoBroker first;
    first.Start();
    MosquittoBroker second;
    second.Start();
    _node->SetScript(Answer(BrokerAnswer(first)));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->RegisterAgent());
    WaitForSubscription(first);

    facade->MqttManager(Connection(second));
    WaitForSubscription(second);
    EXPECT_TRUE(_machine.Logged("MQTT Connection info changed"));
}

// The client's close notification arrives on its own I/O thread: the facade releases that very
// client from a thread of its own.
TEST_F(FacadeTest, AClosedMqttConnectionReleasesItsClient) {
    MosquittoBroker broker;
    broker.Start();
    MqttConnectionInfo info = Connection(broker);
    // Connected, the client finds no topic to subscribe and reports itself closed.
    info.topic.clear();
    facade->MqttManager(info);
    ASSERT_TRUE(Eventually([&] { return !facade->HasMqttClient(); })) << _machine.Log();
    EXPECT_TRUE(_machine.Logged("Mqtt: Cannot find a valid client or topic"));
    EXPECT_TRUE(_machine.Logged("Closing Mqtt client"));

    // The channel stays absent until MqttManager makes it again.
    facade->MqttManager(Connection(broker));
    WaitForSubscription(broker);
    EXPECT_TRUE(facade->HasMqttClient());
}

TEST_F(FacadeTest, RegisterFromTwoThreadsLetsOnlyOneRun) {
    // The node holds its answer long enough for the second caller to find the registration running.
    _node->SetScript({{"rules",
                       {{{"method", "POST"},
                         {"path", "/node/CommunicationNodeV2/register"},
                         {"status", 200},
                         {"delayMs", 1500},
                         {"body", json{{"status", true}, {"guid", kGuid}, {"token", kNodeToken}}.dump()}}}}});
    std::atomic<int> refused{0};
    std::thread one([&] { refused += facade->RegisterAgent() ? 0 : 1; });
    std::thread two([&] { refused += facade->RegisterAgent() ? 0 : 1; });
    one.join();
    two.join();
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(_machine.Logged("Register agent in progress"));
}

TEST_F(FacadeTest, BrokerKilledWhileRegistrationsAndStopsRunElsewhere) {
    MosquittoBroker broker;
    broker.Start();
    _node->SetScript(Answer(BrokerAnswer(broker)));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->RegisterAgent());
    WaitForSubscription(broker);

    const MqttConnectionInfo info = Connection(broker);
    std::thread registering([&] {
        for (int round = 0; round < 3; ++round) facade->RegisterAgent();
    });
    std::thread managing([&] {
        for (int round = 0; round < 3; ++round) {
            facade->MqttManager(info);
            facade->StopMqttClient();
            facade->StopAzureIotClient();
            facade->DisconnectMessagingClients();
        }
    });
    broker.Stop();
    registering.join();
    managing.join();
    facade->MqttManager(info);
    EXPECT_TRUE(facade->HasMqttClient());
    EXPECT_FALSE(facade->IsMqttConnected());
}

TEST_F(FacadeTest, DownloadTypesWithOperationsOfTheirOwnGiveNothing) {
    facade->StartFileProvider();
    for (const int kind : {2, 3, 4}) {
        Common::DownloadFileRequestInfo request;
        request.kind = kind;
        EXPECT_EQ(facade->DownloadFile(request), nullptr) << kind;
    }
    EXPECT_TRUE(_machine.Logged("DownloadFile default switch"));
}

TEST_F(FacadeTest, DestructionReleasesEveryMemberInOrder) {
    facade.reset();
    const std::string log = _machine.Log();
    std::size_t at = 0;
    for (const char* member : {"_fileProvider", "_clientManager", "_IPCClient", "_mqttClient", "_serviceWeb",
                               "_azureIotHubClient"}) {
        at = log.find(std::string("about to release ") + member, at);
        EXPECT_NE(at, std::string::npos) << member;
    }
}

// The service process as the core sets it up: the local services prepared and the REST service
// started, and a WebSocket hub over TLS that the register answers may name.
class FacadeWebTest : public FacadeTest {
protected:
    void StartLocalServices() {
        facade->InitWebSocket(_core.actionSystem, _core.moduleValidator, _core.coreModule, _machine.identification);
        facade->StartRest(_core.actionSystem, _core.moduleValidator, _core.coreModule, _machine.identification);
    }
    std::string HubUrl() const { return "wss://127.0.0.1:" + std::to_string(_hub->Port()) + "/hub"; }
    // The hub sends each message once a client is connected.
    void HubSends(const json& messages) { _hub->SetScript({{"hub", {{"send", messages}}}}); }
    // Hub records of one kind ("open", "frame", "closed", ...).
    std::size_t HubRecords(const std::string& kind) {
        std::size_t count = 0;
        for (const auto& record : _hub->Records()) count += record.value("hub", "") == kind;
        return count;
    }
    // The answers the agent sent after its handshake, each decoded.
    std::vector<json> HubAnswers() {
        std::vector<json> answers;
        for (const auto& record : _hub->Records()) {
            if (record.value("hub", "") != "frame") continue;
            const auto message = json::parse(record["text"].get<std::string>());
            if (message.contains("protocol")) continue;
            answers.push_back(json::parse(Common::Base64Decode(message["arguments"][0]["data"].get<std::string>())));
        }
        return answers;
    }
    static json TaskInvocation(std::uint32_t actionCode) {
        const json task{{"data", {{"requestId", "4"}, {"productCode", "0"}, {"actionCode", std::to_string(actionCode)}, {"taskName", "t"}}}};
        return {{"type", 1}, {"target", "OnMessage"}, {"arguments", json::array({{{"request", task.dump()}, {"requestKind", 0}}})}};
    }

    Testing::CoreObjects _core;
    std::unique_ptr<TestServer> _hub = std::make_unique<TestServer>(
        TestServerOptions::Https(StandardTlsMaterial().server, {{"hub", {{"send", json::array()}}}}));
};

TEST_F(FacadeWebTest, AnswersEnablingNotificationsMoveTasksToTheHubUnlessMessagingIsConnected) {
    MosquittoBroker broker;
    broker.Start();
    StartLocalServices();
    const std::uint16_t restPort = facade->RestPort();
    ASSERT_TRUE(Listening(restPort)) << "the notification server is not enabled yet";
    _node->SetScript(Answer(NotificationAnswer(true, HubUrl())));
    EXPECT_TRUE(facade->RegisterAgent());

    // A connected client of the "messaging" enrollment carries the tasks: the hub stays unused.
    MqttConnectionInfo messaging = Connection(broker);
    messaging.messaging = true;
    facade->MqttManager(messaging);
    ASSERT_TRUE(Eventually([&] { return facade->IsMessagingConnected(); }));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(_machine.Logged("[WEBSOCKET] Messaging is connected (Azure IoT/MQTT), skipping WebSocket start/restart"));
    EXPECT_TRUE(Listening(restPort));
    EXPECT_EQ(HubRecords("open"), 0u);

    // Without it the next answer closes the REST port and connects to the hub.
    facade->StopMqttClient();
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_FALSE(Listening(restPort));
    ASSERT_TRUE(Eventually([&] { return HubRecords("open") == 1; })) << _machine.Log();
    const std::string upgrade = _hub->Records().front()["headerBlock"].get<std::string>();
    EXPECT_NE(upgrade.find(std::string("X-Agent-Guid: ") + kGuid), std::string::npos) << upgrade;
    EXPECT_NE(upgrade.find("X-Agent-HardwareHash: hw-hash-1"), std::string::npos) << upgrade;

    HubSends(json::array({{{"id", "task"}, {"message", TaskInvocation(Testing::kSampleRowsAction)}}}));
    ASSERT_TRUE(Eventually([&] { return HubAnswers().size() == 1; }));
    EXPECT_EQ(HubAnswers()[0]["status"], "2");
    EXPECT_EQ(_core.actionSystem->RunCount(), 1u);
    EXPECT_EQ(_core.actionSystem->LastRun().actionCode, Testing::kSampleRowsAction);

    // An answer disabling notifications stops the channel.
    _node->SetScript(Answer(NotificationAnswer(false, HubUrl())));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(_machine.Logged("Notification server disabled by registration response, stopping WebSocket"));
    EXPECT_TRUE(Eventually([&] { return HubRecords("closed") == 1; }));
}

TEST_F(FacadeWebTest, DestructionClosesTheRestPortAndTheHubConnection) {
    StartLocalServices();
    const std::uint16_t restPort = facade->RestPort();
    ASSERT_TRUE(Listening(restPort));
    facade.reset();
    EXPECT_FALSE(Listening(restPort));

    MakeFacade();
    StartLocalServices();
    _node->SetScript(Answer(NotificationAnswer(true, HubUrl())));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->RegisterAgent());
    ASSERT_TRUE(Eventually([&] { return HubRecords("open") == 1; })) << _machine.Log();
    facade.reset();
    EXPECT_TRUE(Eventually([&] { return HubRecords("closed") == 1; }));
    EXPECT_TRUE(_machine.Logged("about to release _azureIotHubClient"));
}

// A user process's facade and the service's facade in one process: the test process is recorded
// in a session of its own, so the service accepts it as the session's agent process.
TEST_F(FacadeTest, AUserProcessFacadeAndTheServiceFacadeTalkOverTheSessionChannel) {
    Platform::Sessions::PutTableSession({4, static_cast<std::uint32_t>(::geteuid()), "tester", ""});
    Platform::Sessions::RecordProcessSession(::getpid(), 4);
    Testing::Inbox service;
    facade->RegisterCallback(CommunicationSystem::IPCCallback(service.Callback()));
    Testing::Inbox user;
    CommunicationSystem userFacade({}, Common::CodeModes::User, {}, ShortTimes());
    userFacade.RegisterCallback(CommunicationSystem::IPCCallback(user.Callback()));
    ASSERT_TRUE(service.WaitForKeepAlive()) << _machine.Log();

    // With the short times of the test, a loaded machine can have the user's side open its queues
    // again between its keep-alive and this send: the send is tried until the channel takes it.
    Common::IPCMessage answer(30, 32018, "QuestionResponse", "1");
    ASSERT_TRUE(Eventually([&] { return userFacade.IPCSendMessage(answer, ~std::uint64_t{0}); }));
    EXPECT_TRUE(service.WaitFor(answer));

    Common::IPCMessage request(30, 32016, "question", "{}");
    ASSERT_TRUE(Eventually([&] { return facade->IPCSendMessage(request, 4); }));
    EXPECT_TRUE(user.WaitFor(request));
    const auto users = facade->GetUsersList();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.at(4).userName, "tester");
    EXPECT_THROW(userFacade.GetUsersList(), std::logic_error);
}

// Against the IoT hub stand-in: a refused answer blocks the hub client without releasing it,
// and the next accepted answer lets tasks through again.
TEST_F(FacadeTest, ARefusedAnswerBlocksTheHubClientUntilTheNextAcceptedOne) {
    const json accepted{{"status", true}, {"guid", kGuid}, {"token", kNodeToken}, {"brokerIp", "null"}};
    _node->SetScript(Answer(accepted));
    EXPECT_TRUE(facade->RegisterAgent());

    // The stand-in admits only the token made now: time stands still until the client has
    // made its first connection, then runs in small steps.
    _clock->SetAutoAdvance(false);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(_clock->Now().time_since_epoch());
    const std::string key = "dGhlIGRldmljZSdzIHNoYXJlZCBhY2Nlc3Mga2V5IQ==";
    IotHubStandIn hub({"orvena-hub.azure-devices.example", "agent-7e1a", key,
                       (now + IotHubMqttSettings::kTokenLifetime).count()},
                      Orvena::Testing::StandardBrokerTls());
    hub.Start();
    facade->SetIotHubDeviceClientFactory(MqttDeviceClient::Factory(MqttDeviceClient::Endpoint{"127.0.0.1", hub.Port()}));
    facade->CreateAzureIotClient(json{{"connectionString", hub.ConnectionString()}}.dump());
    ASSERT_TRUE(hub.Broker().WaitForLog("New connection from 127.0.0.1")) << hub.Broker().LogText();
    Testing::ClockTicker ticker(*_clock);
    ASSERT_TRUE(hub.Broker().WaitForLog("agent-7e1a 1 devices/agent-7e1a/messages/devicebound/#")) << hub.Broker().LogText();
    ASSERT_TRUE(Eventually([&] { return facade->IsMessagingConnected(); })) << _machine.Log();

    _node->SetScript(Answer({{"status", false}}));
    EXPECT_FALSE(facade->RegisterAgent());
    EXPECT_EQ(registrations.back(), false);
    EXPECT_TRUE(facade->HasAzureIotClient());
    ASSERT_EQ(hub.SendToDevice(ProductTask(1111)).exitStatus, 0);
    // The client takes the message (the acknowledgement) and drops it.
    ASSERT_TRUE(hub.Broker().WaitForLog("Received PUBACK from agent-7e1a")) << hub.Broker().LogText();

    _node->SetScript(Answer(accepted));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->IsMessagingConnected());
    ASSERT_EQ(hub.SendToDevice(ProductTask(2222)).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return NotifiedCount() == 1; })) << _machine.Log();
    EXPECT_EQ(notified[0].parameters.GetValue<std::int32_t>("ParameterRequestId"), 2222);
    EXPECT_EQ(notified[0].action, 1500u);
    EXPECT_EQ(_machine.Log().find(key), std::string::npos);
    EXPECT_EQ(_machine.Log().find(hub.DeviceToken()), std::string::npos);
    facade.reset();
}

// IoT hub clients reach a scripted device client; each one made is kept for the test.
class FacadeIotTest : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        facade->SetIotHubDeviceClientFactory([this](const std::string&) {
            auto device = std::make_unique<Testing::FakeDeviceClient>(journal);
            std::lock_guard lock(mutex);
            devices.push_back(device.get());
            return device;
        });
    }
    std::size_t DeviceCount() {
        std::lock_guard lock(mutex);
        return devices.size();
    }

    const std::string kHubText = json{{"connectionString", "HostName=hub.example;DeviceId=d1;SharedAccessKey=a2V5"}}.dump();
    std::shared_ptr<Testing::DeviceJournal> journal = std::make_shared<Testing::DeviceJournal>();
    std::vector<Testing::FakeDeviceClient*> devices;
};

TEST_F(FacadeIotTest, TheSameConnectionTextMakesOneClientAndAMissingStringNone) {
    facade->CreateAzureIotClient(kHubText);
    facade->CreateAzureIotClient(kHubText);
    EXPECT_EQ(DeviceCount(), 1u);
    EXPECT_TRUE(facade->HasAzureIotClient());

    facade->CreateAzureIotClient(json{{"other", 1}}.dump());
    EXPECT_TRUE(_machine.Logged("Connection string does not exist "));
    EXPECT_EQ(DeviceCount(), 1u);
    EXPECT_TRUE(facade->HasAzureIotClient());
}

// The settings come from the enrollment service: past what settings hold (long or wide; a deep
// text is wide as well), they are refused before they are parsed, and no client is made of them.
TEST_F(FacadeIotTest, ConnectionSettingsPastTheirBoundAreRefusedBeforeTheyAreParsed) {
    const std::string connection = "HostName=hub.example;DeviceId=d1;SharedAccessKey=a2V5";
    struct Case {
        const char* name;
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"100 KB", json{{"connectionString", connection}, {"note", std::string(100'000, 'n')}}.dump(),
         "refused: a messaging channel's settings is at most 65536 bytes"},
        {"200 values", R"({"connectionString":")" + connection + R"(","wide":[0)" + [] {
             std::string values;
             for (int i = 1; i < 200; ++i) values += ",0";
             return values;
         }() + "]}",
         "refused: a messaging channel's settings holds at most 64 values"},
        {"a string that is no text", json{{"connectionString", 5}}.dump(), "Connection string does not exist"},
    };
    for (const auto& c : cases) {
        facade->CreateAzureIotClient(c.text);
        EXPECT_TRUE(_machine.Logged(c.logged)) << c.name << "\n" << _machine.Log();
        EXPECT_EQ(DeviceCount(), 0u) << c.name;
        EXPECT_FALSE(facade->HasAzureIotClient()) << c.name;
    }
    EXPECT_EQ(_machine.Log().find("nnnnnnnnnn"), std::string::npos) << "no settings are quoted";
    // Settings within the bound still make their client.
    facade->CreateAzureIotClient(kHubText);
    EXPECT_EQ(DeviceCount(), 1u);
}

TEST_F(FacadeIotTest, WithAHubClientAnAnswerReleasesMqttAndRetryExhaustionRebuildsIt) {
    MosquittoBroker broker;
    broker.Start();
    _node->SetScript(Answer(BrokerAnswer(broker)));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->RegisterAgent());
    ASSERT_TRUE(facade->HasMqttClient());

    facade->CreateAzureIotClient(kHubText);
    ASSERT_EQ(DeviceCount(), 1u);
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_FALSE(facade->HasMqttClient());
    EXPECT_TRUE(facade->HasAzureIotClient());
    EXPECT_EQ(DeviceCount(), 1u);

    // The client gives up reconnecting: the next accepted answer rebuilds it from the kept text.
    {
        std::lock_guard lock(mutex);
        devices[0]->Queue(std::pair{IotHubConnectionStatus::Unauthenticated, IotHubConnectionStatusReason::RetryExpired});
    }
    ASSERT_TRUE(Eventually([&] {
        return _machine.Logged("IoT Hub retry exhausted, triggering immediate re-registration");
    })) << _machine.Log();
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_EQ(DeviceCount(), 2u);
    EXPECT_TRUE(facade->HasAzureIotClient());
    EXPECT_FALSE(facade->HasMqttClient());
}

TEST_F(FacadeIotTest, AConserverNodeReleasesTheMessagingClientsButNotOneFromAnAnswer) {
    MosquittoBroker broker;
    broker.Start();
    const auto Register = [](const std::string& base) { return base + "/CommunicationNodeV2/register"; };
    json script = Answer(BrokerAnswer(broker));
    script["rules"][0]["path"] = Register("/CONSERVER");
    _node->SetScript(script);
    facade->Set(Nodes({_node->Url("/CONSERVER")}));

    // A client made from a register answer stays.
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->RegisterAgent());
    WaitForSubscription(broker);
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->HasMqttClient());
    EXPECT_EQ(Count(broker.LogText(), "New client connected"), 1u) << broker.LogText();

    // The hub client and an MQTT client of the "messaging" enrollment go.
    MqttConnectionInfo messaging = Connection(broker);
    messaging.messaging = true;
    facade->MqttManager(messaging);
    facade->CreateAzureIotClient(kHubText);
    ASSERT_TRUE(facade->HasAzureIotClient());
    auto none = BrokerAnswer(broker);
    none["brokerIp"] = "null";
    script["rules"][0]["body"] = none.dump();
    _node->SetScript(script);
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_FALSE(facade->HasAzureIotClient());
    EXPECT_FALSE(facade->HasMqttClient());
}

TEST(FacadeUserModeTest, ServerOperationsRefuse) {
    Orvena::Testing::ScopedPlatformRoot root;
    CommunicationSystem facade({}, Common::CodeModes::User, {}, ShortTimes());
    const auto refuses = [](auto operation) {
        try {
            operation();
            return false;
        } catch (const std::logic_error& error) {
            return std::string(error.what()) == "error user-mode cannot perform this operation";
        }
    };
    EXPECT_TRUE(refuses([&] { facade.RegisterAgent(); }));
    EXPECT_TRUE(refuses([&] { facade.SendProcessMessagesInQueue(); }));
    EXPECT_TRUE(refuses([&] { facade.SendFilesInOutFolder(); }));
    EXPECT_TRUE(refuses([&] { facade.StartFileProvider(); }));
    EXPECT_TRUE(refuses([&] { facade.DownloadFile({}); }));
    EXPECT_TRUE(refuses([&] { facade.DownloadPolicy(1); }));
    EXPECT_TRUE(refuses([&] { facade.DownloadConfigurationString(1); }));
    EXPECT_TRUE(refuses([&] { facade.DownloadGatewaysString(1); }));
    EXPECT_TRUE(refuses([&] { facade.SetFileExtensionListToUpload({}); }));
    EXPECT_TRUE(refuses([&] { facade.GetRemoteFileInformation({}); }));
    EXPECT_TRUE(refuses([&] { facade.GetAgentInstallerInfo({}, false); }));
    EXPECT_TRUE(refuses([&] { facade.GetRemoteFileInformationStatus(Common::FileVersionInformationRequest{}); }));
    EXPECT_TRUE(refuses([&] { facade.SendAsyncProcessMessage({}); }));
    Common::ProcessMessageResponse response;
    EXPECT_TRUE(refuses([&] { facade.SendProcessMessage({}, response); }));
    EXPECT_FALSE(facade.IsMessagingConnected());
    int deprovisioned = 0;
    facade.RegisterDeprovisionNotification([&] { ++deprovisioned; });
    EXPECT_EQ(deprovisioned, 0);
}

}  // namespace
}  // namespace Orvena::CORE
