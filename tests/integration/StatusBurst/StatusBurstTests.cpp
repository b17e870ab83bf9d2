// The agent's own service, started as a process, given a burst of server tasks over a real broker
// while the test node holds its answer to the first process message until the test lets it go:
// the drain of the output queue stays inside that one exchange. The workers that queue the
// tasks' statuses are free at once, so the whole burst, a later task and a task of the local task
// service run meanwhile, and once the node answers every status reaches it once, in the order
// queued.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/TransferLimits.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "tests/integration/AgentServiceProbes.h"

extern char** environ;

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Orvena::Testing::MosquittoBroker;

constexpr const char* kGuid = "7D2A9C41-5E8B-4F06-A3D7-1B9E6C4F2A85";
const std::string kTopic = std::string("agents/") + kGuid + "/tasks";
const std::string kResponseTopic = std::string("agents/") + kGuid + "/responses";
const std::string kModule = "Orvena.Agent.RecordingOktLibrary.so";
const std::string kMessagePath = "/node/CommunicationNodeV2/processMessage";
constexpr std::int32_t kProduct = 1;
constexpr std::uint32_t kActionCode = 1001;
// Several times the worker pool: workers that waited for the drain would stand still long before
// its end.
constexpr int kBurst = 48;
// The gate of the test node that holds its answers to process messages while it is closed.
constexpr const char* kGate = "drain";
// The agent's clock runs this much faster: its 15 s between node exchanges take 1.5 s, so the
// drain of the whole run once the node answers takes a minute or two.
constexpr int kClockSpeed = 10;
// The agent gives up an exchange whose answer has not come by its deadline, measured on its own
// clock, and sends the message again later: here 25.6 s of real time. What the test waits for
// while the node holds the exchange is bounded within that, so that a drain that held the
// workers fails here and not by a resend. (On two loaded cores the held phase takes a second or
// two.)
constexpr auto kHeldExchangeLimit =
    std::chrono::duration_cast<std::chrono::milliseconds>(Common::TransferLimits::kNodeExchange) / kClockSpeed;

// A number the agent wrote, as a number or as text.
std::int64_t Number(const json& object, const std::string& key) {
    if (!object.is_object() || !object.contains(key)) return -1;
    const json& value = object[key];
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_string()) return -1;
    try {
        return std::stoll(value.get<std::string>());
    } catch (const std::exception&) {
        return -1;
    }
}

// The request id of a task status carried by a process message, or -1 for another message.
std::int64_t StatusRequestId(const json& message) {
    if (Number(message, "actionCode") != 32027 || !message.value("value", json()).is_string()) return -1;
    const json status = json::parse(message["value"].get<std::string>(), nullptr, false);
    return Number(status, "status") >= 0 ? Number(status, "requestId") : -1;
}

// A server task for the recording module; its long expiry keeps it valid on the fast clock.
json Task(std::uint32_t requestId) {
    return {{"type", 32027},
            {"value", kProduct},
            {"status", 0},
            {"data",
             {{"requestId", requestId},
              {"productCode", kProduct},
              {"actionCode", kActionCode},
              {"taskName", "burst " + std::to_string(requestId)},
              {"parameters", json::object()},
              {"schedule", {{"period", 600}}}}}};
}

std::string RestTask(std::uint32_t requestId) {
    const json task{{"data",
                     {{"requestId", std::to_string(requestId)},
                      {"productCode", std::to_string(kProduct)},
                      {"actionCode", std::to_string(kActionCode)},
                      {"taskName", "rest " + std::to_string(requestId)}}}};
    return TaskServiceRequest(kGuid, task.dump());
}

// Rows left in the agent's output queue, read with SQLite itself; -1 when it cannot be read.
std::int64_t QueuedRows() {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(CoreMachine::DataBaseFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM OUTPUT_MQ", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// Looks every 100 ms: each look reads the node's whole record, the agent's log or its database.
bool Polled(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return EventuallyEvery(100ms, condition, limit);
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class StatusBurstTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level the agent runs at unless told otherwise; room for every line of the run, so
        // the queue order is read from one file.
        Orvena::Testing::WriteFile(AgentLogFile().parent_path() / "LogLevel.log", "4\nMaxLogSizeMB=256\n");
        settings.port = Orvena::Testing::FreeLoopbackPort();
        // Minutes: the agent takes its broker from its second registration, 18 s after the first.
        settings.registerPeriod = 3;
        machine.Configure(settings);
        // The agent's identity, which the local task service takes as its bearer token.
        ASSERT_TRUE(Guid().Set(kGuid));
        const fs::path target = fs::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / kModule;
        fs::copy_file(fs::path(ORV_RECORDING_MODULES_DIR) / kModule, target, fs::copy_options::overwrite_existing);
        Orvena::Outside::WriteFakeConfiguration(machine.log.Root(), kModule, {{"codes", {kActionCode}}});
        Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), std::to_string(kClockSpeed));
        broker.Start();
        // Open until the agent is registered: the registration waits for the node link, which a
        // held exchange keeps.
        SetNode(false);
    }
    // The node: it registers the agent with the broker and answers process messages, holding
    // its answers to task statuses (the drain's exchanges) while `gateClosed`. Other process
    // messages (the pending-task requests) are answered at once, though they too wait for the
    // agent's node link while the drain holds it.
    void SetNode(bool gateClosed) {
        const json accepted = json{{"result", 0}, {"text", "[]"}}.dump();
        json script = Script({RegisterRule(200, {{"status", true},
                                                 {"guid", kGuid},
                                                 {"token", "node-token-burst"},
                                                 {"brokerIp", MosquittoBroker::kHost},
                                                 {"brokerPort", broker.Port()},
                                                 {"topic", kTopic},
                                                 {"responseTopic", kResponseTopic},
                                                 {"updateTaskMqtt", true}}),
                              {{"method", "POST"},
                               {"path", kMessagePath},
                               {"bodyContains", "requestId"},
                               {"gate", kGate},
                               {"body", accepted}},
                              {{"method", "POST"}, {"path", kMessagePath}, {"body", accepted}}});
        if (gateClosed) script["closedGates"] = json::array({kGate});
        machine.node->SetScript(script);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Agent log (last 60,000 characters):\n" << AgentLogEnd() << std::endl;
        KillService(_service);
    }

    void Start() {
        std::vector<const char*> argv{ORV_AGENT_EXECUTABLE, "service-nosvc", nullptr};
        ASSERT_EQ(posix_spawn(&_service, ORV_AGENT_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
        ASSERT_TRUE(Polled([] { return AgentLog().find("OCORE Agent started") != std::string::npos; }, 180s));
        ASSERT_TRUE(broker.WaitForLog(std::string("Sending SUBACK to ") + kGuid, 1, 180s)) << broker.LogText();
        ASSERT_TRUE(Polled([&] { return TaskServiceAnswers(settings.port); }, 180s)) << "the task service on port " << settings.port;
    }

    // Publishes the tasks over one connection of mosquitto_pub, one message a line.
    void Publish(std::uint32_t first, std::uint32_t last) {
        const Orvena::Testing::TempDir folder;
        const fs::path file = folder.Path() / "tasks";
        std::string lines;
        for (std::uint32_t id = first; id <= last; ++id) lines += Task(id).dump() + "\n";
        Orvena::Testing::WriteFile(file, lines);
        std::string command = "mosquitto_pub";
        for (const auto& argument : broker.ClientArguments()) command += " " + Quoted(argument);
        command += " -t " + Quoted(kTopic) + " -q 1 -l < " + Quoted(file.string());
        const auto result = Orvena::Testing::RunProcess("/bin/sh", {"-c", command}, {}, 300);
        ASSERT_EQ(result.exitStatus, 0) << result.output;
    }

    // The request ids of the statuses the node received, in the order it received them.
    std::vector<std::int64_t> StatusesAtTheNode() const {
        std::vector<std::int64_t> ids;
        for (const auto& record : machine.node->Records()) {
            if (record.value("target", "") != kMessagePath) continue;
            const json message = json::parse(Common::Base64Decode(record.value("bodyBase64", "")), nullptr, false);
            if (const auto id = StatusRequestId(message); id > 0) ids.push_back(id);
        }
        return ids;
    }

    // The request ids of the statuses the agent queued, in queue order (its "Enqueue" lines are
    // written under the queue's lock, with the push).
    static std::vector<std::int64_t> StatusesQueued() {
        std::vector<std::int64_t> ids;
        std::istringstream lines(AgentLog());
        const std::string mark = "Enqueue ";
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(mark + "{");
            if (at == std::string::npos) continue;
            const json message = json::parse(line.substr(at + mark.size()), nullptr, false);
            if (const auto id = StatusRequestId(message); id > 0) ids.push_back(id);
        }
        return ids;
    }

    // The request ids of the tasks the recording module ran.
    std::set<std::int64_t> Runs() const {
        std::set<std::int64_t> ids;
        for (const json& run : Orvena::Outside::ReadFakeCalls(machine.log.Root(), kModule)) {
            ids.insert(Number(run["parameters"].value("ParameterRequestId", json::object()), "value"));
        }
        return ids;
    }
    bool Ran(std::int64_t requestId) const { return Runs().count(requestId) != 0; }

    CoreMachine machine;
    CoreMachine::Settings settings;
    MosquittoBroker broker;
    pid_t _service = -1;
};

TEST_F(StatusBurstTest, TasksRunWhileTheDrainIsInsideOneExchangeAndEachStatusReachesTheNodeOnceInOrder) {
    Start();
    // The first task's status starts the drain, and the node holds that exchange.
    SetNode(true);
    Publish(1, 1);
    ASSERT_TRUE(Polled([&] { return !StatusesAtTheNode().empty(); }, 300s)) << "the drain reaches the node";
    const auto held = std::chrono::steady_clock::now();

    // The whole burst runs while the drain waits for the node: a worker that queued a status goes
    // on to the next task at once. Had the workers waited for the drain, they would all stand
    // still behind this one exchange.
    Publish(2, kBurst);
    ASSERT_TRUE(Polled([&] { return Runs().size() >= static_cast<std::size_t>(kBurst); }, kHeldExchangeLimit / 2))
        << Runs().size() << " of the burst ran while the node held the drain's exchange";
    // A task pushed now runs, and a task of the local task service runs and is answered, too.
    Publish(kBurst + 1, kBurst + 1);
    ASSERT_TRUE(Polled([&] { return Ran(kBurst + 1); }, kHeldExchangeLimit / 4));
    const std::string answer = Exchange(settings.port, RestTask(kBurst + 2), kHeldExchangeLimit / 4);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    const json body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(Number(body, "status"), 2) << answer << " (2: it ran; 7: it was still waiting)";
    // Every status of the run is queued, and all the while the drain was inside its first
    // exchange (a second one would mean the agent gave that exchange up).
    constexpr std::size_t kAll = kBurst + 2;
    ASSERT_TRUE(Polled([&] { return StatusesQueued().size() >= kAll; }, kHeldExchangeLimit / 4)) << StatusesQueued().size();
    EXPECT_EQ(StatusesAtTheNode().size(), 1u) << "the drain gave up the exchange the node holds";
    std::cout << "the burst, a pushed task and a task of the task service ran while the node held the drain's first exchange "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held).count() << " ms"
              << std::endl;

    // The node answers: the drain sends everything queued. Once the queue is empty every status
    // has been accepted (a row leaves the queue only then), so the record is complete.
    SetNode(false);
    ASSERT_TRUE(Polled([] { return QueuedRows() == 0; }, 1200s)) << QueuedRows() << " rows left";
    const auto received = StatusesAtTheNode();
    std::map<std::int64_t, int> times;
    for (const auto id : received) ++times[id];
    EXPECT_EQ(times.size(), kAll);
    for (const auto& [id, count] : times) EXPECT_EQ(count, 1) << "status of task " << id;
    EXPECT_EQ(received, StatusesQueued());
}

}  // namespace
}  // namespace Orvena::CORE::Testing
