// The service's link-upkeep and agent-update actions on the agent's real database, action
// system and communication system, against a test communication node over HTTPS, a real broker
// and a WebSocket hub, on a driven clock: the push-channel enrollment and its fallback, the move
// to a live conserver node, the WebSocket channel around programmed tasks, and the self-update
// with its retries.
#include <gtest/gtest.h>


#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/ActionSystem/DataAccess/DataSource.h"
#include "CORE/Actions/Service/ServiceActions.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/UpdateManager.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/tests/FakeDeviceClient.h"
#include "CORE/CommunicationSystem/Client/OutputQueue.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "CORE/ModuleSystem/Private/ModuleManager.h"
#include "Platform/AgentCommon/CommunicationLoader.h"
#include "Platform/AgentCommon/EnrollmentManager.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Base/Common/GlobalConstants.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::CORE::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Common::ActionParameters;
using nlohmann::json;
using Orvena::Testing::Eventually;
using Orvena::Testing::MosquittoBroker;
using Orvena::Testing::ReadFile;
using Orvena::Testing::StandardTlsMaterial;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

// SetUp gives this GUID to the machine's identification and the register answers return the same
// one, so a registration in a test names the agent the fixture already has.
constexpr const char* kGuid = "5B0F7A2E-8C1D-4E3F-9A6B-2D4C8E1F3A57";
// The token the node gives the agent along with its GUID.
constexpr const char* kNodeToken = "node-token-link";
// These paths start with /node because SetUp configures _node->Url("/node") as the server address.
// The rules and the request counts are matched against the full target, prefix included.
const std::string kEnrollmentPath = "/node/api/device/enrollment";
const std::string kRegisterPath = "/node/CommunicationNodeV2/register";
const std::string kMessagePath = "/node/CommunicationNodeV2/processMessage";
const std::string kOtbModule = "Orvena.Agent.RecordingOtbLibrary.so";
// Kept apart from the connection string so that TearDown can search the log for the key alone,
// however the rest of the string was masked.
const std::string kHubKey = "c2VjcmV0LWh1Yi1rZXktb2YtdGhlLWZpeHR1cmU=";
const std::string kHubConnection = "HostName=hub.example;DeviceId=agent-7e1a;SharedAccessKey=" + kHubKey;

// The body is sent as given, so a JSON answer has to be dumped to text by the caller first.
json Rule(const std::string& method, const std::string& path, int status, const std::string& body) {
    return {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
}
json EnrollmentAnswer(int status, const std::string& body) { return Rule("POST", kEnrollmentPath, status, body); }
// The settings are a string that itself holds JSON, so callers dump twice: mqtt.dump() goes in as
// the settings, then the whole answer is dumped again as the body.
json Messaging(int kind, const std::string& settings) { return json{{"type", kind}, {"settings", settings}}; }

// A loopback URL on which nobody listens.
std::string ClosedUrl(const std::string& path) {
    // The port is taken free and no server is started on it, so a connection fails instead of
    // getting an answer with an error status. The two are treated differently by the code under
    // test.
    return "https://127.0.0.1:" + std::to_string(Orvena::Testing::FreeLoopbackPort()) + path;
}

// An updater that answers from a script and counts its runs by source.
struct UpdateScript {
    // Guards the three containers below: updates may run on several threads at once while the test
    // thread fills the script or reads the counts.
    std::mutex mutex;
    std::deque<std::int32_t> results;
    std::vector<std::string> runs;
    std::vector<std::pair<std::int32_t, std::string>> builds;  // profile id, node URL

    // The run is recorded before the script is looked at, so a run with no result left still
    // counts. With results {NoRemoteVersion}, the first call returns NoRemoteVersion and the
    // second falls through to UpToDate.
    std::int32_t Next(const char* source) {
        std::lock_guard guard(mutex);
        runs.push_back(source);
        if (results.empty()) return UpdateManager::UpToDate;
        const std::int32_t result = results.front();
        results.pop_front();
        return result;
    }
};
// The factory builds a new updater for an update, so the results and counts live in the shared
// script and carry on from one updater to the next.
class ScriptedUpdater : public ServiceLinks::AgentUpdater {
public:
    explicit ScriptedUpdater(std::shared_ptr<UpdateScript> script) : _script(std::move(script)) {}
    std::int32_t UpdateAgentByOZE() override { return _script->Next("OZE"); }
    std::int32_t UpdateAgentByOVL() override { return _script->Next("OVL"); }

private:
    std::shared_ptr<UpdateScript> _script;
};

// Wires real parts together: ServiceActions works on the core table, and its handlers are reached
// by code, either through Run on the test thread or through the action system when a stored
// schedule falls due. The nodes, the hub and the updater at the edges are test doubles that record
// what they were asked.
class LinkUpkeepTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        _machine.identification->guid = kGuid;
        Common::AgentConfigurationInfo start;
        start.communications.port = 5000;
        start.communications.serverAddresses = {_node->Url("/node")};
        // Stored before the manager and the communication system are built, because the
        // communications handed to the facade further down are read back from this database.
        _machine.Store(start, _machine.Digest(_machine.ConfigFile()));
        manager = std::make_shared<ConfigurationManager>(_machine.Db());
        facade = std::make_shared<CommunicationSystem>(_machine.Db(), Common::CodeModes::Service, _machine.identification);
        facade->RegisterCallback(CommunicationSystem::AgentRegisterCallback([](RegisterVerdict) {}));
        // Stands in for the real hub device client. The connection strings are collected under the
        // mutex the tests also take, so a test can compare exactly what the facade asked for.
        facade->SetIotHubDeviceClientFactory([this](const std::string& connection) {
            std::lock_guard guard(mutex);
            hubConnections.push_back(connection);
            return std::make_unique<FakeDeviceClient>(journal);
        });
        facade->Set(manager->GetAgentConfiguration().communications);

        // The dependencies, the core module and the action system refer to one another, so this
        // object is made first with empty module and action system pointers. Both are filled in
        // below, before the service is built from it.
        dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), _machine.Db(), facade,
            std::weak_ptr<Common::IModule>(), _machine.identification, Common::CodeModes::Service);
        core = std::make_shared<TableModule>(dependencies);
        dependencies->coreModule = core;
        actionSystem = std::make_shared<ActionSystem>(_machine.Db(), stopFlag);
        // Resolves a schedule's code through the same core table that Run uses, so a retry run by
        // the action system reaches the same handler as a direct call.
        actionSystem->LoadSchedulesInScheduler([this](std::uint32_t code, ActionParameters& parameters) {
            return core->GetAction(code, parameters).function;
        });
        dependencies->actionSystem = actionSystem;
        service = std::make_unique<ServiceActions>(
            dependencies, facade, core->actions,
            [this](std::uint32_t code, const ActionParameters& parameters) { return core->GetAction(code, parameters); },
            manager);
        // The scripted updater is the default for every test here, so no test reaches the real
        // update by accident. A test that needs another one sets its own factory later.
        service->SetAgentUpdaterFactory(ScriptedFactory());
    }
    ServiceLinks::AgentUpdaterFactory ScriptedFactory() {
        // Captures the script by shared pointer and not the fixture, so the factory and its
        // updaters keep the script alive themselves. The profile id and URL are noted at build
        // time, before any update runs.
        return [script = update](std::weak_ptr<Common::ICommunicationSystem>, std::int32_t profileId,
                                 const std::string& url) -> std::unique_ptr<ServiceLinks::AgentUpdater> {
            {
                std::lock_guard guard(script->mutex);
                script->builds.emplace_back(profileId, url);
            }
            return std::make_unique<ScriptedUpdater>(script);
        };
    }
    // The action system stops first, since its scheduled work calls handlers of the service that
    // is released next. The search for the key comes after the service and the facade are let go,
    // so lines they log on the way out are covered too.
    void TearDown() override {
        actionSystem->Stop();
        service.reset();
        facade.reset();
        EXPECT_EQ(_machine.Log().find(kHubKey), std::string::npos) << "the hub's key reached the log";
        NodeTest::TearDown();
    }

    // The OTB module (product 30) loaded and configured, recording what it runs.
    void LoadOtbModule() {
        // Call this before StartHub. StartHub makes a validator without configured modules if none
        // exists yet and passes it to InitWebSocket, so a module loaded afterwards would be
        // unknown to the hub's tasks.
        fs::copy_file(fs::path(ORV_RECORDING_MODULES_DIR) / kOtbModule,
                      fs::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / kOtbModule,
                      fs::copy_options::overwrite_existing);
        Orvena::Outside::WriteFakeConfiguration(Platform::Root(), kOtbModule, {{"codes", {30061, 30062}}});
        validator = std::make_shared<ModuleValidator>(std::make_unique<ModuleManager>(dependencies));
        validator->SetConfiguredModules({30});
        service->SetModuleValidator(validator);
    }
    // Reads the calls the module wrote down, in order, and skips entries without a code. The list
    // grows over the whole test, so a test with several runs has to compare against an earlier
    // size.
    std::vector<std::uint32_t> OtbRuns() {
        std::vector<std::uint32_t> codes;
        for (const auto& call : Orvena::Outside::ReadFakeCalls(Platform::Root(), kOtbModule))
            if (call.contains("code")) codes.push_back(call["code"].get<std::uint32_t>());
        return codes;
    }

    // The local services prepared and a WebSocket hub named by a first registration.
    void StartHub(std::vector<json> rules = {}) {
        // The hub is started before the register rule is written, because the rule's URL needs the
        // port the hub was given.
        hub = std::make_unique<TestServer>(TestServerOptions::Https(StandardTlsMaterial().server, {{"hub", {{"send", json::array()}}}}));
        // The hub's tasks need a validator, with or without the OTB module.
        if (!validator) validator = std::make_shared<ModuleValidator>(std::make_unique<ModuleManager>(dependencies));
        facade->InitWebSocket(actionSystem, validator, core, _machine.identification);
        // The register rule joins the caller's rules in one Serve call, so the answers a test
        // passes in are in place along with the registration. InitWebSocket has already run by
        // then, so the local services exist when the answer names the hub.
        rules.push_back(Rule("POST", kRegisterPath, 200,
                             json{{"status", true},
                                  {"guid", kGuid},
                                  {"token", kNodeToken},
                                  {"brokerIp", "null"},
                                  {"isEnableServerNotification", true},
                                  {"serverNotificationUrl", "wss://127.0.0.1:" + std::to_string(hub->Port()) + "/hub"}}
                                 .dump()));
        Serve(rules);
        ASSERT_TRUE(facade->RegisterAgent());
    }
    // Counts the hub's events of one kind, such as "open" or "closed". Records without a "hub"
    // entry read as an empty kind and are left out.
    std::size_t HubRecords(const std::string& kind) {
        std::size_t count = 0;
        for (const auto& record : hub->Records()) count += record.value("hub", "") == kind;
        return count;
    }

    // Matches the start of the target, so "/conserver-b" also counts a request for
    // "/conserver-b/CommunicationNodeV2/Test".
    std::size_t Requests(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& record : _node->Records()) count += record.value("target", "").rfind(prefix, 0) == 0;
        return count;
    }
    // Stored one-shot schedules of a code, as their next execution in seconds.
    std::vector<std::int64_t> OneShots(std::int64_t code) {
        // In a schedule row, column 1 is the code, column 3 the next execution and column 5 is 0
        // for a one-shot. A failed read gives an empty list, not a crash.
        std::vector<std::int64_t> next;
        const auto rows = _machine.Db()->Get(DataSource::kSchedulesTable, nullptr, nullptr, 0);
        for (const auto& row : rows ? rows->rows : decltype(rows->rows){}) {
            if (std::get<std::int64_t>(row[1]) == code && std::get<std::int64_t>(row[5]) == 0)
                next.push_back(std::get<std::int64_t>(row[3]));
        }
        return next;
    }
    // The statuses of task `task` the node received, in order.
    std::vector<json> StatusesOf(std::uint32_t task) const {
        // A status is wrapped twice: the recorded body is Base64 of a JSON message, whose "value"
        // is a string holding the status as JSON again. Text that does not parse at either level
        // is skipped without an exception. A status without a requestId reads as 0, so tests use
        // task ids above 0.
        std::vector<json> statuses;
        for (const auto& record : _node->Records()) {
            if (record.value("target", "") != kMessagePath) continue;
            const json message = json::parse(Common::Base64Decode(record.value("bodyBase64", "")), nullptr, false);
            if (!message.is_object()) continue;
            const json status = json::parse(message.value("value", ""), nullptr, false);
            if (status.is_object() && status.value("requestId", 0u) == task) statuses.push_back(status);
        }
        return statuses;
    }
    static ActionParameters Task(std::uint32_t task) {
        ActionParameters parameters;
        parameters.SetValue(Common::ParameterRequestId, task);
        parameters.SetValue(Common::ParameterProductCode, std::int32_t{0});
        return parameters;
    }
    // Runs a handler of the core table on this thread, as a worker would.
    void Run(std::uint32_t code, ActionParameters parameters = {}) {
        // The parameters are a copy, so counters a handler writes are not seen by the caller.
        // Tests that follow such counters from run to run call the service directly with one
        // object. A failed ASSERT leaves this helper but not the test.
        const auto action = core->GetAction(code, parameters);
        ASSERT_TRUE(action.function) << code;
        EXPECT_EQ(action.function(), Common::ActionResponse());
    }
    // Goes straight to the facade: the configuration stored in the database by SetUp stays as it
    // was.
    void SetNodes(std::deque<std::string> nodes, std::string current) {
        facade->Set(Nodes(std::move(nodes), std::move(current)));
    }

    std::shared_ptr<ConfigurationManager> manager;
    std::shared_ptr<CommunicationSystem> facade;
    std::shared_ptr<Common::ModuleDependencies> dependencies;
    std::shared_ptr<TableModule> core;
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ActionSystem> actionSystem;
    // Stays null until LoadOtbModule or StartHub sets it. The test without the OTB module relies
    // on that.
    std::shared_ptr<ModuleValidator> validator;
    std::unique_ptr<ServiceActions> service;
    std::shared_ptr<UpdateScript> update = std::make_shared<UpdateScript>();
    std::unique_ptr<TestServer> hub;
    // Guards hubConnections. The update script has a mutex of its own.
    std::mutex mutex;
    std::vector<std::string> hubConnections;
    std::shared_ptr<DeviceJournal> journal = std::make_shared<DeviceJournal>();
};

// ---- the enrollment request ----

TEST_F(LinkUpkeepTest, TheEnrollmentRequestIsTheGoldenOneAndAnswersComeBackAsTheyWere) {
    Serve({EnrollmentAnswer(200, R"({"type":1,"settings":"x"})")});
    const auto answer = Common::EnrollmentManager::Enroll(_node->Url("/node"), kGuid, "OVL");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"type":1,"settings":"x"})");
    EXPECT_FALSE(Common::EnrollmentManager::CheckIfMessagingIsNotConfigured(*answer));
    const auto records = _node->Records();
    ASSERT_EQ(records.size(), 1u);
    // The golden file fixes method, target and body. The body is compared as parsed JSON, so the
    // order of keys and the spacing may change without failing the test.
    const json golden = json::parse(ReadFile(fs::path(ORV_LINK_TEST_DATA) / "EnrollmentRequest.json"));
    EXPECT_EQ(records[0]["method"], golden["method"]);
    EXPECT_EQ(records[0]["target"], golden["target"]);
    EXPECT_EQ(json::parse(Common::Base64Decode(records[0].value("bodyBase64", ""))), golden["body"]);
    EXPECT_NE(records[0]["headerBlock"].get<std::string>().find("Content-Type: application/json"), std::string::npos);

    // A 404 is still an answer: Enroll returns a value and the check reads it as "messaging not
    // configured". Where no connection can be made, Enroll returns nothing, which the last line
    // tests.
    Serve({EnrollmentAnswer(404, "")});
    const auto missing = Common::EnrollmentManager::Enroll(_node->Url("/node"), kGuid, "OVL");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(Common::EnrollmentManager::CheckIfMessagingIsNotConfigured(*missing));
    EXPECT_FALSE(Common::EnrollmentManager::Enroll(ClosedUrl("/node"), kGuid, "OVL"));
}

// ---- 521: push-channel enrollment ----

TEST_F(LinkUpkeepTest, AConserverNodeIsNeverAskedAndFallsBackToTheHub) {
    LoadOtbModule();
    StartHub();
    // Switched after StartHub, whose registration goes to the /node address. The conserver URL
    // lies on the same recording server, so a request sent there would be counted, and zero means
    // it was not asked.
    SetNodes({_node->Url("/node/ConServer")}, "");
    Run(ServiceLinks::kCheckRemoteMessaging);
    EXPECT_EQ(Requests("/node/ConServer"), 0u);
    EXPECT_EQ(Logged("[WEBSOCKET] Enrollment API not available on conserver, falling back to WebSocket"), 1u);
    EXPECT_TRUE(Eventually([&] { return HubRecords("open") >= 1; })) << _machine.Log();
    EXPECT_TRUE(Eventually([&] { return OtbRuns() == std::vector<std::uint32_t>{30061}; }));
    // Falling back from a conserver is a finished outcome, not a failed check, so no retry is
    // stored.
    EXPECT_TRUE(OneShots(ServiceLinks::kCheckRemoteMessaging).empty());
}

TEST_F(LinkUpkeepTest, MqttSettingsConnectToTheBrokerAndReleaseTheOtherChannels) {
    LoadOtbModule();
    MosquittoBroker broker;
    broker.Start();
    // In the node's settings the port is a number, while MqttConnectionInfo takes it as text.
    const json mqtt{{"broker", MosquittoBroker::kHost}, {"port", broker.Port()}, {"topic", "agents/t"}, {"messaging", true}};
    StartHub({EnrollmentAnswer(200, Messaging(1, mqtt.dump()).dump())});
    // The hub client and the WebSocket are both up before the check runs. Without that, finding
    // them gone afterwards would prove nothing about their release.
    facade->CreateAzureIotClient(json{{"connectionString", kHubConnection}}.dump());
    ASSERT_TRUE(facade->HasAzureIotClient());
    facade->StartWebSocket(_machine.identification);
    ASSERT_TRUE(Eventually([&] { return HubRecords("open") == 1; })) << _machine.Log();

    Run(ServiceLinks::kCheckRemoteMessaging);
    EXPECT_EQ(Requests(kEnrollmentPath), 1u);
    EXPECT_EQ(Logged("Mqtt Information found"), 1u);
    // The broker connection, the closing of the hub and the OTB run are waited for, since they may
    // finish after the handler has returned.
    EXPECT_TRUE(Eventually([&] { return facade->IsMqttConnected(); })) << _machine.Log();
    EXPECT_FALSE(facade->HasAzureIotClient());
    EXPECT_TRUE(Eventually([&] { return HubRecords("closed") == 1; }));
    EXPECT_TRUE(Eventually([&] { return OtbRuns() == std::vector<std::uint32_t>{30061}; }));
    EXPECT_TRUE(OneShots(ServiceLinks::kCheckRemoteMessaging).empty());
}

TEST_F(LinkUpkeepTest, IotHubSettingsBuildAHubClientAndTheKeyNeverReachesTheLog) {
    LoadOtbModule();
    MosquittoBroker broker;
    broker.Start();
    MqttConnectionInfo mqtt;
    mqtt.broker = MosquittoBroker::kHost;
    mqtt.port = std::to_string(broker.Port());
    mqtt.topic = "agents/t";
    // An MQTT client is put in place first, so the test can see that hub settings replace it. It
    // only has to exist, so there is no wait for its connection.
    facade->MqttManager(mqtt);
    ASSERT_TRUE(facade->HasMqttClient());
    const std::string settings = json{{"connectionString", kHubConnection}}.dump();
    Serve({EnrollmentAnswer(200, Messaging(0, settings).dump())});

    Run(ServiceLinks::kCheckRemoteMessaging);
    EXPECT_EQ(Logged("AZURE IOT Information found"), 1u);
    EXPECT_TRUE(facade->HasAzureIotClient());
    {
        std::lock_guard guard(mutex);
        // Comparing the whole list shows two things at once: one client was built, and its
        // connection string arrived unchanged, although the log may not show the key.
        EXPECT_EQ(hubConnections, std::vector<std::string>{kHubConnection});
    }
    EXPECT_FALSE(facade->HasMqttClient());
    EXPECT_TRUE(Eventually([&] { return OtbRuns() == std::vector<std::uint32_t>{30061}; }));

    // An answer of a channel this agent does not know is logged masked.
    Serve({EnrollmentAnswer(200, Messaging(7, settings).dump())});
    Run(ServiceLinks::kCheckRemoteMessaging);
    EXPECT_EQ(Logged("Invalid type from RemoteMessaging: "), 1u);
    EXPECT_EQ(_machine.Log().find(kHubKey), std::string::npos);
}

// A row of the fallback table. With kind 0 or more, body becomes the settings inside a Messaging
// answer; with -1 it is the raw body. An empty otbRuns means that the check must start no OTB
// task.
struct FallbackCase {
    const char* name;
    int kind;           // type of the answer, or -1: the answer below as is
    int status;
    std::string body;
    const char* logged;
    std::vector<std::uint32_t> otbRuns;
    bool retried;
};

TEST_F(LinkUpkeepTest, AnswersWithoutAChannelFallBackToTheHubAndSomeRetry) {
    // The rows fall into two groups. Where the node answered clearly, an OTB task runs (30061 for
    // a known type without settings, 30062 for a 404) and no retry is stored. Where the answer was
    // an error, empty or unreadable, no OTB task runs and a retry is stored. All five open the
    // WebSocket.
    const std::vector<FallbackCase> cases{
        {"mqtt without settings", 1, 200, "", "Invalid type from RemoteMessaging: ", {30061}, false},
        {"not configured", -1, 404, "", "[WEBSOCKET] Messaging not configured on server, starting WebSocket client", {30062}, false},
        {"server error", -1, 500, "busy", "Response from node: ", {}, true},
        {"empty body", -1, 200, "", "The body is empty..", {}, true},
        {"unreadable body", -1, 200, "{not json", "An error occurred while checking the API. The WebSocket client will be started. Error:", {}, true},
    };
    LoadOtbModule();
    StartHub();
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const std::string body = one.kind >= 0 ? Messaging(one.kind, one.body).dump() : one.body;
        Serve({EnrollmentAnswer(one.status, body)});
        // Log lines, hub events, OTB runs and stored retries pile up over the cases, so each case
        // is measured against counts taken just before it. The stored retries, for example, go 0,
        // 0, 0, 1, 2, 3 over the five cases.
        const std::size_t opened = HubRecords("open");
        const std::size_t runs = OtbRuns().size();
        const std::size_t lines = Logged(one.logged);
        const std::size_t retries = OneShots(ServiceLinks::kCheckRemoteMessaging).size();

        Run(ServiceLinks::kCheckRemoteMessaging);
        EXPECT_EQ(Logged(one.logged), lines + 1) << _machine.Log();
        EXPECT_TRUE(Eventually([&] { return HubRecords("open") > opened; })) << _machine.Log();
        EXPECT_TRUE(Eventually([&] { return OtbRuns().size() == runs + one.otbRuns.size(); }));
        const auto all = OtbRuns();
        // Only the codes added by this case are compared, by starting behind the runs counted
        // before it.
        EXPECT_EQ(std::vector<std::uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(runs), all.end()), one.otbRuns);
        EXPECT_EQ(OneShots(ServiceLinks::kCheckRemoteMessaging).size(), retries + (one.retried ? 1 : 0));
        // Each run opens a fresh channel: close it for the next case.
        facade->StopServiceWebClient(ServiceLinks::kWebSocketChannel);
    }
}

TEST_F(LinkUpkeepTest, FailedChecksRetryAfterTenToFortyMinutesThenWaitForThePeriodicOne) {
    SetNodes({ClosedUrl("/node")}, "");
    // One object serves all five calls on purpose: the handler keeps the last wait in it and
    // derives the next from that. A fresh object would start again at 10 minutes.
    ActionParameters parameters;
    std::vector<std::int64_t> expected;
    for (const int minutes : {10, 20, 30, 40}) {
        service->CheckRemoteMessagingSite(parameters);
        EXPECT_EQ(parameters.GetValue<std::int32_t>(ServiceLinks::kMessagingRetryParameter), minutes);
        EXPECT_EQ(Logged("About to retry messaging configuration in " + std::to_string(minutes) + " minutes"), 1u);
        // The waits are 600, 1200, 1800 and 2400 seconds from the moment of the check. Earlier
        // retries stay stored because the clock is not driven forward to them, so the expected
        // list grows by one entry a round.
        expected.push_back(NowSeconds() + minutes * 60);
        EXPECT_EQ(OneShots(ServiceLinks::kCheckRemoteMessaging), expected);
    }
    // After the 40 minute wait the series ends: the fifth failure logs that the periodic check
    // takes over and stores nothing, so the list keeps its four entries. The WebSocket fallback is
    // still announced, which makes five such lines.
    service->CheckRemoteMessagingSite(parameters);
    EXPECT_EQ(Logged("It is not possible to get information about remoteMessaging, the next try will be scheduled"), 1u);
    EXPECT_EQ(OneShots(ServiceLinks::kCheckRemoteMessaging), expected);
    EXPECT_EQ(Logged("An error occurred while checking the API. The WebSocket client will be started"), 5u);
}

TEST_F(LinkUpkeepTest, WithoutTheOtbModuleTheScheduleOfItsMessagingIsOnlyWarnedAbout) {
    SetNodes({_node->Url("/node/conserver")}, "");
    Run(ServiceLinks::kCheckRemoteMessaging);
    EXPECT_EQ(Logged(": OTB module is not valid. Unable to schedule ogx messaging"), 1u);
    const std::string log = _machine.Log();
    // Finds the line break before the message and reads the level column, which starts 24
    // characters into the line and is padded to five. If the message were on the log's first line,
    // rfind would give npos, and npos + 25 wraps round to 24, the same column.
    const auto line = log.rfind('\n', log.find("OTB module is not valid. Unable to schedule ogx messaging"));
    EXPECT_EQ(log.substr(line + 25, 5), "WRN  ");
}

// ---- 520, 519, 504: nodes ----

TEST_F(LinkUpkeepTest, FromAReplicaNodeTheConserverNodesAreTestedInOrderAndTheFirstLiveOneTaken) {
    const std::string dead = ClosedUrl("/conserver-a");
    const std::string live = _node->Url("/conserver-b");
    const std::string plain = _node->Url("/plain");
    // Both live nodes would answer the test request. The zero requests to /plain further down
    // therefore mean that it was not asked, and not that it failed to answer.
    Serve({Rule("GET", "/conserver-b/CommunicationNodeV2/Test", 200, "ok"),
           Rule("GET", "/plain/CommunicationNodeV2/Test", 200, "ok")});
    SetNodes({dead, live, plain}, _node->Url("/RepServer"));

    Run(ServiceLinks::kCheckConserverSite);
    EXPECT_EQ(Logged("site is not alive: " + dead), 1u);
    EXPECT_EQ(Logged("Reconfiguring communication node to conserver: " + live), 1u);
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().currentNode, live);
    EXPECT_EQ(Requests("/conserver-b"), 1u);
    EXPECT_EQ(Requests("/plain"), 0u);

    // From a node that is no replica nothing is tested.
    SetNodes({dead, live, plain}, plain);
    Run(ServiceLinks::kCheckConserverSite);
    EXPECT_EQ(Logged(" the site is a conserver or there are not more nodes in the list: " + plain), 1u);
    EXPECT_EQ(Requests("/conserver-b"), 1u);
}

TEST_F(LinkUpkeepTest, RegisterNowRegistersAndTheRoutingCheckReappliesTheCurrentSettings) {
    // This answer names no notification URL, so the registration needs no hub.
    Serve({Rule("POST", kRegisterPath, 200, json{{"status", true}, {"guid", kGuid}, {"token", kNodeToken}, {"brokerIp", "null"}}.dump())});
    Run(ServiceLinks::kRegisterNow);
    EXPECT_EQ(Logged("About to execute OnDemand Register"), 1u);
    EXPECT_EQ(Requests(kRegisterPath), 1u);

    // The current node is the second in the list. Reapplying the settings has to keep it and not
    // go back to the first entry.
    SetNodes({_node->Url("/node"), _node->Url("/other")}, _node->Url("/other"));
    Run(ServiceLinks::kCheckRoutingUrl);
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().currentNode, _node->Url("/other"));
}

// ---- 522, 523: the WebSocket channel around programmed tasks ----

TEST_F(LinkUpkeepTest, AProgrammedTaskKeepsTheHubOpenForTwentyMinutesWhileMessagingIsConnected) {
    MosquittoBroker broker;
    broker.Start();
    // The message rule lets the node accept task statuses, which the test reads back below.
    // Registering only names the hub here; the first "open" is expected after the programmed task.
    StartHub({Rule("POST", kMessagePath, 200, json{{"result", 0}}.dump())});
    const std::string stop = "About to stop service web client";

    // No push client connected: the check never stops the hub.
    Run(ServiceLinks::kCheckServiceWebClient);
    EXPECT_EQ(Logged(stop), 0u);

    MqttConnectionInfo messaging;
    messaging.broker = MosquittoBroker::kHost;
    messaging.port = std::to_string(broker.Port());
    messaging.topic = "agents/t";
    messaging.messaging = true;
    facade->MqttManager(messaging);
    ASSERT_TRUE(Eventually([&] { return facade->IsMessagingConnected(); })) << _machine.Log();
    // Connected and no programmed task yet: every check stops it.
    Run(ServiceLinks::kCheckServiceWebClient);
    Run(ServiceLinks::kCheckServiceWebClient);
    EXPECT_EQ(Logged(stop), 2u);

    // A programmed task opens the hub, reports status 7 for its request and starts the twenty
    // minute window in which checks leave the hub alone.
    Run(ServiceLinks::kProgrammedTaskStatus, Task(61));
    ASSERT_TRUE(Eventually([&] { return HubRecords("open") == 1; })) << _machine.Log();
    ASSERT_TRUE(Eventually([&] { return StatusesOf(61).size() == 1; }));
    EXPECT_EQ(StatusesOf(61)[0]["status"], 7);
    // At 19 minutes the check still falls inside the window and the count of stop lines stays at
    // 2. One minute later the 20 minutes are up and the next check stops the hub, giving the third
    // line.
    _clock->Advance(19min);
    Run(ServiceLinks::kCheckServiceWebClient);
    EXPECT_EQ(Logged(stop), 2u);
    _clock->Advance(1min);
    Run(ServiceLinks::kCheckServiceWebClient);
    EXPECT_EQ(Logged(stop), 3u);
    EXPECT_TRUE(Eventually([&] { return HubRecords("closed") == 1; }));
}

// ---- 510, 32030: the agent update ----

class AgentUpdateTest : public LinkUpkeepTest {
protected:
    void SetUp() override {
        LinkUpkeepTest::SetUp();
        // Lets the node accept statuses, which most update tests read back. A later Serve takes
        // the place of these rules, so a test with rules of its own has to repeat this one if it
        // needs statuses delivered.
        Serve({Rule("POST", kMessagePath, 200, json{{"result", 0}}.dump())});
    }
    void TearDown() override {
        // A test that leaves early through a failed ASSERT may still hold its update. The thread
        // uses the service and has to be joined before the base class releases it; destroying a
        // joinable thread would also end the process.
        if (_held.joinable()) ReleaseHeldUpdate();
        LinkUpkeepTest::TearDown();
    }
    // The update of `task` runs on a thread of its own and waits inside the updater until
    // ReleaseHeldUpdate: every update asked for meanwhile finds one running.
    void StartHeldUpdate(std::uint32_t task) {
        // Call this once per test: a promise gives out its future a single time, and both promises
        // are used up here. The future is shared because the factory holds a copy and passes
        // another to the updater.
        std::shared_future<void> released = _release.get_future().share();
        service->SetAgentUpdaterFactory([this, released](std::weak_ptr<Common::ICommunicationSystem>, std::int32_t,
                                                         const std::string&) {
            struct Held : ServiceLinks::AgentUpdater {
                std::promise<void>* entered = nullptr;
                std::shared_future<void> released;
                std::int32_t UpdateAgentByOZE() override {
                    // Signals first and waits second, so StartHeldUpdate returns while the update
                    // is still inside. This updater does not touch the script, so a held update
                    // does not appear in UpdateRuns.
                    entered->set_value();
                    released.wait();
                    return UpdateManager::UpToDate;
                }
                std::int32_t UpdateAgentByOVL() override { return UpdateManager::UpToDate; }
            };
            auto updater = std::make_unique<Held>();
            updater->entered = &_entered;
            updater->released = released;
            return std::unique_ptr<ServiceLinks::AgentUpdater>(std::move(updater));
        });
        _held = std::thread([this, task] {
            ActionParameters parameters = Task(task);
            service->OnUpdateAgent(parameters);
        });
        // Without this wait a following call could get in before the held update and run as the
        // first one, and the test would depend on thread timing.
        _entered.get_future().wait();
    }
    void ReleaseHeldUpdate() {
        // The join leaves the thread not joinable, which is how TearDown knows not to release a
        // second time. Setting the promise twice would throw.
        _release.set_value();
        _held.join();
    }
    void Script(std::vector<std::int32_t> results) {
        std::lock_guard guard(update->mutex);
        // Replaces results left over from an earlier script, while the recorded runs stay.
        update->results.assign(results.begin(), results.end());
    }
    // Exactly one waiting retry of the update, 600 s after a moment between `from` and now (the
    // clock moves on by itself while the node is asked). The retries are not run: the clock
    // never reaches them.
    void ExpectOneWaitingRetry(std::int64_t from) {
        // A new retry takes the place of the waiting one, so the count stays at 1 over repeated
        // runs. If the run began at 1000 and the clock stood at 1002 after it, a time from 1600 to
        // 1602 is accepted.
        const auto waiting = OneShots(ServiceLinks::kUpdateAgent);
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_GE(waiting[0], from + 600);
        EXPECT_LE(waiting[0], NowSeconds() + 600);
    }
    std::vector<std::string> UpdateRuns() {
        std::lock_guard guard(update->mutex);
        return update->runs;
    }
    // The statuses of the task as (status, message).
    std::vector<std::pair<int, std::string>> Statuses(std::uint32_t task, std::size_t count) {
        // Waits for at least `count` statuses but returns all that have arrived, so an extra one
        // makes the caller's comparison fail. A status without a message reads as an empty text.
        EXPECT_TRUE(Eventually([&] { return StatusesOf(task).size() >= count; })) << _machine.Log();
        std::vector<std::pair<int, std::string>> statuses;
        for (const auto& status : StatusesOf(task)) statuses.emplace_back(status["status"].get<int>(), status.value("message", ""));
        return statuses;
    }

private:
    std::promise<void> _entered;
    std::promise<void> _release;
    std::thread _held;
};

TEST_F(AgentUpdateTest, AVersionNeverFoundRetriesFiveTimesThroughOzeThenSwitchesToOvl) {
    // Six results are scripted for seven runs. The seventh finds the script empty and gets
    // UpToDate, which ends the series through OVL.
    Script(std::vector<std::int32_t>(6, UpdateManager::NoRemoteVersion));
    // The attempt counter and the choice of source travel in this object, so it is reused for the
    // whole series.
    ActionParameters parameters = Task(70);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const std::int64_t from = NowSeconds();
        service->OnUpdateAgent(parameters);
        EXPECT_EQ(parameters.GetValue<std::int32_t>(ServiceLinks::kUpdateAttemptsParameter), attempt);
        EXPECT_EQ(Logged("Version not found on server. Retry in 600 seconds; Attempts [" + std::to_string(attempt) + "/5]"), 1u);
        ExpectOneWaitingRetry(from);
    }
    // The source is not written while attempts remain. It appears, as false, when the sixth
    // failure switches the next run to OVL.
    EXPECT_FALSE(parameters.Exist(ServiceLinks::kUpdateOzeParameter));
    const std::int64_t from = NowSeconds();
    service->OnUpdateAgent(parameters);
    EXPECT_EQ(Logged("Version not found on server after 5 attempts; Attempts [6/5]"), 1u);
    EXPECT_FALSE(parameters.GetValue<bool>(ServiceLinks::kUpdateOzeParameter));
    ExpectOneWaitingRetry(from);
    service->OnUpdateAgent(parameters);
    EXPECT_EQ(UpdateRuns(), (std::vector<std::string>{"OZE", "OZE", "OZE", "OZE", "OZE", "OZE", "OVL"}));
    // Each run: 2 when it starts, 8 when it ends without success (the seventh is up to date).
    const auto statuses = Statuses(70, 14);
    ASSERT_EQ(statuses.size(), 14u);
    for (std::size_t run = 0; run < 6; ++run) {
        EXPECT_EQ(statuses[2 * run].first, 2);
        EXPECT_EQ(statuses[2 * run + 1].first, 8);
    }
    EXPECT_EQ(statuses[13], (std::pair<int, std::string>{2, "Agent is up to date"}));
}

// The retry that the action system runs schedules the next one while its own schedule is still
// stored: it must neither wait for itself nor delete itself.
TEST_F(AgentUpdateTest, TheActionSystemRunsTheWaitingRetryWithTheCountedAttempts) {
    Script({UpdateManager::NoRemoteVersion, UpdateManager::NoRemoteVersion});
    ActionParameters parameters = Task(75);
    service->OnUpdateAgent(parameters);
    // One second past the 600 s wait, so the stored retry falls due and the action system runs it.
    // The "[2/5]" in its log line shows that the count of 1 was stored with the schedule and read
    // back.
    _clock->Advance(601s);
    ASSERT_TRUE(Eventually([&] { return Logged("Version not found on server. Retry in 600 seconds; Attempts [2/5]") == 1; }))
        << _machine.Log();
    // Two closing lines mean that the retry's handler has also reached its end, and not only
    // logged its result.
    EXPECT_TRUE(Eventually([&] { return Logged("ServiceActions::OnUpdateAgent: <<") == 2; }));
    const auto runs = UpdateRuns();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[1], "OZE");
}

TEST_F(AgentUpdateTest, ResultsTakeTheirStatusesAndRetriesFromTheTable) {
    struct Case {
        const char* name;
        // Runs already counted before this one. With 2, the run is the third and logs "[3/5]";
        // with 5, it is the sixth, past the limit, and the next attempt goes to OVL.
        std::int32_t attemptsBefore;
        std::int32_t result;
        std::vector<std::pair<int, std::string>> statuses;  // after the starting 2
        bool retried;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"up to date", 0, UpdateManager::UpToDate, {{2, "Agent is up to date"}}, false, "Agent is up to date"},
        {"communication error on the third run", 2, UpdateManager::Unknown,
         {{7, "failed to update agent retry in 600 seconds"}}, true, "Communication error. Retry in 600 seconds; Attemps [3/5]"},
        {"process still running", 0, UpdateManager::SecondStart, {}, false, "Process still running"},
        {"updated", 0, UpdateManager::InstallStarted, {{2, ""}}, false, "Agent successfully updated"},
        {"install failed", 0, UpdateManager::InstallFailed, {{8, ""}}, false, "Agent install failed"},
        {"being updated on the server", 0, UpdateManager::BeingUpdated, {{8, ""}}, true, "File updating on server. Retry in 600 seconds; ; Attemps [1/5]"},
        {"download to retry", 0, UpdateManager::DownloadFailed, {{8, ""}}, true, "Retry download Agent [1/5]"},
        {"communication error on the sixth run", 5, 15, {}, true, "Communication error. The next attempt will be by OVL."},
    };
    std::uint32_t task = 100;
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        // A new id for each case, 101 to 108, keeps the statuses of one case apart from those of
        // the others on the same node.
        ++task;
        Script({one.result});
        ActionParameters parameters = Task(task);
        if (one.attemptsBefore > 0) parameters.SetValue(ServiceLinks::kUpdateAttemptsParameter, one.attemptsBefore);
        // The retry stored by the second case is still waiting during the cases that follow. A
        // case without a retry has to leave it untouched, and a case with one has to replace it so
        // that a single retry remains.
        const auto before = OneShots(ServiceLinks::kUpdateAgent);
        const std::int64_t from = NowSeconds();
        service->OnUpdateAgent(parameters);
        EXPECT_GE(Logged(one.logged), 1u) << _machine.Log();
        auto expected = one.statuses;
        // Every run reports 2 with no message when it starts. A row with an empty list, such as
        // "process still running", therefore expects just that one status.
        expected.insert(expected.begin(), {2, ""});
        EXPECT_EQ(Statuses(task, expected.size()), expected);
        if (one.retried) {
            ExpectOneWaitingRetry(from);
        } else {
            EXPECT_EQ(OneShots(ServiceLinks::kUpdateAgent), before);
        }
    }
}

TEST_F(AgentUpdateTest, PeriodicRunsInAnOutageLeaveOneWaitingRetry) {
    Script({UpdateManager::Unknown, UpdateManager::Unknown});
    // Separate parameters, as two periodic runs would have: neither knows the other's attempts, so
    // the single waiting retry cannot come from a shared counter.
    ActionParameters first;
    service->OnUpdateAgent(first);
    _clock->Advance(1min);
    // Taken after the clock has moved a minute, so the lower bound lies about 60 s beyond the
    // first run's retry. The one left has to be the second run's.
    const std::int64_t from = NowSeconds();
    ActionParameters second;
    service->OnUpdateAgent(second);
    ExpectOneWaitingRetry(from);
}

TEST_F(AgentUpdateTest, ARunDuringAnotherIsRefusedAsAlreadyRunning) {
    StartHeldUpdate(81);
    ActionParameters second = Task(82);
    // Called on the test thread while the first update is held. It has to return at once instead
    // of waiting, since the release comes only after it.
    service->OnUpdateAgent(second);
    ReleaseHeldUpdate();
    // The refusal is the whole answer: a refused run sends no starting status 2.
    EXPECT_EQ(Statuses(82, 1), (std::vector<std::pair<int, std::string>>{{7, "already Runing"}}));
}

// The installer notification repeated while an update runs (the server sends it again and
// again): one "in progress" status per request id waits in the queue, ahead of nothing it would
// hold back, and the repeats add a line a minute to the log. A new request id gets its status.
TEST_F(AgentUpdateTest, RepeatedInstallerNotificationsDuringAnUpdateQueueOneStatusPerRequest) {
    // The node takes no message meanwhile: every status queued stays in the queue.
    Serve({Rule("POST", kMessagePath, 503, "")});
    StartHeldUpdate(81);
    // Set after the held update has started and before the log is measured, so the size limit
    // below applies to what the repeats write at the default level.
    Common::Logger::GetInstance()->SetLogLevel(Common::Logger::kDefaultLevel);
    const auto before = _machine.Log().size();
    // Counts the queued statuses of value 7 for one request straight from the output queue's
    // table, where column 3 holds the status as JSON text. Other rows in the queue do not disturb
    // the count.
    const auto inProgress = [&](std::uint32_t task) {
        std::size_t count = 0;
        const auto rows = _machine.Db()->Get(OutputQueueData::kTable, nullptr, nullptr, 0);
        for (const auto& row : rows ? rows->rows : decltype(rows->rows){}) {
            const json status = json::parse(std::get<std::string>(row.at(3)), nullptr, false);
            count += status.is_object() && status.value("requestId", 0u) == task && status.value("status", 0) == 7;
        }
        return count;
    };
    // From the action system's workers, as the notifications run, some at the same time.
    std::vector<std::thread> repeats;
    // Four threads with 50 calls each make 200 notifications for request 82. Running them side by
    // side also tests that two calls cannot both find the queue without a status and both add one.
    for (int thread = 0; thread < 4; ++thread) {
        repeats.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                ActionParameters parameters = Task(82);
                service->OnUpdateAgent(parameters);
            }
        });
    }
    for (auto& thread : repeats) thread.join();
    EXPECT_EQ(inProgress(82), 1u);
    ActionParameters other = Task(83);
    service->OnUpdateAgent(other);
    EXPECT_EQ(inProgress(83), 1u) << "a new request id gets its status";
    // The 201 calls share 8192 bytes, about 40 for each, so writing a log line for each repeat
    // would go over the limit.
    EXPECT_LT(_machine.Log().size() - before, 8u * 1024) << _machine.Log().substr(before, 4000);

    // The node accepts messages again before the update is released, so the queued statuses can go
    // out. Each request then shows exactly one at the node.
    Serve({Rule("POST", kMessagePath, 200, json{{"result", 0}}.dump())});
    ReleaseHeldUpdate();
    EXPECT_EQ(Statuses(82, 1), (std::vector<std::pair<int, std::string>>{{7, "already Runing"}}));
    EXPECT_EQ(Statuses(83, 1), (std::vector<std::pair<int, std::string>>{{7, "already Runing"}}));
}

TEST_F(AgentUpdateTest, AnInstallerNotificationRunsTheUpdateThroughTheCoreModule) {
    service->OnNewAgentInstaller(Task(90), Common::AgentInstallerCodes::Notification);
    // The notification does not promise to have finished the update on return, so the run is
    // waited for.
    EXPECT_TRUE(Eventually([&] { return UpdateRuns().size() == 1; }));
    EXPECT_EQ(Statuses(90, 2).back(), (std::pair<int, std::string>{2, "Agent is up to date"}));
    {
        std::lock_guard guard(update->mutex);
        // The URL given to the updater is the stored server address, /node included.
        EXPECT_EQ(update->builds[0].second, _node->Url("/node"));
    }

    // A code other than Notification is logged and starts nothing, so the count stays at the one
    // run made above.
    service->OnNewAgentInstaller(Task(91), static_cast<Common::AgentInstallerCodes>(1));
    EXPECT_EQ(Logged("Agent Installer undefined code requested"), 1u);
    EXPECT_EQ(UpdateRuns().size(), 1u);
}

TEST_F(AgentUpdateTest, WithTheRealUpdateManagerACurrentAgentIsReportedUpToDate) {
    service->SetAgentUpdaterFactory(ServiceLinks::UpdateManagerFactory());
    facade->StartFileProvider();
    const auto& local = UpdateManager::kLocalVersion;
    // The node offers exactly the version this agent has, built from its four parts, so the real
    // update manager finds nothing newer whatever the local version is at the time.
    const std::string current = std::to_string(local[0]) + "." + std::to_string(local[1]) + "." +
                                std::to_string(local[2]) + "." + std::to_string(local[3]);
    Serve({Rule("POST", kMessagePath, 200, json{{"result", 0}}.dump()),
           Rule("GET", "/node/api/agentupdate/com.orvenasoft.ovl.agent.windows/version", 200,
                json{{"version", current}}.dump())});
    ActionParameters parameters = Task(99);
    service->OnUpdateAgent(parameters);
    EXPECT_EQ(Statuses(99, 2), (std::vector<std::pair<int, std::string>>{{2, ""}, {2, "Agent is up to date"}}));
    EXPECT_TRUE(OneShots(ServiceLinks::kUpdateAgent).empty());
}

TEST_F(AgentUpdateTest, AProfileIdBeyondThirtyTwoBitsIsRefusedAndAnEmptyNodeListGivesAnEmptyUrl) {
    // Handlers of a service on this stored configuration; it keeps the core table until the end.
    const auto serviceOn = [&](std::int64_t profileId) {
        Common::AgentConfigurationInfo configuration = manager->GetAgentConfiguration();
        configuration.profileId = profileId;
        configuration.communications.serverAddresses.clear();
        // Written to the database so that the new ConfigurationManager below reads the changed
        // profile and the empty node list.
        _machine.Store(configuration, _machine.Digest(_machine.ConfigFile()));
        auto other = std::make_unique<ServiceActions>(
            dependencies, facade, core->actions,
            [this](std::uint32_t code, const ActionParameters& parameters) { return core->GetAction(code, parameters); },
            std::make_shared<ConfigurationManager>(_machine.Db()));
        other->SetAgentUpdaterFactory(ScriptedFactory());
        return other;
    };
    // 1 << 33 is 8589934592, beyond the 2147483647 a 32-bit id can hold. The run ends with status
    // 8 alone: no starting 2, and no updater is built.
    const auto wide = serviceOn(std::int64_t{1} << 33);
    ActionParameters parameters = Task(95);
    wide->OnUpdateAgent(parameters);
    EXPECT_EQ(Statuses(95, 1), (std::vector<std::pair<int, std::string>>{{8, "Profile id out of range"}}));

    const auto noNodes = serviceOn(7);
    // Assigned afresh, so nothing the refused run left in the parameters reaches this one.
    parameters = Task(96);
    noNodes->OnUpdateAgent(parameters);
    EXPECT_EQ(Statuses(96, 2), (std::vector<std::pair<int, std::string>>{{2, ""}, {2, "Agent is up to date"}}));
    std::lock_guard guard(update->mutex);
    // The single entry proves both halves: the oversized id never got as far as the factory, and
    // the empty node list arrived there as an empty URL with profile 7.
    EXPECT_EQ(update->builds, (std::vector<std::pair<std::int32_t, std::string>>{{7, ""}}));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
