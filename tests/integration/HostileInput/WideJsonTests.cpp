// The agent's own service, started as a process, fed JSON that is wide but shallow on every
// channel that reads it: a broker client's message, the node's register and pending-task
// answers, a local caller's task service body and the hub's WebSocket messages. Each is refused
// (or read) within its source's bound, the service's peak resident size stays small through the
// whole table, and the next valid task of each channel runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"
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
using Orvena::Testing::BrokerSubscriber;
using Orvena::Testing::MosquittoBroker;

constexpr const char* kGuid = "3D7A9C15-6E2B-4F80-A1D4-9B5C7E3F2A68";
const std::string kTopic = std::string("agents/") + kGuid + "/tasks";
const std::string kResponseTopic = std::string("agents/") + kGuid + "/responses";
const std::string kModule = "Orvena.Agent.RecordingOktLibrary.so";
const std::string kMessagePath = "/node/CommunicationNodeV2/processMessage";
// The action of the inventory module that the recording module answers: a run of it is the
// proof that a valid task went all the way after the wide one.
constexpr std::uint32_t kModuleAction = 1001;
// What the service may hold at its peak, through every case of the table.
constexpr std::uint64_t kPeakResidentLimit = 100u * 1024 * 1024;
// The sanitizers' build maps some 400 MB of instrumented image, shadow and allocator before the
// service reads a byte of outside input: there the limit holds for what the table adds to the
// peak the service reached by its start, elsewhere for the peak itself. Each 8 bytes the service
// touches there also make one byte of shadow resident, so of what the table adds, 8/9 is the
// service's own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// "[0,0,...]" of about `bytes` bytes: two bytes a value, a property-tree node of some 300 bytes.
std::string WideArray(std::size_t bytes) {
    std::string text = "[0";
    text.reserve(bytes + 2);
    while (text.size() + 3 <= bytes) text += ",0";
    return text + "]";
}

// A task of the recording module, as every channel carries it.
nlohmann::json TaskData(int requestId) {
    return {{"requestId", std::to_string(requestId)},
            {"productCode", "1"},
            {"actionCode", std::to_string(kModuleAction)},
            {"taskName", "after the wide one"},
            {"parameters", {{"Path", "C:\\Temp"}}}};
}
nlohmann::json PushedTask(int requestId, int product = 1, std::uint32_t action = kModuleAction) {
    nlohmann::json data = TaskData(requestId);
    data["productCode"] = std::to_string(product);
    data["actionCode"] = std::to_string(action);
    return {{"type", 32027}, {"value", product}, {"status", 0}, {"data", data}};
}

// One request to the task service; the answer's status line, empty when there was none.
std::string PostTask(std::uint16_t port, const std::string& body) {
    return StatusLine(Exchange(port, TaskServiceRequest(kGuid, body), Orvena::Testing::Scaled(120s), HasStatusLine));
}

struct Case {
    const char* name;
    // Sends the wide text and waits until the service has dealt with it.
    std::function<void()> sendWide;
    // Sends a valid task on the same channel and waits until it has run.
    std::function<void()> sendValid;
};

class WideJsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::WriteFile(AgentLogFile().parent_path() / "LogLevel.log", "4");
        settings.port = Orvena::Testing::FreeLoopbackPort();
        // A registration every minute of the agent's clock, which runs ten times as fast.
        settings.registerPeriod = 1;
        machine.Configure(settings);
        ASSERT_TRUE(Guid().Set(kGuid));
        Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");
        const fs::path target = fs::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / kModule;
        fs::copy_file(fs::path(ORV_RECORDING_MODULES_DIR) / kModule, target, fs::copy_options::overwrite_existing);
        Orvena::Outside::WriteFakeConfiguration(machine.log.Root(), kModule, {{"codes", {kModuleAction}}});
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Agent log (last 60,000 characters):\n" << AgentLogEnd() << std::endl;
        Stop();
    }

    void Start() {
        // The sanitizer keeps what the program frees in quarantine (256 MB by default) to catch
        // late uses; that is the sanitizer's memory, not the service's, so it is kept small here.
        std::vector<std::string> variables;
        bool sanitizerOptions = false;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            std::string entry(*variable);
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
                entry += ":quarantine_size_mb=8";
                sanitizerOptions = true;
            }
            variables.push_back(std::move(entry));
        }
        if (!sanitizerOptions) variables.push_back("ASAN_OPTIONS=quarantine_size_mb=8");
        std::vector<char*> environment;
        for (auto& entry : variables) environment.push_back(entry.data());
        environment.push_back(nullptr);
        std::vector<const char*> argv{ORV_AGENT_EXECUTABLE, "service-nosvc", nullptr};
        ASSERT_EQ(posix_spawn(&_service, ORV_AGENT_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv.data()),
                              environment.data()),
                  0);
        ++_starts;
        ASSERT_TRUE(Logged("OCORE Agent started", _starts));
        _startPeak = PeakResident();
    }
    // The service has started once its channels answer: what it builds until then (its broker
    // session, its task service or hub connection, its first registration) is the start's, not
    // the table's. On a loaded machine much of that comes after the start line.
    void Started() { _startPeak = PeakResident(); }
    void Stop() { KillService(_service); }
    bool Running() const { return ServiceRunning(_service); }

    // The service's peak resident size so far, in bytes.
    std::uint64_t PeakResident() const {
        std::ifstream status("/proc/" + std::to_string(_service) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
        }
        return 0;
    }

    // The peak as the limit counts it (see kSanitized).
    std::uint64_t Peak() const {
        if (!kSanitized) return PeakResident();
        return (PeakResident() - _startPeak) / 9 * 8;
    }

    // Each case in turn: the wide text, the peak within the limit, then a valid task on the
    // same channel, with the service still up. Stops at the first fatal failure.
    void RunTable(std::span<const Case> cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            c.sendWide();
            if (HasFatalFailure()) return;
            EXPECT_LT(Peak(), kPeakResidentLimit);
            c.sendValid();
            if (HasFatalFailure()) return;
            EXPECT_TRUE(Running());
        }
    }

    std::size_t Runs() const { return Orvena::Outside::ReadFakeCalls(machine.log.Root(), kModule).size(); }
    bool RunsReach(std::size_t count) const {
        return Eventually([&] { return Runs() >= count; }, 120s);
    }

    // The node's script: the register answer (what `registerBody` holds, or an accepted one that
    // names the broker) and the process-message answer `messageBody`, with the hub's messages.
    // `hubMore`: further members of the hub's script (its handshake answer, connections to drop).
    void Answer(const std::string& registerBody, const std::string& messageBody,
                const nlohmann::json& hubSend = nlohmann::json::array(), const nlohmann::json& hubMore = nlohmann::json::object()) {
        const auto rule = [&](const std::string& path, const std::string& body, const char* file) {
            // Long bodies go through files: the script is read again on every request.
            Orvena::Testing::WriteFile(machine.node->Folder() / file, body);
            return nlohmann::json{{"method", "POST"}, {"path", path}, {"status", 200}, {"bodyFile", (machine.node->Folder() / file).string()}};
        };
        nlohmann::json hub{{"send", hubSend}};
        hub.update(hubMore);
        machine.node->SetScript({{"rules", {rule("/node/CommunicationNodeV2/register", registerBody, "register.json"),
                                            rule(kMessagePath, messageBody, "message.json")}},
                                 {"keepBodyLimit", 4096},
                                 {"hub", hub}});
    }
    nlohmann::json BrokerAnswer() const {
        return {{"status", true},       {"guid", kGuid},           {"token", "node-token-wide"}, {"brokerIp", MosquittoBroker::kHost},
                {"brokerPort", broker.Port()}, {"topic", kTopic}, {"responseTopic", kResponseTopic},
                {"updateTaskMqtt", true}};
    }
    nlohmann::json HubAnswer() const {
        return {{"status", true},
                {"guid", kGuid},
                {"token", "node-token-wide"},
                {"isEnableServerNotification", true},
                {"serverNotificationUrl", "wss://127.0.0.1:" + std::to_string(machine.node->Port()) + "/hub"}};
    }
    static std::string PendingAnswer(const std::string& list) { return nlohmann::json{{"result", 0}, {"text", list}}.dump(); }

    // Accepted registrations, each logged once the agent has taken it up. After a failed one the
    // agent drops pushed tasks until the next accepted one is taken up, which is some time after
    // its answer is logged ("Server has sent back a response").
    std::size_t AcceptedRegistrations() const { return Occurrences(AgentLog(), "Register accepted by server"); }

    // Publishes a task and waits for the agent's acknowledgement, sent once it is handed over.
    // The subscriber's own words (its "Timed out") come in the same text: only an acknowledgement
    // of status 1 counts.
    bool Push(const nlohmann::json& task) {
        BrokerSubscriber acknowledgements(broker, kResponseTopic, 1, 120);
        if (broker.Publish(kTopic, task.dump()).exitStatus != 0) return false;
        const auto acknowledgement = nlohmann::json::parse(acknowledgements.Wait(), nullptr, false);
        return acknowledgement.is_object() && acknowledgement.contains("status") && acknowledgement["status"] == "1";
    }

    CoreMachine machine;
    CoreMachine::Settings settings;
    MosquittoBroker broker;
    pid_t _service = -1;
    std::size_t _starts = 0;
    std::uint64_t _startPeak = 0;
};

TEST_F(WideJsonTest, WideTextOnTheBrokerNodeAndTaskServiceIsRefusedWithinTheBound) {
    broker.Start();
    Answer(BrokerAnswer().dump(), PendingAnswer("[]"));
    Start();
    ASSERT_TRUE(broker.WaitForLog(std::string("Sending SUBACK to ") + kGuid, 1, 180s)) << broker.LogText();
    ASSERT_TRUE(EventuallyEvery(100ms, [&] { return TaskServiceAnswers(settings.port); }, 180s)) << "the task service on port " << settings.port;
    Started();
    int requestId = 100;
    const Case cases[] = {
        {"20 MB array over MQTT",
         [&] {
             ASSERT_EQ(broker.PublishFile(kTopic, WideArray(20'000'000), false).exitStatus, 0);
             ASSERT_TRUE(Logged("refused: a task is at most 262144 bytes"));
         },
         [&] {
             const auto before = Runs();
             ASSERT_TRUE(Push(PushedTask(++requestId)));
             ASSERT_TRUE(RunsReach(before + 1));
         }},
        {"4 MB register answer with a 2 M-element array",
         [&] {
             const auto refusals = Occurrences(AgentLog(), "refused: a node answer holds at most");
             std::string body = BrokerAnswer().dump();
             body.pop_back();
             Answer(body + R"(,"inventory":)" + WideArray(4'000'000) + "}", PendingAnswer("[]"));
             ASSERT_TRUE(Logged("refused: a node answer holds at most", refusals + 1));
         },
         [&] {
             const auto before = AcceptedRegistrations();
             Answer(BrokerAnswer().dump(), PendingAnswer("[]"));
             ASSERT_TRUE(Eventually([&] { return AcceptedRegistrations() > before; }, 180s));
             const auto runs = Runs();
             ASSERT_TRUE(Push(PushedTask(++requestId)));
             ASSERT_TRUE(RunsReach(runs + 1));
         }},
        {"4 MB pending-task answer with a 2 M-element list",
         [&] {
             Answer(BrokerAnswer().dump(), PendingAnswer(WideArray(4'000'000)));
             // The server asks for the pending tasks with a task of the core.
             ASSERT_TRUE(Push(PushedTask(++requestId, 0, 32027)));
             ASSERT_TRUE(Logged("refused: a pending-task list holds at most"));
         },
         [&] {
             const auto before = Runs();
             Answer(BrokerAnswer().dump(), PendingAnswer(nlohmann::json::array({PushedTask(++requestId)}).dump()));
             ASSERT_TRUE(Push(PushedTask(++requestId, 0, 32027)));
             ASSERT_TRUE(RunsReach(before + 1));
         }},
        {"250 KB array to the task service",
         [&] {
             EXPECT_EQ(PostTask(settings.port, WideArray(250'000)), "HTTP/1.1 400 Bad Request");
             ASSERT_TRUE(Logged("refused: a task holds at most 16384 values"));
         },
         [&] {
             const auto before = Runs();
             EXPECT_EQ(PostTask(settings.port, nlohmann::json{{"data", TaskData(++requestId)}}.dump()), "HTTP/1.1 200 OK");
             ASSERT_TRUE(RunsReach(before + 1));
         }},
    };
    RunTable(cases);
    if (HasFatalFailure()) return;
    EXPECT_LT(Peak(), kPeakResidentLimit) << "through the whole table";
    EXPECT_EQ(AgentLog().find(WideArray(1000).substr(0, 1000)), std::string::npos) << "no wide text is quoted whole";
}

// The hub's messages are the WebSocket channel's, which runs in place of the task service once
// the node enables the notification server.
TEST_F(WideJsonTest, WideHubMessagesAreRefusedWithinTheBoundAndTheNextTaskRuns) {
    // A registration rebuilds a hub client that is still connecting, so a handshake answer that
    // takes longer than a period to read (3 MB on a loaded machine) would never be read: here
    // only a start registers. A day of the agent's clock (ten times as fast) is 2.4 hours of
    // real time, longer than the test may run (its time limit: 30 minutes times the scale of 3).
    // The hub's address comes with the start's registration, and the channel connects again by
    // itself after a refused handshake, within a minute of the agent's clock.
    settings.registerPeriod = 24 * 60;
    machine.Configure(settings);
    Answer(HubAnswer().dump(), PendingAnswer("[]"));
    Start();
    const auto hubFrames = [&] {
        std::size_t replies = 0;
        for (const auto& record : machine.node->Records()) {
            if (record.value("hub", "") == "frame" && record.value("text", "").find("SendMessageWeb") != std::string::npos) {
                ++replies;
            }
        }
        return replies;
    };
    // The handshakes the agent has accepted, one per connection it serves.
    const auto connections = [] { return Occurrences(AgentLog(), "[WEBSOCKET] connected to"); };
    const auto openHubConnections = [&] {
        std::set<std::uint64_t> open;
        for (const auto& record : machine.node->Records()) {
            const std::string event = record.value("hub", "");
            if (event == "open") open.insert(record.value("connection", std::uint64_t{0}));
            if (event == "closed") open.erase(record.value("connection", std::uint64_t{0}));
        }
        return open.size();
    };
    // Waits until the agent serves a connection accepted after the `before`-th and the node holds no
    // other open. The node sends a message over any connection it has answered, so one the agent
    // has given up but the node has not yet seen close would take the message with it.
    const auto connected = [&](std::size_t before) {
        ASSERT_TRUE(EventuallyEvery(100ms, [&] { return connections() > before && openHubConnections() == 1; }, 180s))
            << "the agent connects to the hub, on the one connection open";
    };
    connected(0);
    if (HasFatalFailure()) return;
    Started();
    const std::string invocationHead = R"({"type":1,"target":"OnMessage","arguments":[)";
    const auto send = [&](const nlohmann::json& items) { Answer(HubAnswer().dump(), PendingAnswer("[]"), items); };
    // Refusals of hub messages share one line a minute (the log throttle's; its counts are the
    // hub client's own test's): a case whose refusal must show for itself after another's gets a
    // service of its own, which has logged no refusal yet.
    const auto freshService = [&] {
        const auto before = connections();
        EXPECT_LT(Peak(), kPeakResidentLimit) << "through the cases of the service before";
        Stop();
        Start();
        if (HasFatalFailure()) return;
        connected(before);
        if (!HasFatalFailure()) Started();
    };
    int requestId = 200;
    const auto validTask = [&] {
        const auto before = Runs();
        const auto replies = hubFrames();
        const nlohmann::json invocation{
            {"type", 1},
            {"target", "OnMessage"},
            {"arguments", nlohmann::json::array({{{"request", nlohmann::json{{"data", TaskData(++requestId)}}.dump()},
                                                  {"requestKind", 0}}})}};
        send(nlohmann::json::array({{{"id", "valid-" + std::to_string(requestId)}, {"message", invocation}}}));
        ASSERT_TRUE(RunsReach(before + 1));
        ASSERT_TRUE(Eventually([&] { return hubFrames() > replies; }, 120s)) << "the task is answered";
    };
    const Case cases[] = {
        {"3 MB hub message: past the length of any",
         [&] {
             send(nlohmann::json::array(
                 {{{"id", "long"}, {"head", invocationHead + "0"}, {"text", ",0"}, {"repeat", 1'500'000}, {"tail", "]}"}}}));
             ASSERT_TRUE(Logged("refused: a hub message is at most"));
         },
         validTask},
        {"500 KB hub message of 250,000 arguments",
         [&] {
             freshService();
             if (HasFatalFailure()) return;
             send(nlohmann::json::array(
                 {{{"id", "wide"}, {"head", invocationHead + "0"}, {"text", ",0"}, {"repeat", 250'000}, {"tail", "]}"}}}));
             ASSERT_TRUE(Logged("refused: a hub message holds at most"));
         },
         validTask},
        {"3 MB handshake answer: refused, and the connection is made again",
         [&] {
             // The open connection is dropped; the ones the agent makes again are answered wide.
             std::uint64_t open = 0;
             for (const auto& record : machine.node->Records()) {
                 if (record.value("hub", "") == "open") open = std::max(open, record.value("connection", std::uint64_t{0}));
             }
             Answer(HubAnswer().dump(), PendingAnswer("[]"), nlohmann::json::array(),
                    {{"dropUpTo", open},
                     {"handshake", {{"head", R"({"accepted":[0)"}, {"text", ",0"}, {"repeat", 1'500'000}, {"tail", "]}"}}}});
             ASSERT_TRUE(Logged("refused: a hub's handshake answer is at most 16384 bytes"));
         },
         [&] {
             // The hub accepts handshakes again; the task goes out once the agent is back.
             const auto before = connections();
             send(nlohmann::json::array());
             connected(before);
             if (HasFatalFailure()) return;
             validTask();
         }},
        {"200 KB task of 100,000 values inside a hub message",
         [&] {
             send(nlohmann::json::array({{{"id", "wide-task"},
                                          {"head", invocationHead + R"({"requestKind":0,"request":"[0)"},
                                          {"text", ",0"},
                                          {"repeat", 100'000},
                                          {"tail", R"(]"}]})"}}}));
             ASSERT_TRUE(Logged("refused: a task holds at most 16384 values"));
         },
         validTask},
    };
    RunTable(cases);
    if (HasFatalFailure()) return;
    EXPECT_LT(Peak(), kPeakResidentLimit) << "through the rest of the table";
}

}  // namespace
}  // namespace Orvena::CORE::Testing
