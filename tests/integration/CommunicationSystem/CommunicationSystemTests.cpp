// The service-mode facade against a test communication node over HTTPS and a real mosquitto
// broker: the register answers choose the push channel and a pushed task reaches the service
// actions' callback.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/tests/FakeDeviceClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientTestSupport.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "Platform/TestSupport/MosquittoBroker.h"

namespace Orvena::CORE {
namespace {

using nlohmann::json;
using Orvena::Testing::BrokerSubscriber;
using Orvena::Testing::MosquittoBroker;
using Testing::Eventually;
using Testing::Nodes;
using Testing::ReadRemoteTaskData;

constexpr const char* kGuid = "7E1A3C55-0D4B-4F6A-9C21-5B8E2D7F1A90";
const std::string kTopic = std::string("agents/") + kGuid + "/tasks";
const std::string kResponseTopic = std::string("agents/") + kGuid + "/responses";

json Answer(const json& body) {
    return {{"rules",
             {{{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", 200}, {"body", body.dump()}}}}};
}

json BrokerAnswer(const MosquittoBroker& broker, bool status = true) {
    return {{"status", status},
            {"guid", kGuid},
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

class FacadeTest : public Testing::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        facade = std::make_shared<CommunicationSystem>(_machine.Db(), Common::CodeModes::Service, _machine.identification);
        facade->RegisterCallback(CommunicationSystem::AgentRegisterCallback([this](bool registered) {
            std::lock_guard lock(mutex);
            registrations.push_back(registered);
        }));
        facade->RegisterCallback(CommunicationSystem::NewNotifyCallback(
            [this](const Common::ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType&,
                   ProductCodes product, std::uint32_t action) {
                std::lock_guard lock(mutex);
                notified.push_back({parameters, product, action});
            }));
        facade->Set(Nodes({_node->Url("/node")}));
    }
    void TearDown() override {
        facade.reset();
        NodeTest::TearDown();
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

TEST_F(FacadeTest, BrokerNullCreatesNothingWhileAnEmptyBrokerReachesTheManager) {
    MosquittoBroker broker;
    broker.Start();
    auto answer = BrokerAnswer(broker);
    answer["brokerIp"] = "null";
    _node->SetScript(Answer(answer));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_FALSE(facade->HasMqttClient());

    answer["brokerIp"] = "";
    _node->SetScript(Answer(answer));
    EXPECT_TRUE(facade->RegisterAgent());
    EXPECT_TRUE(facade->HasMqttClient());
    EXPECT_TRUE(_machine.Logged("Creating MQTT client"));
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

TEST_F(FacadeTest, RegisterFromTwoThreadsLetsOnlyOneRun) {
    // The node holds its answer long enough for the second caller to find the registration running.
    _node->SetScript({{"rules",
                       {{{"method", "POST"},
                         {"path", "/node/CommunicationNodeV2/register"},
                         {"status", 200},
                         {"delayMs", 1500},
                         {"body", json{{"status", true}}.dump()}}}}});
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
    CommunicationSystem facade({}, Common::CodeModes::User, {});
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
