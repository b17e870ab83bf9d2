// The agent's own service, started as a process, fed JSON nested far deeper than a parser's
// recursion reaches and a flood of refused requests: it refuses each, stays up, and its log grows
// by a bounded amount.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"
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

constexpr const char* kGuid = "0C4E8A61-2F3B-4D7C-9E15-6A8B0D2F4C73";
const std::string kTopic = std::string("agents/") + kGuid + "/tasks";
const std::string kResponseTopic = std::string("agents/") + kGuid + "/responses";
// Deep enough to overflow a JSON parser's recursion on the stack of the thread reading it, and
// small enough for the task service's body limit.
const std::string kDeepJson(200'000, '[');

std::string TaskRequest(const std::string& body, const std::string& token) {
    return "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `count` copies of `request` on one kept-alive connection, writing and reading side by
// side; how many answers began with `status`.
std::size_t Exchange(std::uint16_t port, const std::string& request, std::size_t count, const std::string& status) {
    const int socket = ConnectTo(port);
    if (socket < 0) return 0;
    std::jthread writer([&] {
        for (std::size_t sent = 0; sent < count; ++sent) {
            for (std::size_t at = 0; at < request.size();) {
                const ssize_t written = ::send(socket, request.data() + at, request.size() - at, MSG_NOSIGNAL);
                if (written <= 0) return;
                at += static_cast<std::size_t>(written);
            }
        }
    });
    const std::string head = "HTTP/1.1 " + status;
    std::size_t answers = 0;
    std::string pending;
    char buffer[64 * 1024];
    // A bound against a hang; the loop ends on the count.
    const auto deadline = std::chrono::steady_clock::now() + 20min;
    while (answers < count && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0) continue;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t at = 0;
        for (auto found = pending.find(head); found != std::string::npos; found = pending.find(head, at)) {
            ++answers;
            at = found + head.size();
        }
        const std::size_t partial = pending.size() >= head.size() ? pending.size() - (head.size() - 1) : 0;
        pending.erase(0, std::max(at, partial));
    }
    ::shutdown(socket, SHUT_RDWR);
    writer.join();
    ::close(socket);
    return answers;
}

class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level the agent runs at unless told otherwise.
        Orvena::Testing::WriteFile(AgentLogFile().parent_path() / "LogLevel.log", "4");
        // The tests check that the task service answers there (Listens).
        settings.port = Orvena::Testing::FreeLoopbackPort();
        machine.Configure(settings);
        // The agent's identity, which the local task service takes as its bearer token; the node
        // confirms it at each registration.
        ASSERT_TRUE(Guid().Set(kGuid));
        machine.node->SetScript(Script({RegisterRule(200, RegisterAnswer(true, kGuid, "node-token-hostile"))}));
        Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Agent log:\n" << AgentLog().substr(0, 60000) << std::endl;
        Stop();
    }

    void Start() {
        std::vector<const char*> argv{ORV_AGENT_EXECUTABLE, "service-nosvc", nullptr};
        ASSERT_EQ(posix_spawn(&_service, ORV_AGENT_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
        ++_starts;
        ASSERT_TRUE(Logged("OCORE Agent started", _starts));
    }
    void Stop() { KillService(_service); }
    // Whether the service process is still there (a crash ends it).
    bool Running() const { return ServiceRunning(_service); }
    // Whether the task service listens (a path it does not serve, which it answers unlogged).
    bool Listens() const { return Exchange(settings.port, "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1, "404") == 1; }
    // Whether the task service answers a well-formed task of its own caller.
    bool Answers() const {
        const nlohmann::json task{{"data", {{"requestId", "1"}, {"productCode", "100"}, {"actionCode", "1"}, {"taskName", "t"}}}};
        return Exchange(settings.port, TaskRequest(task.dump(), kGuid), 1, "200") == 1;
    }

    CoreMachine machine;
    CoreMachine::Settings settings;
    pid_t _service = -1;
    std::size_t _starts = 0;
};

TEST_F(HostileInputTest, DeepJsonOverTheTaskServiceIsRefusedAndTheServiceGoesOn) {
    Start();
    ASSERT_TRUE(Eventually([&] { return Listens(); }, 180s))
        << "the task service listens";
    EXPECT_EQ(Exchange(settings.port, TaskRequest(kDeepJson, kGuid), 1, "400"), 1u);
    EXPECT_TRUE(Logged("JSON nesting deeper than 64 levels refused"));
    EXPECT_TRUE(Answers());
    EXPECT_TRUE(Running());
}

TEST_F(HostileInputTest, TwentyThousandRefusedRequestsGrowTheLogByLessThanAMegabyte) {
    Start();
    ASSERT_TRUE(Eventually([&] { return Listens(); }, 180s));
    const auto before = AgentLog().size();
    // The task service's own test sends 100,000; against the whole agent under the sanitizers a
    // fifth keeps the suite's time in bounds and still discriminates: unthrottled, 20,000 refusal
    // lines of some 150 bytes would grow the log by about 3 MB.
    constexpr std::size_t kRequests = 20'000;
    EXPECT_EQ(Exchange(settings.port, TaskRequest("{}", "wrong"), kRequests, "401"), kRequests);
    EXPECT_TRUE(Answers());
    EXPECT_LT(AgentLog().size() - before, 1024u * 1024u);
    EXPECT_GE(Occurrences(AgentLog(), "unauthorized request"), 1u) << "the refusals still show";
    EXPECT_TRUE(Running());
}

TEST_F(HostileInputTest, ADeepRetainedMessageIsRefusedAfterEveryStart) {
    MosquittoBroker broker;
    broker.Start();
    machine.node->SetScript(Script({RegisterRule(200, {{"status", true},
                                                       {"guid", kGuid},
                                                       {"token", "node-token-hostile"},
                                                       {"brokerIp", MosquittoBroker::kHost},
                                                       {"brokerPort", broker.Port()},
                                                       {"topic", kTopic},
                                                       {"responseTopic", kResponseTopic},
                                                       {"updateTaskMqtt", true}})}));
    // Left on the topic, it reaches the agent each time it subscribes.
    ASSERT_EQ(broker.PublishFile(kTopic, kDeepJson, true).exitStatus, 0);
    for (std::size_t start = 1; start <= 2; ++start) {
        Start();
        ASSERT_TRUE(broker.WaitForLog(std::string("Sending SUBACK to ") + kGuid, start, 180s)) << broker.LogText();
        ASSERT_TRUE(Logged("JSON nesting deeper than 64 levels refused", start));
        EXPECT_TRUE(Eventually([&] { return Listens(); }, 180s));
        EXPECT_TRUE(Answers());
        EXPECT_TRUE(Running()) << "start " << start;
        Stop();
    }
    EXPECT_EQ(AgentLog().find(std::string(1000, '[')), std::string::npos) << "the message is quoted cut short";
}

}  // namespace
}  // namespace Orvena::CORE::Testing
