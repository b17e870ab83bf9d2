// The server's tasks end to end on the service core: the test node answers two registrations,
// the second naming a real broker; a task published there runs as a schedule of its module, and
// its status reaches the node. Also the pending tasks fetched from the node, the broadcasts that
// follow a configuration or identity change, and the downloader's members that module libraries
// bind to.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/UserSession/TrayIconText.h"
#include "CORE/Business/CoreService.h"
#include "CORE/Business/tests/CoreTestSupport.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using Common::ActionParameters;
using Common::ActionResponse;
using Orvena::Testing::BrokerSubscriber;
using Orvena::Testing::MosquittoBroker;

constexpr const char* kGuid = "5B0F7A2E-8C1D-4E3F-9A6B-2D4C8E1F3A57";
const std::string kTopic = std::string("agents/") + kGuid + "/tasks";
const std::string kResponseTopic = std::string("agents/") + kGuid + "/responses";
const std::string kInventoryModule = "Orvena.Agent.RecordingOktLibrary.so";
const std::string kToolboxModule = "Orvena.Agent.RecordingOtbLibrary.so";
const std::string kMessagePath = "/node/CommunicationNodeV2/processMessage";

// The service core as it starts, with the first configuration answered at once (it is not what
// these tests are about) and the tray states it sends recorded on their way out.
class ServerTasksCore : public CoreService {
public:
    using CoreBase::_actionSystem;
    using CoreBase::_communicationSystem;
    using CoreBase::_coreModule;
    using CoreBase::_moduleValidator;

    void CreateCoreModule() override {
        CoreBase::CreateCoreModule();
        auto& actions = ModuleTestPeer::Actions(*_coreModule.Get());
        actions[512] = [](ActionParameters&) {
            ActionResponse response;
            response.results.push_back({Common::ActionParameterValue(true)});
            return response;
        };
        actions[32028] = [this, send = actions[32028]](ActionParameters& parameters) {
            {
                std::lock_guard guard(_mutex);
                _trayStates.push_back(
                    Common::DeserializeFromString<Common::TrayIconInfo>(parameters.GetValue<std::string>("message")));
            }
            return send ? send(parameters) : ActionResponse();
        };
    }
    std::vector<Common::TrayIconInfo> TrayStates() {
        std::lock_guard guard(_mutex);
        return _trayStates;
    }
    // Runs a core action through the action system and waits for it.
    void RunCoreAction(std::uint32_t code, const ActionParameters& parameters = {}) {
        const auto action = _coreModule.Get()->GetAction(code, parameters);
        ASSERT_TRUE(action.function) << code;
        _actionSystem.Get()->RunAction(action);
    }

private:
    std::mutex _mutex;
    std::vector<Common::TrayIconInfo> _trayStates;
};

json BrokerAnswer(const MosquittoBroker& broker) {
    return {{"status", true},         {"guid", kGuid},           {"token", "node-token-tasks"}, {"brokerIp", MosquittoBroker::kHost},
            {"brokerPort", broker.Port()}, {"topic", kTopic}, {"responseTopic", kResponseTopic},
            {"updateTaskMqtt", true}};
}

json MessageRule(const std::string& answerText) {
    return {{"method", "POST"},
            {"path", kMessagePath},
            {"status", 200},
            {"body", json{{"result", 0}, {"text", answerText}}.dump()}};
}

json Task(std::uint32_t requestId, std::int32_t product, std::uint32_t actionCode, const std::string& startTime,
          int minutes) {
    json schedule{{"period", minutes}};
    if (!startTime.empty()) schedule["startTime"] = startTime;
    return {{"type", 32027},
            {"value", product},
            {"status", 0},
            {"data",
             {{"requestId", requestId},
              {"productCode", product},
              {"actionCode", actionCode},
              {"taskName", "task " + std::to_string(requestId)},
              {"parameters", {{"Path", "C:\\Temp\\Tasks"}}},
              {"schedule", schedule}}}};
}

// A number of a message the agent wrote: its JSON writer sends numbers as text.
std::int64_t Number(const json& message, const std::string& key) {
    if (!message.contains(key)) return -1;
    const json& value = message[key];
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return value.is_string() ? std::stoll(value.get<std::string>()) : -1;
}

// Rows of the agent database, read with SQLite itself.
std::vector<std::vector<std::int64_t>> Query(const std::string& sql) {
    std::vector<std::vector<std::int64_t>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(AgentDataBaseFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::int64_t> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            row.push_back(sqlite3_column_int64(statement, column));
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

std::size_t OneShotRows(std::uint32_t code) {
    return Query("SELECT id FROM ACTION_SYSTEM_SCHEDULES WHERE period_seconds = 0 AND action_code = " +
                 std::to_string(code))
        .size();
}

class ServerTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every line of the agent, the scheduler's included.
        Orvena::Testing::WriteFile(std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log",
                                   "8");
        CoreMachine::Settings settings;
        settings.toolboxConfigured = false;
        machine.Configure(settings);
        // Product 1 configured, product 30 loaded but not configured; both answer 1001 and the
        // shutdown broadcast.
        for (const std::string& file : {kInventoryModule, kToolboxModule}) {
            const std::filesystem::path target =
                std::filesystem::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / file;
            std::filesystem::copy_file(std::filesystem::path(ORV_RECORDING_MODULES_DIR) / file, target,
                                       std::filesystem::copy_options::overwrite_existing);
            Orvena::Outside::WriteFakeConfiguration(machine.log.Root(), file, {{"codes", {1001, 32009}}});
        }
        broker.Start();
    }
    void TearDown() override {
        core.reset();
        if (HasFailure()) {
            // The end of the log: what the agent did last, where a failed check looks first.
            const std::string text = machine.log.Text();
            std::cerr << "Agent log (last 60,000 characters):\n" << text.substr(text.size() > 60000 ? text.size() - 60000 : 0) << std::endl;
        }
    }

    // Starts the core and waits for its start-up to end; the node accepts the registration.
    void StartCore(const std::string& pendingTasks = "[]") {
        machine.node->SetScript(
            Script({RegisterRule(200, BrokerAnswer(broker)), MessageRule(pendingTasks)}));
        core = std::make_unique<ServerTasksCore>();
        ASSERT_TRUE(core->Start());
        ASSERT_TRUE(Eventually([&] { return machine.log.Contains("OCORE Agent started"); }, 60s));
    }
    // The second accepted answer builds the MQTT client from the broker it names.
    void SecondRegistration() {
        ASSERT_TRUE(core->_communicationSystem.Get()->RegisterAgent());
        ASSERT_TRUE(broker.WaitForLog(std::string("Sending SUBACK to ") + kGuid)) << broker.LogText();
    }
    // Publishes a task and waits for the agent's acknowledgement, sent once the task is handled.
    std::string Push(const json& task) {
        BrokerSubscriber acknowledgements(broker, kResponseTopic);
        EXPECT_EQ(broker.Publish(kTopic, task.dump()).exitStatus, 0);
        return acknowledgements.Wait();
    }
    std::vector<json> Runs(const std::string& module) { return Orvena::Outside::ReadFakeCalls(machine.log.Root(), module); }
    // Bodies of the process messages the node received.
    std::vector<json> Messages() {
        std::vector<json> bodies;
        for (const auto& record : machine.node->Records()) {
            if (record.value("target", "") == kMessagePath) {
                bodies.push_back(json::parse(Common::Base64Decode(record.value("bodyBase64", ""))));
            }
        }
        return bodies;
    }

    CoreMachine machine;
    MosquittoBroker broker;
    std::unique_ptr<ServerTasksCore> core;
};

TEST_F(ServerTasksTest, APushedTaskRunsOnItsModuleAndItsStatusReachesTheNode) {
    StartCore();
    SecondRegistration();

    const std::string acknowledged = Push(Task(41, 1, 1001, "", 5));
    const json acknowledgement = json::parse(acknowledged, nullptr, false);
    ASSERT_TRUE(acknowledgement.is_object()) << acknowledged;
    EXPECT_EQ(Number(acknowledgement, "status"), 1);
    EXPECT_FALSE(acknowledgement.contains("data"));

    ASSERT_TRUE(Eventually([&] { return Runs(kInventoryModule).size() == 1; }, 30s));
    const json run = Runs(kInventoryModule)[0];
    EXPECT_EQ(run["code"], 1001);
    EXPECT_EQ(run["parameters"]["Path"], (json{{"type", 7}, {"value", "C:\\Temp\\Tasks"}}));
    EXPECT_EQ(run["parameters"]["ParameterRequestId"]["value"], 41);
    EXPECT_EQ(run["parameters"]["ParameterProductCode"]["value"], 1);
    // A one-shot schedule that may be 300 s late.
    EXPECT_TRUE(machine.log.Contains("Task 1001 of product 1 scheduled as action id"));
    EXPECT_TRUE(machine.log.Contains("ActionCode 1001 ActionId"));
    EXPECT_TRUE(machine.log.Contains("is expired 0"));
    ASSERT_TRUE(Eventually([&] { return OneShotRows(1001) == 0; }));

    // Its status 2 is queued, and queuing it sends the queue: the node records it.
    const auto reported = [&] {
        for (const json& message : Messages()) {
            if (Number(message, "actionCode") != 32027) continue;
            const json status = json::parse(message.value("value", std::string("{}")), nullptr, false);
            if (Number(status, "requestId") == 41 && Number(status, "status") == 2) return true;
        }
        return false;
    };
    EXPECT_TRUE(Eventually(reported, 60s)) << json(Messages()).dump();
    EXPECT_TRUE(Eventually([&] { return Query("SELECT id FROM OUTPUT_MQ").empty(); }));

    // A loaded module that is not configured gets nothing; a code its module does not answer
    // gets a schedule that runs without a function.
    Push(Task(42, 30, 1001, "", 5));
    Push(Task(43, 1, 4242, "", 0));
    ASSERT_TRUE(Eventually([&] { return machine.log.Contains("Task 4242 of product 1 scheduled as action id"); }));
    ASSERT_TRUE(Eventually([&] { return OneShotRows(4242) == 0; }));
    EXPECT_FALSE(machine.log.Contains("of product 30 scheduled"));
    EXPECT_TRUE(Runs(kToolboxModule).empty());
    EXPECT_EQ(Runs(kInventoryModule).size(), 1u);
}

TEST_F(ServerTasksTest, PendingTasksFromTheNodeBecomeSchedules) {
    json tasks = json::array();
    tasks.push_back(Task(61, 1, 1001, "2099-01-01T00:00:00Z", 30));
    // Past the bound of a task, on every channel, though the list is within its own.
    json oversized = Task(63, 1, 1002, "", 0);
    for (int i = 0; i < 17'000; ++i) oversized["data"]["parameters"]["p" + std::to_string(i)] = "v";
    tasks.push_back(oversized);
    tasks.push_back({{"type", 32027}, {"value", 1}, {"data", "not a task"}});
    tasks.push_back(Task(62, 1, 1001, "2099-01-02T00:00:00Z", 0));
    StartCore(tasks.dump());

    // The start-up fetches the pending tasks too; while its fetch runs, this one returns at once
    // and leaves the tasks to it.
    core->RunCoreAction(32027);
    const auto schedules = [] {
        return Query(
            "SELECT next_execution, expiration_seconds FROM ACTION_SYSTEM_SCHEDULES WHERE action_code = 1001 "
            "ORDER BY next_execution");
    };
    ASSERT_TRUE(Eventually([&] { return schedules().size() >= 2; }, 60s));
    const auto rows = schedules();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::int64_t>{4070908800, 1800}));
    EXPECT_EQ(rows[1], (std::vector<std::int64_t>{4070995200, 0}));
    // The second entry skipped for the same cause within the minute is held back.
    EXPECT_TRUE(machine.log.Contains("Pending task 1 skipped, it cannot be read: JSON text of "));
    EXPECT_TRUE(machine.log.Contains("refused: a task holds at most 16384 values")) << "held to the task bound";
    EXPECT_FALSE(machine.log.Contains("Pending task 2 skipped"));
    EXPECT_TRUE(Query("SELECT id FROM ACTION_SYSTEM_SCHEDULES WHERE action_code = 1002").empty());
    bool asked = false;
    for (const json& message : Messages()) {
        asked = asked || (Number(message, "actionCode") == 32027 && Number(message, "productCode") == 0);
    }
    EXPECT_TRUE(asked);
}

// A list of 65,000 entries that are no task, 130 KB: one line a minute, not one an entry, at the
// log's default level; the task among them still becomes a schedule.
TEST_F(ServerTasksTest, APendingListOfSixtyFiveThousandNonTasksAddsLittleToTheLog) {
    Orvena::Testing::WriteFile(std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log",
                               std::to_string(Common::Logger::kDefaultLevel));
    std::string list = "[";
    for (int i = 0; i < 65'000; ++i) list += "0,";
    list += Task(61, 1, 1001, "2099-01-01T00:00:00Z", 30).dump() + "]";
    const auto started = std::chrono::steady_clock::now();
    StartCore(list);
    const auto scheduled = [] { return Query("SELECT id FROM ACTION_SYSTEM_SCHEDULES WHERE action_code = 1001").size(); };
    ASSERT_TRUE(Eventually([&] { return scheduled() >= 1; }, 60s)) << machine.log.Text().substr(0, 8000);
    ASSERT_TRUE(Eventually([&] { return machine.log.Count("pending tasks received") == 1; }));
    // The server asks again: the same list, read once more. The start-up's own fetch may still be
    // ending (its task stored, the fetch not yet let go), and a fetch asked for meanwhile returns
    // at once: asked until one runs (each ask runs to its end before it returns).
    const auto before = machine.log.Text().size();
    ASSERT_TRUE(Eventually(
        [&] {
            core->RunCoreAction(32027);
            return machine.log.Count("pending tasks received") >= 2;
        },
        60s, 200ms));
    EXPECT_EQ(machine.log.Count("pending tasks received"), 2u);
    EXPECT_LT(machine.log.Text().size() - before, 10u * 1024) << machine.log.Text().substr(before, 8000);
    // Both readings within the minute of the first line on a quiet machine; one more line for each
    // minute a slow one took.
    const auto minutes = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count());
    EXPECT_GE(machine.log.Count("skipped: it is no product task"), 1u);
    EXPECT_LE(machine.log.Count("skipped: it is no product task"), 1u + minutes);
}

// Tasks pushed for a product no module handles run nothing: each is acknowledged as before, and
// the flood adds a line a minute per cause to the log at its default level, not four a task; the
// task after them runs with all its lines.
TEST_F(ServerTasksTest, TenThousandPushedTasksForAProductNoModuleHandlesAddLittleToTheLog) {
    Orvena::Testing::WriteFile(std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log",
                               std::to_string(Common::Logger::kDefaultLevel));
    StartCore();
    SecondRegistration();
    const auto before = machine.log.Text().size();
    constexpr int kTasks = 10'000;
    ASSERT_EQ(broker.PublishRepeated(kTopic, Task(50, 77, 1001, "", 5).dump(), kTasks).exitStatus, 0);
    // One connection thread handles the messages in order: once the task after them has run,
    // every one of them was handled.
    ASSERT_EQ(broker.Publish(kTopic, Task(51, 1, 1001, "", 5).dump()).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return Runs(kInventoryModule).size() == 1; }, 300s)) << machine.log.Text().substr(before, 8000);
    // The task's line follows its schedule, which the module may have run already.
    EXPECT_TRUE(Eventually([&] { return machine.log.Text().find("Get raw message task: ", before) != std::string::npos; },
                           30s, 50ms));
    const std::string added = machine.log.Text().substr(before);
    EXPECT_LT(added.size(), 10u * 1024) << added.substr(0, 8000);
    EXPECT_NE(added.find("Get raw message task: "), std::string::npos) << "the task that runs shows";
    EXPECT_NE(added.find("Task 1001 of product 1 scheduled as action id"), std::string::npos);
    EXPECT_FALSE(machine.log.Contains("of product 77 scheduled"));
}

// Pending tasks for a product no module handles become no schedules, as pushed ones do not:
// a line a minute, not a schedule (and its lines) each; the task beside them still runs.
TEST_F(ServerTasksTest, PendingTasksForAProductNoModuleHandlesAreSkippedWithLittleLog) {
    json tasks = json::array();
    for (std::uint32_t i = 0; i < 2'000; ++i) tasks.push_back(Task(100 + i, 77, 1077, "", 5));
    tasks.push_back(Task(61, 1, 1001, "2099-01-01T00:00:00Z", 30));
    const auto started = std::chrono::steady_clock::now();
    StartCore(tasks.dump());
    const auto scheduled = [](std::uint32_t code) {
        return Query("SELECT id FROM ACTION_SYSTEM_SCHEDULES WHERE action_code = " + std::to_string(code)).size();
    };
    ASSERT_TRUE(Eventually([&] { return scheduled(1001) >= 1; }, 60s)) << machine.log.Text().substr(0, 8000);
    EXPECT_EQ(scheduled(1077), 0u);
    // One line, and one more for each minute a slow machine took over the list.
    const auto minutes = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count());
    EXPECT_GE(machine.log.Count("skipped: no module handles the product"), 1u);
    EXPECT_LE(machine.log.Count("skipped: no module handles the product"), 1u + minutes);
}

TEST_F(ServerTasksTest, AConfigurationChangeReachesModulesCommunicationAndTrayIcon) {
    StartCore();
    // The server's new configuration: the inventory dropped, the toolbox added, the icon shown.
    {
        auto dataBase = std::make_shared<DataBase>(AgentDataBaseFile());
        ASSERT_TRUE(dataBase->Open());
        Common::AgentData section(dataBase, "CONFIGURATION_MANAGER");
        Common::AgentConfigurationInfo configuration =
            ParseAgentConfiguration(*section.GetString("MAIN_CONFIGURATION"));
        configuration.okt = boost::none;
        configuration.otb = Common::OtbConfigurationInfo();
        configuration.showTrayIcon = true;
        ASSERT_TRUE(section.SetString("MAIN_CONFIGURATION", Common::ToJsonText(configuration)));
    }
    ActionParameters changed;
    changed.SetValue("BroadCastActionCode", std::uint32_t{32011});
    core->RunCoreAction(32010, changed);
    // The tray state goes out as a one-shot action of its own, after the broadcast returned.
    ASSERT_TRUE(Eventually([&] { return !core->TrayStates().empty(); }));
    EXPECT_TRUE(core->TrayStates().back().shown);

    ActionParameters shutdown;
    shutdown.SetValue("BroadCastActionCode", std::uint32_t{32009});
    core->RunCoreAction(32010, shutdown);
    ASSERT_TRUE(Eventually([&] { return Runs(kToolboxModule).size() == 1; }));
    EXPECT_EQ(Runs(kToolboxModule)[0]["code"], 32009);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Runs(kInventoryModule).empty());
}

TEST_F(ServerTasksTest, AnIdentityChangeReschedulesMessagingOrStopsTheRegistrationsClient) {
    StartCore();
    SecondRegistration();
    ActionParameters changed;
    changed.SetValue("BroadCastActionCode", std::uint32_t{32031});

    // Only the registration's client: it is stopped.
    ASSERT_TRUE(core->_communicationSystem.Get()->HasMqttClient());
    core->RunCoreAction(32010, changed);
    EXPECT_TRUE(machine.log.Contains("Guid change detected"));
    EXPECT_FALSE(core->_communicationSystem.Get()->HasMqttClient());

    // A messaging client: the messaging check runs at once.
    MqttConnectionInfo messaging;
    messaging.broker = MosquittoBroker::kHost;
    messaging.port = std::to_string(broker.Port());
    messaging.guid = kGuid;
    messaging.topic = kTopic;
    messaging.messaging = true;
    core->_communicationSystem.Get()->MqttManager(messaging);
    ASSERT_TRUE(Eventually([&] { return core->_communicationSystem.Get()->IsMessagingConnected(); }));
    core->RunCoreAction(32010, changed);
    EXPECT_TRUE(machine.log.Contains("Rescheduling messaging configuration"));
    EXPECT_TRUE(core->_communicationSystem.Get()->HasMqttClient());
}

// Module libraries copy and destroy pending-task downloaders through the agent's members.
TEST(RemoteTaskDownloaderExports, TheAgentExportsTheDestructorAndTheCopyAssignment) {
    const std::string command = std::string("nm -D -C --defined-only '") + ORV_AGENT_EXECUTABLE + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char buffer[4096];
    while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) symbols.append(buffer, read);
    ::pclose(pipe);
    EXPECT_NE(symbols.find("Orvena::Common::RemoteTaskDownloader::~RemoteTaskDownloader()"), std::string::npos);
    EXPECT_NE(symbols.find("Orvena::Common::RemoteTaskDownloader::operator=(Orvena::Common::RemoteTaskDownloader const&)"),
              std::string::npos);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
