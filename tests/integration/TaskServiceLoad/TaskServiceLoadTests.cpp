// The agent's own service, started as a process, with its local task service under connection
// load: as many kept-alive local callers as it takes connections, sending back to back; local
// callers that open a connection for each request; peers on several addresses that hold every
// connection idle, or send a request head a byte at a time, and open each connection again as soon
// as the service closes it, some as fast as one thread can; twice as many peers as the service has
// slots, one such connection each; peers without the token that send request bodies a byte at a
// time, whole requests back to back, or a head and then nothing; and peers with the token that
// hold every connection with request bodies that never end. Every caller is answered: with its task's result while
// connections are only held, with 503 when every connection carries a request, and no connection
// ends without an answer. At the usual descriptor limit, one address flooding the service leaves
// the agent its own work: a task pushed over a real broker runs and its status reaches the test
// node, and the agent's registrations with that node go on.
//
// How long the loads last and how long an answer may take: see TaskServiceLoadSupport.h.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "tests/integration/TaskServiceLoad/TaskServiceLoadSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace TaskServiceLoad;

// As many connections as the task service takes at once.
constexpr std::size_t kServiceConnections = 64;
// A peer holds up to this many connections before its request bodies may give way.
constexpr std::size_t kPeerShare = 16;

// What a test's local callers got: their tasks' results, other answers, and connections closed
// without one.
struct Callers {
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> unanswered{0};
    std::mutex firstFailureMutex;
    // The first answer that was not a task's result.
    std::string firstFailure;

    void Count(const std::string& answer) {
        if (StartsWith(answer, "HTTP/1.1 200")) {
            ++answered;
            return;
        }
        ++(answer.empty() ? unanswered : refused);
        std::lock_guard lock(firstFailureMutex);
        if (firstFailure.empty()) firstFailure = answer.empty() ? "closed unanswered" : answer;
    }
    std::string Summary() const {
        return std::to_string(kServiceConnections) + " callers for " + std::to_string(LoadDuration().count()) + " ms, " +
               std::to_string(answered) + " answered, " + std::to_string(refused) + " refused, " +
               std::to_string(unanswered) + " closed unanswered";
    }
};

// As many local callers as the service takes connections, started at once and calling back to back
// for the load duration. Each is made by `newCaller`: a call sends task `id` and gives the answer it
// read (empty when none came); what they got is counted in `callers`.
using Call = std::function<std::string(int id)>;
template <typename NewCaller>
void RunLocalCallers(Callers& callers, NewCaller newCaller) {
    const auto duration = LoadDuration();
    std::atomic<bool> go{false};
    {
        std::vector<std::jthread> threads;
        for (std::size_t caller = 0; caller < kServiceConnections; ++caller) {
            threads.emplace_back([&, caller, call = Call(newCaller())] {
                while (!go) std::this_thread::yield();
                const auto end = Clock::now() + duration;
                int id = static_cast<int>(caller) * 1'000'000;
                while (Clock::now() < end) callers.Count(call(++id));
            });
        }
        go = true;
    }
}

// Connections held open on several addresses the way a peer that wants every connection holds
// them: idle ones that never send a byte; slow ones that send a request head a byte at a time;
// ones without the token that send a whole head and then a body a byte at a time, or a whole head
// and then nothing; and ones with the token that send a body at a rate the service accepts, never
// to its end. Each one the service closes is opened again at once, as fast as this one thread can.
class Holders {
public:
    enum class Kind {
        Idle,
        SlowHead,
        UnauthorizedBody,
        UnauthorizedHead,
        UnauthorizedRequests,
        AuthorizedBody,
        // Requests without the token pipelined, their answers never read.
        UnauthorizedPipelined,
        // A head without the token announcing a 16,000-byte body that never comes.
        UnauthorizedPromisedBody,
    };
    // A byte every half second: the service's deadline for a whole head is many of them away. A
    // body with the token comes a KiB every half second, above the rate the service asks of one.
    static constexpr auto kTrickle = 500ms;
    struct Group {
        std::string from;
        Kind kind;
        std::size_t count;
        // How often a slow head or body sends its next piece.
        std::chrono::milliseconds pace = kTrickle;
        // When not zero, each connection is closed this long after its open, and opened again.
        std::chrono::milliseconds hold{0};
    };

    Holders(std::uint16_t port, std::vector<Group> groups)
        : _port(port), _groups(std::move(groups)), _thread([this](std::stop_token stop) { Run(stop); }) {}

    // Whether every connection has been opened once.
    bool Full() const { return _full; }
    // Whether the holders are in place: every connection opened once, the service has answered as
    // many as send a whole head, and it has closed some of those that only hold a connection (to
    // make room, or at its deadline for a head), so that they have taken what they can.
    bool Settled() const {
        std::size_t heads = 0;
        bool onlyHolding = false;
        for (const auto& group : _groups) {
            if (group.kind == Kind::Idle || group.kind == Kind::SlowHead) {
                onlyHolding = true;
            } else if (group.kind != Kind::AuthorizedBody) {
                heads += group.count;
            }
        }
        return _full && _answered >= heads && (!onlyHolding || _closed >= 16);
    }
    // Connections the service closed (each then opened again).
    std::size_t Closed() const { return _closed; }
    // Of those, the ones the service closed without an answer.
    std::size_t ClosedUnanswered() const { return _closedUnanswered; }
    // Answers the held connections read.
    std::size_t Answered() const { return _answered; }
    // Requests sent back to back that were answered.
    std::size_t RequestsAnswered() const { return _requestsAnswered; }
    std::string Summary() const {
        return "held connections answered " + std::to_string(_answered) + ", closed " + std::to_string(_closed) +
               ", closed unanswered " + std::to_string(_closedUnanswered) + ", requests sent back to back answered " +
               std::to_string(_requestsAnswered);
    }

private:
    struct Held {
        const Group* group;
        std::unique_ptr<Connection> connection;
        Clock::time_point nextByte;
        bool answered = false;
        Clock::time_point openedAt{};
    };

    static constexpr std::size_t kAuthorizedPiece = 1024;

    void Open(Held& held) {
        held.connection = std::make_unique<Connection>(_port, held.group->from);
        held.answered = false;
        held.openedAt = Clock::now();
        held.nextByte = Clock::now() + held.group->pace;
        switch (held.group->kind) {
            case Kind::Idle:
                break;
            case Kind::SlowHead:
                held.connection->Send("POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                break;
            case Kind::UnauthorizedBody:
                held.connection->Send("POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n"
                                      "Content-Type: application/json\r\nContent-Length: 250000\r\n\r\n{\"data\":");
                break;
            case Kind::UnauthorizedHead:
                held.connection->Send("POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n"
                                      "Content-Length: 0\r\n\r\n");
                break;
            case Kind::UnauthorizedRequests:
                held.connection->Send(std::string(kUnauthorizedRequest));
                break;
            case Kind::AuthorizedBody:
                held.connection->Send(std::string("POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                                      kGuid + "\r\nContent-Type: application/json\r\nContent-Length: 200000\r\n\r\n{\"data\":");
                break;
            case Kind::UnauthorizedPipelined: {
                std::string pipelined;
                for (int i = 0; i < 100; ++i) pipelined += kUnauthorizedRequest;
                // Without waiting: a socket that takes no more is left as it is.
                ::send(held.connection->Descriptor(), pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                break;
            }
            case Kind::UnauthorizedPromisedBody:
                held.connection->Send("POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n"
                                      "Content-Type: application/json\r\nContent-Length: 16000\r\n\r\n");
                break;
        }
    }

    void Trickle(Held& held) {
        switch (held.group->kind) {
            case Kind::Idle:
                break;
            case Kind::SlowHead:
                held.connection->Send("X");
                break;
            case Kind::UnauthorizedBody:
                held.connection->Send(" ");
                break;
            case Kind::UnauthorizedHead:
            case Kind::UnauthorizedRequests:
            case Kind::UnauthorizedPipelined:
            case Kind::UnauthorizedPromisedBody:
                break;
            case Kind::AuthorizedBody:
                held.connection->Send(std::string(kAuthorizedPiece, ' '));
                break;
        }
    }

    void Run(const std::stop_token& stop) {
        std::vector<Held> held;
        for (const auto& group : _groups) {
            for (std::size_t i = 0; i < group.count; ++i) {
                held.push_back({&group, nullptr, {}});
                Open(held.back());
            }
        }
        _full = true;
        std::vector<pollfd> ready(held.size());
        while (!stop.stop_requested()) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                // Pipelined answers are never read: only the service's close is watched for.
                const short events = held[i].group->kind == Kind::UnauthorizedPipelined ? POLLRDHUP : POLLIN;
                ready[i] = {held[i].connection->Descriptor(), events, 0};
            }
            ::poll(ready.data(), ready.size(), 50);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < held.size(); ++i) {
                auto& one = held[i];
                if (one.group->hold > 0ms && now - one.openedAt >= one.group->hold) {
                    Open(one);
                    continue;
                }
                if (one.group->kind == Kind::UnauthorizedPipelined) {
                    if ((ready[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
                    char first[9] = {};
                    const auto peeked = ::recv(one.connection->Descriptor(), first, 9, MSG_PEEK | MSG_DONTWAIT);
                    ++_closed;
                    if (peeked == 9 && StartsWith(std::string(first, 9), "HTTP/1.1 ")) {
                        ++_answered;
                    } else {
                        ++_closedUnanswered;
                    }
                    Open(one);
                    continue;
                }
                if ((ready[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    char chunk[1024];
                    const auto read = ::recv(one.connection->Descriptor(), chunk, sizeof chunk, MSG_DONTWAIT);
                    if (read > 0) {
                        const bool answer = StartsWith(std::string(chunk, static_cast<std::size_t>(read)), "HTTP/1.1 ");
                        if (answer && !one.answered) {
                            ++_answered;
                            one.answered = true;
                        }
                        if (answer && one.group->kind == Kind::UnauthorizedRequests) {
                            ++_requestsAnswered;
                            one.connection->Send(std::string(kUnauthorizedRequest));
                        }
                        continue;
                    }
                    ++_closed;
                    if (!one.answered) ++_closedUnanswered;
                    Open(one);
                    continue;
                }
                if (now >= one.nextByte) {
                    Trickle(one);
                    one.nextByte = now + one.group->pace;
                }
            }
        }
    }

    const std::uint16_t _port;
    const std::vector<Group> _groups;
    std::atomic<bool> _full{false};
    std::atomic<std::size_t> _closed{0};
    std::atomic<std::size_t> _closedUnanswered{0};
    std::atomic<std::size_t> _answered{0};
    std::atomic<std::size_t> _requestsAnswered{0};
    std::jthread _thread;
};

// Peers without the token: 16 connections of `kind` on each of eight addresses, ::1 among them.
std::vector<Holders::Group> OnEightAddresses(Holders::Kind kind) {
    std::vector<Holders::Group> groups;
    for (const char* from : {"::1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
        groups.push_back({from, kind, kPeerShare});
    }
    return groups;
}

// `each` connections of `kind` on each of `count` loopback addresses in 127.`block`.0.0/16, each
// address a peer of its own: any local account can bind them (from the network it takes as many
// hosts).
std::vector<Holders::Group> OnManyAddresses(int block, std::size_t count, Holders::Kind kind, std::size_t each,
                                            std::chrono::milliseconds pace = Holders::kTrickle) {
    std::vector<Holders::Group> groups;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string from = "127." + std::to_string(block) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        groups.push_back({from, kind, each, pace});
    }
    return groups;
}

class TaskServiceLoadTest : public TaskServiceAgentTest {
protected:
    // Waits until the holders are in place: every connection the service takes is taken.
    static void WaitUntilEveryConnectionIsTaken(const Holders& holders) {
        ASSERT_TRUE(Eventually([&] { return holders.Settled(); }, 120s)) << holders.Summary();
    }

    // Holders of `groups`, opened again as the service closes them: a caller on an address of its
    // own, one request a second, is answered with its task's result every time, and soon; no held
    // connection is closed unanswered.
    void ExpectEveryRequestAnsweredPast(std::vector<Holders::Group> groups, const std::string& label) {
        Holders holders(settings.port, std::move(groups));
        ASSERT_NO_FATAL_FAILURE(WaitUntilEveryConnectionIsTaken(holders));

        const AnswerTimes times = RequestEachSecond("127.0.0.10");
        std::cout << label << ": " << times.Summary(HoldDuration()) << "; " << holders.Summary() << std::endl;
        RecordProperty("longest_ms", static_cast<int>(times.Longest().count()));
        EXPECT_EQ(holders.ClosedUnanswered(), 0u);
    }

    // One address's connections, more than the agent has descriptors, beside a caller from another
    // address sending one request a second: each is answered with its task's result within the
    // bound; the agent keeps to its share of its descriptors (DescriptorWatch).
    // `meanwhile`, when given, runs once the holders are in place, and they stay until it ends.
    void ExpectOneAddressKeptWithinItsShare(std::vector<Holders::Group> groups, const std::string& label,
                                            const std::function<void()>& meanwhile = {}) {
        DescriptorWatch watch(*this);
        Holders holders(settings.port, std::move(groups));
        ASSERT_TRUE(Eventually([&] { return holders.Full() && holders.Answered() >= 16; }, 120s)) << holders.Summary();
        const auto start = Clock::now();
        AnswerTimes times;
        {
            std::atomic<bool> done{!meanwhile};
            std::jthread caller([&] { times = RequestEachSecond("127.0.0.10", &done); });
            if (meanwhile) meanwhile();
            done = true;
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        watch.Stop();
        std::cout << label << ": " << times.Summary(took) << "; " << holders.Summary() << "; " << watch.Summary() << std::endl;
        RecordProperty("longest_ms", static_cast<int>(times.Longest().count()));
        RecordProperty("descriptors_most", static_cast<int>(watch.Most()));
        watch.ExpectWithinShare(_agentDescriptors);
    }
};

// The agent at the usual descriptor limit.
class TaskServiceAtTheUsualLimitTest : public TaskServiceLoadTest {
protected:
    TaskServiceAtTheUsualLimitTest() { _agentDescriptors = 1024; }
};

// The agent at the usual descriptor limit, doing its own work beside its task service: the node
// names a real broker in its register answers, and the broker pushes tasks to the recording module
// (product 1), whose statuses go to the node. The agent registers every minute of its clock (6 s).
class TaskServiceBesideTheAgentsOwnWorkTest : public TaskServiceAtTheUsualLimitTest {
protected:
    static constexpr const char* kModule = "Orvena.Agent.RecordingOktLibrary.so";
    static constexpr std::uint32_t kActionCode = 1001;
    static constexpr const char* kMessagePath = "/node/CommunicationNodeV2/processMessage";
    // What the agent logs when a node's register answer came and was taken.
    static constexpr const char* kRegistered = "Server has sent back a response";

    void SetUp() override {
        broker.Start();
        settings.registerPeriod = 1;
        const std::filesystem::path target =
            std::filesystem::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / kModule;
        std::filesystem::copy_file(std::filesystem::path(ORV_RECORDING_MODULES_DIR) / kModule, target,
                                   std::filesystem::copy_options::overwrite_existing);
        Orvena::Outside::WriteFakeConfiguration(machine.log.Root(), kModule, {{"codes", {kActionCode}}});
        TaskServiceAtTheUsualLimitTest::SetUp();
        if (HasFatalFailure()) return;
        // The agent takes its broker from a registration after its first.
        ASSERT_TRUE(broker.WaitForLog(std::string("Sending SUBACK to ") + kGuid, 1, 180s)) << broker.LogText();
    }

    json NodeScript() const override {
        const json accepted = json{{"result", 0}, {"text", "[]"}}.dump();
        return Script({RegisterRule(200, {{"status", true},
                                          {"guid", kGuid},
                                          {"token", "node-token-load"},
                                          {"brokerIp", Orvena::Testing::MosquittoBroker::kHost},
                                          {"brokerPort", broker.Port()},
                                          {"topic", Topic("tasks")},
                                          {"responseTopic", Topic("responses")},
                                          {"updateTaskMqtt", true}}),
                       {{"method", "POST"}, {"path", kMessagePath}, {"body", accepted}}});
    }

    static std::string Topic(const std::string& leaf) { return std::string("agents/") + kGuid + "/" + leaf; }

    // Pushes a task for the recording module over the broker; its long period keeps it valid on
    // the agent's fast clock.
    void Push(std::uint32_t requestId) const {
        const json task{{"type", 32027},
                        {"value", 1},
                        {"status", 0},
                        {"data",
                         {{"requestId", requestId},
                          {"productCode", 1},
                          {"actionCode", kActionCode},
                          {"taskName", "pushed " + std::to_string(requestId)},
                          {"parameters", json::object()},
                          {"schedule", {{"period", 600}}}}}};
        const auto published = broker.Publish(Topic("tasks"), task.dump());
        ASSERT_EQ(published.exitStatus, 0) << published.output;
    }

    // Whether the recording module ran task `requestId`.
    bool Ran(std::uint32_t requestId) const {
        for (const json& run : Orvena::Outside::ReadFakeCalls(machine.log.Root(), kModule)) {
            const json id = run["parameters"].value("ParameterRequestId", json::object()).value("value", json());
            if (id == json(requestId) || id == json(std::to_string(requestId))) return true;
        }
        return false;
    }

    // Whether a status of task `requestId` reached the node in a process message.
    bool StatusAtTheNode(std::uint32_t requestId) const {
        const auto number = [](const json& object, const char* key) -> std::string {
            if (!object.is_object() || !object.contains(key)) return {};
            const json& value = object[key];
            return value.is_string() ? value.get<std::string>() : value.dump();
        };
        for (const auto& record : machine.node->Records()) {
            if (record.value("target", "") != kMessagePath) continue;
            const json message = json::parse(Common::Base64Decode(record.value("bodyBase64", "")), nullptr, false);
            if (number(message, "actionCode") != "32027" || !message.value("value", json()).is_string()) continue;
            const json status = json::parse(message["value"].get<std::string>(), nullptr, false);
            if (!number(status, "status").empty() && number(status, "requestId") == std::to_string(requestId)) return true;
        }
        return false;
    }

    Orvena::Testing::MosquittoBroker broker;
};

// As many callers as the service takes connections, all from 127.0.0.1, each sending tasks back
// to back on one kept-alive connection: every task is answered, none is refused or dropped.
TEST_F(TaskServiceLoadTest, KeptAliveLocalCallersUpToTheConnectionLimitAreAllAnswered) {
    Callers callers;
    RunLocalCallers(callers, [port = settings.port] {
        auto connection = std::make_shared<std::unique_ptr<Connection>>();
        return [port, connection](int id) {
            auto& held = *connection;
            if (!held) held = std::make_unique<Connection>(port, "127.0.0.1");
            std::optional<std::string> answer;
            if (held->Connected() && held->Send(TaskRequest(id, false))) answer = held->ReadAnswer(AnswerBound() + 60s);
            // A caller whose connection was taken opens another, as a client does.
            if (!answer || !StartsWith(*answer, "HTTP/1.1 200")) held.reset();
            return answer.value_or("");
        };
    });
    std::cout << "kept-alive callers: " << callers.Summary() << std::endl;
    RecordProperty("answered", static_cast<int>(callers.answered));
    EXPECT_EQ(callers.refused, 0u) << callers.firstFailure;
    EXPECT_EQ(callers.unanswered, 0u) << callers.firstFailure;
    EXPECT_GE(callers.answered, kServiceConnections) << "every caller was answered at least once";
}

// 64 idle connections and 16 that send their request heads a byte at a time, spread over five
// addresses (127.0.0.1 among them) and opened again as the service closes them: more than it has
// slots. Round after round, a task from 127.0.0.1 and one from an
// address that holds none are each answered, and soon; every held connection the service closes
// is answered first.
TEST_F(TaskServiceLoadTest, HeldConnectionsOnFiveAddressesLeaveEveryRequestAnswered) {
    const std::vector<std::string> addresses{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    constexpr std::size_t kIdle = 64;
    constexpr std::size_t kSlow = 16;
    std::vector<Holders::Group> groups;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        groups.push_back({addresses[i], Holders::Kind::Idle, kIdle / 5 + (i < kIdle % 5 ? 1 : 0)});
        groups.push_back({addresses[i], Holders::Kind::SlowHead, kSlow / 5 + (i < kSlow % 5 ? 1 : 0)});
    }
    Holders holders(settings.port, groups);
    ASSERT_NO_FATAL_FAILURE(WaitUntilEveryConnectionIsTaken(holders));

    const auto duration = HoldDuration();
    const auto bound = AnswerBound();
    const auto end = Clock::now() + duration;
    AnswerTimes times;
    int id = 1;
    for (int round = 0; round < 3 || Clock::now() < end; ++round) {
        for (const char* from : {"127.0.0.1", "127.0.0.6"}) {
            const Timed timed = Request(settings.port, from, id);
            EXPECT_TRUE(StartsWith(timed.answer, "HTTP/1.1 200")) << "round " << round << " from " << from << ": " << timed.answer;
            EXPECT_NE(timed.answer.find(std::string("\"agentGuid\":\"") + kGuid + "\",\"status\":\"10\""), std::string::npos)
                << "the task's own answer: " << timed.answer;
            EXPECT_LE(timed.took, bound) << "round " << round << " from " << from;
            times.Add(timed.took, timed.answer);
            ++id;
        }
    }
    std::cout << "held connections: " << times.Summary(duration) << "; " << holders.Summary() << std::endl;
    RecordProperty("longest_ms", static_cast<int>(times.Longest().count()));
    EXPECT_EQ(holders.ClosedUnanswered(), 0u) << "of " << holders.Closed() << " held connections closed";
}

// Request bodies with the token that never end, sent at a rate the service accepts, hold every
// connection (each address within its share): a request that finds no connection free reads 503
// with Retry-After, and is served again once the bodies are gone.
TEST_F(TaskServiceLoadTest, ARequestThatFindsEveryConnectionBusyReads503) {
    std::vector<Holders::Group> groups;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        groups.push_back({from, Holders::Kind::AuthorizedBody, kPeerShare});
    }
    std::string busy;
    {
        Holders holders(settings.port, groups);
        ASSERT_TRUE(Eventually([&] { return holders.Full(); }, 60s));
        int id = 1;
        // Until every held body has reached the service; each request before that is answered too.
        ASSERT_TRUE(Eventually(
            [&] {
                const Timed timed = Request(settings.port, "127.0.0.6", id++);
                EXPECT_FALSE(timed.answer.empty()) << "never closed unanswered";
                if (StartsWith(timed.answer, "HTTP/1.1 503")) busy = timed.answer;
                return !busy.empty();
            },
            120s));
        EXPECT_NE(busy.find("Retry-After:"), std::string::npos) << busy;
    }
    EXPECT_TRUE(Eventually([&] { return StartsWith(Request(settings.port, "127.0.0.1", 99).answer, "HTTP/1.1 200"); }, 120s));
}

// Peers without the token, 16 on each of eight addresses (::1 among them), each sending a whole
// request head and then its body a byte at a time, opened again as the service closes them: the
// holders are answered 401 with their heads, and their bodies hold no connection.
TEST_F(TaskServiceLoadTest, SlowBodiesWithoutTheTokenOnEightAddressesLeaveEveryRequestAnswered) {
    ExpectEveryRequestAnsweredPast(OnEightAddresses(Holders::Kind::UnauthorizedBody), "slow bodies without the token");
}

// Peers without the token, 16 kept-alive connections on each of eight addresses, each sending whole
// small requests back to back, the next as soon as its 401 comes: more connections than the
// service takes, each nearly always with a request on its way.
TEST_F(TaskServiceLoadTest, RequestsWithoutTheTokenBackToBackOnEightAddressesLeaveEveryRequestAnswered) {
    ExpectEveryRequestAnsweredPast(OnEightAddresses(Holders::Kind::UnauthorizedRequests),
                                   "requests without the token back to back");
}

// One idle connection from each of 128 addresses, opened again as soon as the service answers and
// closes it: twice as many peers as the service has slots, none holding more than one connection.
TEST_F(TaskServiceLoadTest, IdleConnectionsFromManyAddressesLeaveEveryRequestAnswered) {
    ExpectEveryRequestAnsweredPast(OnManyAddresses(1, 128, Holders::Kind::Idle, 1),
                                   "an idle connection from each of 128 addresses");
}

// One request head from each of 128 addresses, a byte every 2 s, never whole.
TEST_F(TaskServiceLoadTest, SlowHeadsFromManyAddressesLeaveEveryRequestAnswered) {
    ExpectEveryRequestAnsweredPast(OnManyAddresses(1, 128, Holders::Kind::SlowHead, 1, 2s),
                                   "a slow head from each of 128 addresses");
}

// One idle connection from each of 64 addresses, and 8 connections from each of 8 more that send a
// request head without the token and linger after their 401.
TEST_F(TaskServiceLoadTest, IdleConnectionsAndRefusedOnesLingeringFromManyAddressesLeaveEveryRequestAnswered) {
    auto groups = OnManyAddresses(1, 64, Holders::Kind::Idle, 1);
    const auto refused = OnManyAddresses(2, 8, Holders::Kind::UnauthorizedHead, 8);
    groups.insert(groups.end(), refused.begin(), refused.end());
    ExpectEveryRequestAnsweredPast(std::move(groups),
                                   "an idle connection from each of 64 addresses, 8 lingering after a 401 from each of 8");
}

// 16 idle connections on each of five addresses (::1 among them), each opened again the moment the
// service closes it: more than the service takes, none past its share. A caller on another address
// whose request goes out 0, 10, 50 or 200 ms after its connect is answered with its task's result
// every time, never closed without a status line; nor is any held connection.
TEST_F(TaskServiceLoadTest, ChurningIdleConnectionsOnFiveAddressesLeaveEveryCallerAnswered) {
    std::vector<Holders::Group> groups;
    for (const char* from : {"::1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        groups.push_back({from, Holders::Kind::Idle, kPeerShare});
    }
    Holders holders(settings.port, groups);
    ASSERT_NO_FATAL_FAILURE(WaitUntilEveryConnectionIsTaken(holders));

    const auto duration = HoldDuration();
    const auto bound = AnswerBound();
    const auto end = Clock::now() + duration;
    AnswerTimes times;
    int id = 1;
    for (int round = 0; round < 2 || Clock::now() < end; ++round) {
        for (const auto delay : {0ms, 10ms, 50ms, 200ms}) {
            const Timed timed = Request(settings.port, "127.0.0.9", id++, delay);
            EXPECT_TRUE(StartsWith(timed.answer, "HTTP/1.1 200"))
                << "round " << round << ", request " << delay.count() << " ms after the connect: " << timed.answer;
            EXPECT_LE(timed.took, bound + delay) << "round " << round;
            times.Add(timed.took - delay, timed.answer);
        }
    }
    std::cout << "churning idle connections (timed from the request): " << times.Summary(duration) << "; "
              << holders.Summary() << std::endl;
    RecordProperty("longest_ms", static_cast<int>(times.Longest().count()));
    EXPECT_EQ(holders.ClosedUnanswered(), 0u);
}

// 64 local callers, each opening a new connection for every request, back to back: every request
// is answered with its task's result; none is refused, reset or closed unanswered.
TEST_F(TaskServiceLoadTest, CallersOpeningAConnectionForEachRequestAreAllAnswered) {
    Callers callers;
    RunLocalCallers(callers, [port = settings.port] {
        return [port](int id) { return Request(port, "127.0.0.1", id).answer; };
    });
    std::cout << "a connection for each request: " << callers.Summary() << std::endl;
    RecordProperty("answered", static_cast<int>(callers.answered));
    EXPECT_EQ(callers.refused, 0u) << callers.firstFailure;
    EXPECT_EQ(callers.unanswered, 0u) << callers.firstFailure;
    EXPECT_GE(callers.answered, kServiceConnections);
}

// 1,100 kept-alive connections from ONE address, each sending requests without the token back to
// back and reading each answer: more than the agent has descriptors.
TEST_F(TaskServiceAtTheUsualLimitTest, OneAddressSendingRequestsWithoutTheTokenBackToBackKeepsToItsShare) {
    ExpectOneAddressKeptWithinItsShare({{"127.0.0.2", Holders::Kind::UnauthorizedRequests, 1100}},
                                       "1,100 kept-alive connections from one address, requests without the token back to back");
}

// The same with 4,000 connections: most of them are turned away at any moment and come back at
// once, so the service's backlog is full of them, and the caller's connection is taken from
// behind them all.
TEST_F(TaskServiceAtTheUsualLimitTest, FourThousandConnectionsFromOneAddressKeepToTheirShare) {
    ExpectOneAddressKeptWithinItsShare({{"127.0.0.2", Holders::Kind::UnauthorizedRequests, 4000}},
                                       "4,000 kept-alive connections from one address, requests without the token back to back");
}

// The same flood while the agent does its own work: a task pushed over the broker runs and its
// status reaches the node, and a registration with the node is answered and taken. Those need
// descriptors of the agent's own (the node's connections, the broker's, the database, the
// module's run), which the flood would take were the task service not kept to its share.
TEST_F(TaskServiceBesideTheAgentsOwnWorkTest, OneAddressSendingRequestsWithoutTheTokenBackToBackLeavesTheAgentItsWork) {
    constexpr std::uint32_t kPushed = 4242;
    ExpectOneAddressKeptWithinItsShare(
        {{"127.0.0.2", Holders::Kind::UnauthorizedRequests, 1100}},
        "1,100 kept-alive connections from one address, requests without the token back to back, beside a pushed task "
        "and a registration",
        [&] {
            const std::size_t registered = Occurrences(AgentLog(), kRegistered);
            ASSERT_NO_FATAL_FAILURE(Push(kPushed));
            EXPECT_TRUE(EventuallyEvery(100ms, [&] { return Ran(kPushed); }, 180s)) << "the pushed task runs";
            EXPECT_TRUE(EventuallyEvery(200ms, [&] { return StatusAtTheNode(kPushed); }, 180s))
                << "the pushed task's status reaches the node";
            // Each look reads the agent's whole log: once a second is enough for a registration
            // every 6 s, and leaves the machine to the agent and its flood.
            EXPECT_TRUE(EventuallyEvery(1s, [&] { return Occurrences(AgentLog(), kRegistered) > registered; }, 180s))
                << "a registration with the node succeeds";
        });
}

// 1,100 connections from ONE address pipelining requests without the token, never reading the
// answers.
TEST_F(TaskServiceAtTheUsualLimitTest, OneAddressPipeliningRequestsWithoutTheTokenKeepsToItsShare) {
    ExpectOneAddressKeptWithinItsShare({{"127.0.0.2", Holders::Kind::UnauthorizedPipelined, 1100}},
                                       "1,100 connections from one address pipelining requests without the token");
}

// Heads without the token from ONE address announcing a 16,000-byte body that never comes, each
// socket held 6 s and opened again at once.
TEST_F(TaskServiceAtTheUsualLimitTest, OneAddressPromisingBodiesWithoutTheTokenKeepsToItsShare) {
    ExpectOneAddressKeptWithinItsShare({{"127.0.0.2", Holders::Kind::UnauthorizedPromisedBody, 1100, Holders::kTrickle, 6s}},
                                       "heads without the token announcing a body that never comes, from one address, held 6 s");
}

// 4,000 kept-alive connections from ONE address at the test's own limit, requests without the
// token back to back.
TEST_F(TaskServiceLoadTest, FourThousandConnectionsFromOneAddressLeaveEveryRequestAnswered) {
    ExpectEveryRequestAnsweredPast({{"127.0.0.2", Holders::Kind::UnauthorizedRequests, 4000}},
                                   "4,000 kept-alive connections from one address, requests without the token back to back");
}

}  // namespace
}  // namespace Orvena::CORE::Testing
