// How the service chooses and leaves its communication nodes, end to end: the service core with
// its registration loop against two test nodes over HTTPS, on a driven clock. A node that fails a
// registration in any way (an error status, a dropped connection, an unreadable or non-object
// answer, a closed port) and fails its test page too hands the same cycle over to the next node;
// one whose test page still answers keeps the first failure, is left at the second in a row, and
// the next cycle goes to the next node. The start-up completes there, and a later profile that
// still lists the failing node keeps the next one in use. A refusal is an answer: the refusing
// node stays, and so does a node that fails once and then answers.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/Business/CoreService.h"
#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/AgentCommon/CommunicationLoader.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using Common::ActionParameters;
using Common::ActionResponse;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

constexpr const char* kGuid = "3C9D2A71-6E4B-4F08-B5A2-91D7E3C4F680";
const std::string kBase = "/node/CommunicationNodeV2";
const std::string kRegisterPath = kBase + "/register";
const std::string kMessagePath = kBase + "/processMessage";

// The registration loop's period waits for the test: a cycle ends, and the next begins only when
// the test says so. Every other sleep (the HTTP mutex's spacing, the start-up's polls) moves the
// clock at once, after a real pause of a thousandth of its length so that polling loops do not
// spin.
class CycleClock final : public Platform::Clock {
public:
    SystemTime Now() const override { return _inner.Now(); }
    SteadyTime SteadyNow() const override { return _inner.SteadyNow(); }
    Duration RealWaitSlice(Duration remaining) const override { return _inner.RealWaitSlice(remaining); }

    bool SleepFor(Duration duration, std::stop_token stop = {}) override {
        if (!IsRegistrationLoop() || duration < 1min) {
            std::this_thread::sleep_for(std::min<Duration>(duration / 1000, 20ms));
            _inner.Advance(duration);
            return !stop.stop_requested();
        }
        std::stop_callback wake(stop, [this] {
            std::lock_guard lock(_mutex);
            _changed.notify_all();
        });
        std::unique_lock lock(_mutex);
        const std::size_t period = ++_periods;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _released >= period || stop.stop_requested(); });
        if (stop.stop_requested()) return false;
        _inner.Advance(duration);
        return true;
    }

    // Waits (in real time) until the loop has ended its `count`th cycle and waits for the next.
    bool WaitForCycles(std::size_t count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 300s, [&] { return _periods >= count; });
    }
    std::size_t Cycles() const {
        std::lock_guard lock(_mutex);
        return _periods;
    }
    // Lets the waiting loop begin its next cycle.
    void NextCycle() {
        std::lock_guard lock(_mutex);
        ++_released;
        _changed.notify_all();
    }

private:
    static bool IsRegistrationLoop() {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name).starts_with("RegisterManager");
    }

    Platform::ManualClock _inner{std::chrono::system_clock::from_time_t(1'750'000'000)};
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::size_t _periods = 0;
    std::size_t _released = 0;
};

// A loopback URL on which nobody listens.
std::string ClosedUrl(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(Orvena::Testing::FreeLoopbackPort()) + path;
}

json TestPage() { return {{"method", "GET"}, {"path", kBase + "/Test"}, {"status", 200}, {"body", "alive"}}; }

// A node that works: its test page, registration, file information (of an empty file, which the
// agent does not download) and process messages (no pending tasks); `first` rules answer before.
json WorkingNode(std::vector<json> first = {}) {
    std::vector<json> rules = std::move(first);
    rules.push_back(TestPage());
    rules.push_back(RegisterRule(200, RegisterAnswer(true, kGuid, "token-of-b")));
    rules.push_back({{"method", "HEAD"},
                     {"prefix", kBase + "/"},
                     {"status", 200},
                     {"headers", json::array({json::array({"Content-Disposition",
                                                           "attachment; filename=profile.xml; size=0; "
                                                           "modification-date=\"Wed, 12 Feb 2025 16:29:51 GMT\""})})}});
    rules.push_back({{"method", "POST"}, {"path", kMessagePath}, {"status", 200}, {"body", json{{"result", 0}, {"text", "[]"}}.dump()}});
    return Script(std::move(rules));
}

// Every request answered alike.
json AnswerAll(json answer) {
    answer["prefix"] = "/";
    return Script({answer});
}

// The register request answered with this body; nothing else is served (the test page is 404).
json RegisterBody(const std::string& body) {
    return Script({{{"method", "POST"}, {"path", kRegisterPath}, {"status", 200}, {"body", body}}});
}

// A node whose front end is up and whose application behind it is not: the test page answers,
// the register request gets `answer` (`count` times, or always when 0).
json RegisterFailsBehindATestPage(json answer, int count = 0) {
    answer["method"] = "POST";
    answer["path"] = kRegisterPath;
    if (count > 0) answer["count"] = count;
    return Script({TestPage(), answer});
}

std::size_t Requests(const TestServer& node, const std::string& method, const std::string& targetPrefix) {
    std::size_t count = 0;
    for (const auto& record : node.Records()) {
        if (record.value("method", "") == method && record.value("target", "").starts_with(targetPrefix)) ++count;
    }
    return count;
}

// The service core as it starts; the start-up's first configuration is answered at once (it is
// not what these tests are about), later runs of action 512 are the real action.
class FailoverCore : public CoreService {
public:
    using CoreBase::_actionSystem;
    using CoreBase::_communicationSystem;
    using CoreBase::_coreModule;

    void CreateCoreModule() override {
        CoreBase::CreateCoreModule();
        auto& actions = ModuleTestPeer::Actions(*_coreModule.Get());
        actions[512] = [this, real = actions[512]](ActionParameters& parameters) {
            if (realConfiguration) return real(parameters);
            ActionResponse response;
            response.results.push_back({Common::ActionParameterValue(true)});
            return response;
        };
    }
    void RunCoreAction(std::uint32_t code) {
        const ActionParameters none;
        const auto action = _coreModule.Get()->GetAction(code, none);
        ASSERT_TRUE(action.function) << code;
        _actionSystem.Get()->RunAction(action);
    }

    std::atomic<bool> realConfiguration{false};
};

class NodeFailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        FreshHttpMutex();
        Orvena::Testing::WriteFile(std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log",
                                   "8");
    }
    void TearDown() override {
        core.reset();
        if (HasFailure()) std::cerr << "Agent log:\n" << machine.log.Text().substr(0, 80000) << std::endl;
    }

    // Node A answers from `script`, or is a closed port without one; node B from `scriptOfB`.
    void Start(const std::optional<json>& script, const json& scriptOfB = WorkingNode()) {
        if (script) a = std::make_unique<TestServer>(TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server, *script));
        aUrl = a ? a->Url("/node") : ClosedUrl("/node");
        machine.node->SetScript(scriptOfB);
        CoreMachine::Settings settings;
        settings.nodes = {aUrl, machine.NodeUrl()};
        machine.Configure(settings);
        core = std::make_unique<FailoverCore>();
        ASSERT_TRUE(core->Start());
    }

    std::size_t RegistersOnA() const { return a ? Requests(*a, "POST", kRegisterPath) : 0; }
    std::size_t RegistersOnB() const { return Requests(*machine.node, "POST", kRegisterPath); }
    TestServer& B() { return *machine.node; }

    // The node list as a profile brings it: both nodes in their configured order, no current node.
    Common::CommunicationsInfo Profile() const {
        Common::CommunicationsInfo info;
        info.port = 5000;
        info.registerPeriod = 5;
        info.serverAddresses = {aUrl, machine.NodeUrl()};
        return info;
    }

    // The attempts of the first cycle, as the loop logged them, end before the cycle does.
    void ExpectFirstCycleAttempts(std::size_t attempts) {
        const std::string text = machine.log.Text();
        const auto end = text.find("Log level set to: ");
        ASSERT_NE(end, std::string::npos);
        for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
            const auto at = text.find("size of communitacion nodes list 2 - count " + std::to_string(attempt) + "\n");
            EXPECT_EQ(at < end, attempt <= attempts) << "attempt " << attempt;
        }
    }

    CoreMachine machine;
    std::shared_ptr<CycleClock> clock = std::make_shared<CycleClock>();
    Platform::ScopedClock scopedClock{clock};
    std::unique_ptr<TestServer> a;
    std::string aUrl;
    std::unique_ptr<FailoverCore> core;
};

struct FailingNode {
    const char* name;
    std::optional<json> script;  // none: a closed port
    bool testPageAnswers = false;
};

class FailingFirstNode : public NodeFailoverTest, public ::testing::WithParamInterface<FailingNode> {};

TEST_P(FailingFirstNode, HandsTheCycleToTheNextNodeWhichStaysInUseAcrossAProfile) {
    const bool testPageAnswers = GetParam().testPageAnswers;
    Start(GetParam().script);
    if (testPageAnswers) {
        // The first cycle's two attempts go to A: its test page keeps it after the first failure,
        // not after the second, which leaves it untested. B has heard nothing yet.
        ASSERT_TRUE(clock->WaitForCycles(1));
        ExpectFirstCycleAttempts(2);
        EXPECT_EQ(RegistersOnA(), 2u);
        EXPECT_EQ(Requests(*a, "GET", kBase + "/Test"), 1u);
        EXPECT_EQ(RegistersOnB(), 0u);
        EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().currentNode, machine.NodeUrl());
        EXPECT_FALSE(machine.log.Contains("OCORE Agent started"));
        clock->NextCycle();
    }
    ASSERT_TRUE(Eventually([&] { return machine.log.Contains("OCORE Agent started"); }, 300s));
    // B registers the agent in the cycle after A's first failure at the latest: the loop has not
    // been let into a further one.
    const std::size_t cycles = testPageAnswers ? 2 : 1;
    ASSERT_TRUE(clock->WaitForCycles(cycles));
    EXPECT_EQ(clock->Cycles(), cycles);
    if (!testPageAnswers) ExpectFirstCycleAttempts(2);
    if (a) {
        EXPECT_EQ(RegistersOnA(), testPageAnswers ? 2u : 1u);
    }
    EXPECT_EQ(RegistersOnB(), 1u);
    EXPECT_TRUE(machine.log.Contains("Register finished with code: 1"));
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().currentNode, machine.NodeUrl());

    // A profile that lists [A, B]: B stays in use for the configuration check and the pending
    // tasks, and A hears nothing more.
    core->_communicationSystem.Get()->Set(Profile());
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().currentNode, machine.NodeUrl());
    const std::size_t heardByA = a ? a->Records().size() : 0;
    const std::size_t checks = Requests(B(), "HEAD", kBase + "/");
    const std::size_t messages = Requests(B(), "POST", kMessagePath);
    core->realConfiguration = true;
    core->RunCoreAction(512);
    core->RunCoreAction(508);
    // The start-up's own check or fetch may still be running: the action then returns at once
    // and leaves the exchange to it.
    EXPECT_TRUE(Eventually([&] { return Requests(B(), "HEAD", kBase + "/") > checks; }, 60s));
    EXPECT_TRUE(Eventually([&] { return Requests(B(), "POST", kMessagePath) > messages; }, 60s));
    if (a) {
        EXPECT_EQ(a->Records().size(), heardByA);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingFirstNode,
    ::testing::Values(FailingNode{"Status503", AnswerAll({{"status", 503}})},
                      FailingNode{"DropsTheConnection", AnswerAll({{"action", "close"}})},
                      FailingNode{"NotJson", RegisterBody("<html>maintenance</html>")},
                      FailingNode{"JsonArray", RegisterBody("[1,2,3]")},
                      FailingNode{"ClosedPort", std::nullopt},
                      FailingNode{"Status503BehindATestPage", RegisterFailsBehindATestPage({{"status", 503}}), true},
                      FailingNode{"DropsTheConnectionBehindATestPage", RegisterFailsBehindATestPage({{"action", "close"}}), true},
                      FailingNode{"NotJsonBehindATestPage", RegisterFailsBehindATestPage({{"body", "<html>maintenance</html>"}}), true},
                      FailingNode{"JsonArrayBehindATestPage", RegisterFailsBehindATestPage({{"body", "[1,2,3]"}}), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeFailoverTest, ANodeThatFailsOnceAndThenAnswersStaysInUse) {
    Start(WorkingNode({json{{"method", "POST"}, {"path", kRegisterPath}, {"status", 503}, {"count", 1}}}));
    ASSERT_TRUE(Eventually([&] { return machine.log.Contains("OCORE Agent started"); }, 300s));
    ASSERT_TRUE(clock->WaitForCycles(1));
    EXPECT_EQ(clock->Cycles(), 1u);
    ExpectFirstCycleAttempts(2);
    EXPECT_EQ(RegistersOnA(), 2u);
    EXPECT_TRUE(machine.log.Contains("Register finished with code: 1"));
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().currentNode, aUrl);
    EXPECT_TRUE(B().Records().empty());
    // The log tells what happened, in one line: a 503 (an answer, though no registration), a node
    // kept by its test page; no node was selected and nothing was refused.
    EXPECT_EQ(machine.log.Count("Register with node " + aUrl +
                                " failed: answered 503 Service Unavailable. The node stays current"),
              1u);
    EXPECT_EQ(machine.log.Count("Register with node "), 1u);
    // The exchange's own line about the 503 stays below the error level.
    for (const auto& line : machine.log.Lines()) {
        if (line.find("HTTP Result for Register") != std::string::npos) {
            EXPECT_EQ(line.find("ERR  "), std::string::npos) << line;
        }
    }
    EXPECT_FALSE(machine.log.Contains("no answer"));
    EXPECT_TRUE(machine.log.Contains("Node " + aUrl + " answers its test page: it is kept"));
    EXPECT_FALSE(machine.log.Contains("Next node selected"));
    EXPECT_FALSE(machine.log.Contains("Select next node of communications"));
    EXPECT_FALSE(machine.log.Contains("Register refused by server"));
}

TEST_F(NodeFailoverTest, TwoFailingNodesGetOneAttemptEachPerCycle) {
    Start(AnswerAll({{"status", 503}}), AnswerAll({{"action", "close"}}));
    for (std::size_t cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle > 1) clock->NextCycle();
        ASSERT_TRUE(clock->WaitForCycles(cycle));
        EXPECT_EQ(RegistersOnA(), cycle);
        EXPECT_EQ(RegistersOnB(), cycle);
    }
    ExpectFirstCycleAttempts(2);
    EXPECT_FALSE(machine.log.Contains("Register finished with code: 1"));
}

TEST_F(NodeFailoverTest, ARefusingNodeStaysInUse) {
    Start(Script({TestPage(), RegisterRule(200, RegisterAnswer(false))}));
    ASSERT_TRUE(clock->WaitForCycles(1));
    // Both attempts of the cycle go to the node that refused; the next node is never asked.
    EXPECT_EQ(RegistersOnA(), 2u);
    EXPECT_EQ(RegistersOnB(), 0u);
    EXPECT_FALSE(machine.log.Contains("Next node selected"));
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().currentNode, aUrl);
    EXPECT_TRUE(machine.log.Contains("Register refused by server"));
    EXPECT_FALSE(machine.log.Contains("Register with node "));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
