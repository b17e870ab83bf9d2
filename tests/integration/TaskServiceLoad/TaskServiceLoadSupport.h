#pragma once
// What the task service's load test programs share: the agent's own service started as a process
// (at a descriptor limit of the test's choice), a valid local caller timed request by request,
// and the agent's descriptors counted from outside.
//
// How long the loads last and how long an answer may take are set from the environment, for a
// full-length run; the suite's defaults are short, so that the suite stays fast:
//   ORV_TASK_SERVICE_LOAD_SECONDS       callers' runs (default 4)
//   ORV_TASK_SERVICE_HOLD_SECONDS       rounds of requests past the held connections (default 4;
//                                       60 for a full-length run)
//   ORV_TASK_SERVICE_ANSWER_BOUND_MS    longest wait for one answer (default: SecondBound() under
//                                       the door's floods, AnswerBound() in the other load tests)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/Business/ConfigurationConstants.h"
#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "tests/integration/AgentServiceProbes.h"

extern char** environ;

namespace Orvena::CORE::Testing::TaskServiceLoad {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kGuid = "5B3E7A19-C2D4-4F68-8E0A-9D1C6B2F7E43";

inline std::chrono::milliseconds Setting(const char* name, std::chrono::milliseconds fallback, long unit) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::chrono::milliseconds(std::strtol(text, nullptr, 10) * unit);
}
inline std::chrono::milliseconds LoadDuration() { return Setting("ORV_TASK_SERVICE_LOAD_SECONDS", 4s, 1000); }
inline std::chrono::milliseconds HoldDuration() { return Setting("ORV_TASK_SERVICE_HOLD_SECONDS", 4s, 1000); }
// The door aims to answer a valid caller within a second whatever the floods beside it do: a second
// times the suite's wait scale, never past the 5 s a newcomer may wait for a place.
inline std::chrono::milliseconds SecondBound() {
    return Setting("ORV_TASK_SERVICE_ANSWER_BOUND_MS", std::min<std::chrono::milliseconds>(Orvena::Testing::Scaled(1s), 5s), 1);
}
// The load tests written before the door's floods (callers up to the connection limit, held
// connections, slow heads and bodies, churn, 4,000 connections from one address) assert that every
// valid request is answered within a minute, and print what its requests took.
// ORV_TASK_SERVICE_ANSWER_BOUND_MS=1000 asserts the second there too.
inline std::chrono::milliseconds AnswerBound() { return Setting("ORV_TASK_SERVICE_ANSWER_BOUND_MS", 60s, 1); }

// A valid task of the agent's own caller, for a product without a module: the service answers it
// at once ("no module", status 10), without running an action.
inline std::string TaskRequest(int id, bool close) {
    const nlohmann::json task{
        {"data", {{"requestId", std::to_string(id)}, {"productCode", "100"}, {"actionCode", "1"}, {"taskName", "load"}}}};
    return TaskServiceRequest(kGuid, task.dump(), close);
}

// A whole task request with a token that is not the agent's, kept alive: what a flood without
// the token sends. Its Content-Length counts its body exactly, so that requests sent back to back
// are read as requests, not as a stray byte that ends the connection with a 400.
inline constexpr std::string_view kUnauthorizedRequest =
    "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\nContent-Type: application/json\r\n"
    "Content-Length: 11\r\n\r\n{\"data\":{}}";

inline bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// One TCP connection to the service from a loopback address of the test's choice: one of
// 127.0.0.0/8, or ::1.
class Connection {
public:
    Connection(std::uint16_t port, const std::string& from) {
        if (from.find(':') != std::string::npos) {
            _fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(port);
            _connected = _fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            return;
        }
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (_fd < 0 || ::inet_pton(AF_INET, from.c_str(), &address.sin_addr) != 1 ||
            ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() {
        if (_fd >= 0) ::close(_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Connected() const { return _connected; }
    int Descriptor() const { return _fd; }

    bool Send(const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            const auto written = ::send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (written <= 0) return false;
            sent += static_cast<std::size_t>(written);
        }
        return true;
    }

    // The next whole answer on the connection (head and the body its Content-Length gives);
    // nothing when the service closes first, or after `patience`.
    std::optional<std::string> ReadAnswer(std::chrono::milliseconds patience) {
        const auto deadline = Clock::now() + patience;
        while (true) {
            const auto headEnd = _pending.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const std::size_t total = headEnd + 4 + BodyLength(_pending.substr(0, headEnd));
                if (_pending.size() >= total) {
                    std::string answer = _pending.substr(0, total);
                    _pending.erase(0, total);
                    return answer;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd ready{_fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
            char chunk[4096];
            const auto read = ::recv(_fd, chunk, sizeof chunk, 0);
            if (read <= 0) return std::nullopt;
            _pending.append(chunk, static_cast<std::size_t>(read));
        }
    }

    // The length a head's Content-Length gives, 0 without one.
    static std::size_t BodyLength(const std::string& head) {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }

private:
    int _fd = -1;
    bool _connected = false;
    std::string _pending;
};

struct Timed {
    std::string answer;  // empty: the connection was closed unanswered
    std::chrono::milliseconds took{};
};

// One task on a new connection from `from`, its request sent `delay` after the connect, timed
// from the start of the connect to the whole answer. An answer that came before the request was
// sent whole is read all the same.
inline Timed Request(std::uint16_t port, const std::string& from, int id,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    const auto start = Clock::now();
    Connection connection(port, from);
    Timed timed;
    if (connection.Connected()) {
        if (delay > 0ms) std::this_thread::sleep_for(delay);
        connection.Send(TaskRequest(id, true));
        timed.answer = connection.ReadAnswer(AnswerBound() + 60s).value_or("");
    }
    timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return timed;
}

// How long a test's requests took to be answered, and how many read their task's result, told at
// its end.
class AnswerTimes {
public:
    explicit AnswerTimes(std::chrono::milliseconds bound = AnswerBound()) : _bound(bound) {}
    void Add(std::chrono::milliseconds took, const std::string& answer) {
        _took.push_back(took);
        if (StartsWith(answer, "HTTP/1.1 200")) ++_served;
        if (StartsWith(answer, "HTTP/1.1 503")) ++_busy;
        if (took > _bound) ++_late;
    }
    std::chrono::milliseconds Longest() const { return *std::max_element(_took.begin(), _took.end()); }
    // "N requests in D ms, S with their task's result, B read 503, L past the bound, answered in
    // M ms (median), L ms (longest)".
    std::string Summary(std::chrono::milliseconds duration) const {
        auto sorted = _took;
        std::sort(sorted.begin(), sorted.end());
        return std::to_string(sorted.size()) + " requests in " + std::to_string(duration.count()) + " ms, " +
               std::to_string(_served) + " with their task's result, " + std::to_string(_busy) + " read 503, " +
               std::to_string(_late) + " past " + std::to_string(_bound.count()) + " ms, answered in " +
               std::to_string(sorted[sorted.size() / 2].count()) + " ms (median), " +
               std::to_string(sorted.back().count()) + " ms (longest)";
    }

private:
    std::chrono::milliseconds _bound;
    std::vector<std::chrono::milliseconds> _took;
    std::size_t _served = 0;
    std::size_t _busy = 0;
    std::size_t _late = 0;
};

// The agent's own service started as a process for each test, at the descriptor limit the test
// gives (`_agentDescriptors`, set in a derived fixture's constructor; 0: the test's own), with
// its task service answering.
class TaskServiceAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::WriteFile(AgentLogFile().parent_path() / "LogLevel.log", "4");
        ASSERT_NO_THROW(settings.port = Orvena::Testing::FreeLoopbackPort());
        machine.Configure(settings);
        HoldTheProfileUpToDate();
        // The agent's identity, which the task service takes as its bearer token.
        ASSERT_TRUE(Guid().Set(kGuid));
        json script = NodeScript();
        script["rules"].push_back(ProfileUpToDateRule());
        machine.node->SetScript(script);
        Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");
        // The agent raises its soft limit to its hard one at start: both are set, by the
        // util-linux tool that then runs it in its place (the same process).
        const std::string limit = "--nofile=" + std::to_string(_agentDescriptors) + ":" + std::to_string(_agentDescriptors);
        std::vector<const char*> argv{ORV_AGENT_EXECUTABLE, "service-nosvc", nullptr};
        if (_agentDescriptors != 0) argv = {"/usr/bin/prlimit", limit.c_str(), ORV_AGENT_EXECUTABLE, "service-nosvc", nullptr};
        // The test itself takes all the descriptors it may have, for holders past the agent's limit.
        rlimit own{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
        own.rlim_cur = own.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &own);
        const int spawned = posix_spawn(&_service, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ);
        ASSERT_EQ(spawned, 0);
        ASSERT_TRUE(Logged("OCORE Agent started"));
        ASSERT_TRUE(Eventually([&] { return StartsWith(Request(settings.port, "127.0.0.1", 0).answer, "HTTP/1.1 200"); }, 180s))
            << "the task service answers";
    }
    void TearDown() override {
        // The start holds how the service came up (its port among it); the end, what it did last.
        if (HasFailure()) {
            std::cerr << "Agent log (start):\n" << AgentLog().substr(0, 20000) << "\nAgent log (end):\n" << AgentLogEnd() << std::endl;
        }
        EXPECT_TRUE(ServiceRunning(_service));
        KillService(_service);
    }

    // The node confirms the agent's identity at each registration.
    // The profile the machine holds, as downloaded now: the node's copy, older, is up to date with
    // it, so the agent's start takes the profile at its first try rather than asking for it again
    // and again for a minute of its own (its start is not what these tests measure).
    void HoldTheProfileUpToDate() {
        using namespace ConfigurationConstants;
        auto dataBase = std::make_shared<DataBase>(CoreMachine::DataBaseFile());
        ASSERT_TRUE(dataBase->Open());
        Common::AgentData section(dataBase, kSection);
        ASSERT_TRUE(section.SetInt64(kCurrentProfileId, kHeldProfile));
        ASSERT_TRUE(section.SetDateTime(kProfileVersion,
                                        std::chrono::time_point_cast<Common::Ticks>(std::chrono::system_clock::now())));
    }
    static json ProfileUpToDateRule() {
        const std::string body = "{}";
        return {{"path", "/node/CommunicationNodeV2/File/2/" + std::to_string(kHeldProfile)},
                {"status", 200},
                {"body", body},
                {"headers", json::array({json::array({"Content-Disposition",
                                                      "attachment; filename=profile.json; size=" + std::to_string(body.size()) +
                                                          "; modification-date=\"Wed, 12 Feb 2025 16:29:51 GMT\""})})}};
    }
    // The profile `CoreMachine::Configure` writes.
    static constexpr std::int64_t kHeldProfile = 7;

    virtual json NodeScript() const { return Script({RegisterRule(200, RegisterAnswer(true, kGuid, "node-token-load"))}); }

    // A request a second from `from` for the hold duration (three at least), and on until `done`
    // when given: each is answered with its task's result within `bound`.
    AnswerTimes RequestEachSecond(const std::string& from, const std::atomic<bool>* done = nullptr,
                                  std::chrono::milliseconds bound = AnswerBound()) const {
        const auto end = Clock::now() + HoldDuration();
        AnswerTimes times(bound);
        for (int id = 1; id <= 3 || Clock::now() < end || (done != nullptr && !*done); ++id) {
            const auto next = Clock::now() + 1s;
            const Timed timed = Request(settings.port, from, id);
            EXPECT_TRUE(StartsWith(timed.answer, "HTTP/1.1 200")) << "request " << id << " from " << from << ": " << timed.answer;
            EXPECT_LE(timed.took, bound) << "request " << id << " from " << from;
            times.Add(timed.took, timed.answer);
            std::this_thread::sleep_until(next);
        }
        return times;
    }

    // The agent's descriptors open now: all of them, and its sockets.
    struct Descriptors {
        std::size_t all = 0;
        std::size_t sockets = 0;
    };
    Descriptors AgentDescriptors() const {
        std::error_code error;
        Descriptors count;
        for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(_service) + "/fd", error), end;
             !error && entry != end; entry.increment(error)) {
            ++count.all;
            std::error_code unread;
            if (std::filesystem::read_symlink(entry->path(), unread).string().rfind("socket:", 0) == 0) ++count.sockets;
        }
        return count;
    }

    // The agent's descriptors sampled every 20 ms from its construction to its end: the most it
    // held. Its share: the task service keeps to half of the agent's descriptor limit past the
    // sockets the agent held before (its own work's), and the agent's descriptors never reach
    // three quarters of its limit, so that its own work keeps the rest.
    class DescriptorWatch {
    public:
        explicit DescriptorWatch(const TaskServiceAgentTest& test)
            : _test(test), _before(test.AgentDescriptors()), _most(_before.all), _mostSockets(_before.sockets),
              _thread([this](std::stop_token stop) {
                  while (!stop.stop_requested()) {
                      const Descriptors now = _test.AgentDescriptors();
                      _most = std::max(_most.load(), now.all);
                      _mostSockets = std::max(_mostSockets.load(), now.sockets);
                      if (_sampling) {
                          std::lock_guard lock(_samplesMutex);
                          _samples.push_back(now.sockets);
                      }
                      std::this_thread::sleep_for(20ms);
                  }
              }) {}
        void Stop() {
            _thread.request_stop();
            if (_thread.joinable()) _thread.join();
        }
        const Descriptors& Before() const { return _before; }
        std::size_t Most() const { return _most; }
        std::size_t MostSockets() const { return _mostSockets; }
        // From now on every sample's sockets are kept too.
        void SampleFromNow() { _sampling = true; }
        // Of the samples taken since SampleFromNow, the sockets that `percent` of them held at
        // most (50: the median); 0 without a sample.
        std::size_t SocketsAtPercentile(std::size_t percent) const {
            std::vector<std::size_t> sorted;
            {
                std::lock_guard lock(_samplesMutex);
                sorted = _samples;
            }
            if (sorted.empty()) return 0;
            std::sort(sorted.begin(), sorted.end());
            return sorted[(sorted.size() - 1) * std::min<std::size_t>(percent, 100) / 100];
        }
        std::string Summary() const {
            std::string spread;
            if (const std::size_t samples = SampleCount(); samples > 0) {
                spread = ", " + std::to_string(SocketsAtPercentile(0)) + " sockets at fewest (of " +
                         std::to_string(samples) + " samples 20 ms apart: 1% at most " +
                         std::to_string(SocketsAtPercentile(1)) + ", 10% " + std::to_string(SocketsAtPercentile(10)) +
                         ", median " + std::to_string(SocketsAtPercentile(50)) + ")";
            }
            return "agent descriptors " + std::to_string(_before.all) + " before (" + std::to_string(_before.sockets) +
                   " sockets), " + std::to_string(_most) + " at most (" + std::to_string(_mostSockets) + " sockets)" +
                   spread;
        }
        std::size_t SampleCount() const {
            std::lock_guard lock(_samplesMutex);
            return _samples.size();
        }
        // Whether the agent kept to its share of `limit` descriptors, as the test's failures say.
        void ExpectWithinShare(rlim_t limit) const {
            EXPECT_LE(_mostSockets.load(), _before.sockets + limit / 2) << "the task service keeps to its half";
            EXPECT_LT(_most.load(), limit * 3 / 4) << "the agent's own work keeps its descriptors";
        }

    private:
        const TaskServiceAgentTest& _test;
        const Descriptors _before;
        std::atomic<std::size_t> _most;
        std::atomic<std::size_t> _mostSockets;
        std::atomic<bool> _sampling{false};
        mutable std::mutex _samplesMutex;
        std::vector<std::size_t> _samples;
        std::jthread _thread;
    };

    CoreMachine machine;
    CoreMachine::Settings settings;
    pid_t _service = -1;
    // The descriptor limit the agent starts with; 0: the test's own.
    rlim_t _agentDescriptors = 0;
};

}  // namespace Orvena::CORE::Testing::TaskServiceLoad
