// The client manager's node settings, failover and the process-wide HTTP mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/AgentCommon/CommunicationLoader.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using namespace std::chrono_literals;
using Testing::ClientMachine;
using Testing::Nodes;
using Testing::TestClientManager;

// Loopback ports nothing listens on: their endpoint test fails at once.
const std::string kA = "https://127.0.0.1:1/CommunicationNodeV2";
const std::string kB = "https://127.0.0.1:2/CommunicationNodeV2";
const std::string kC = "https://127.0.0.1:3/CommunicationNodeV2";

class ClientManagerTest : public ::testing::Test {
protected:
    void SetUp() override { _clock->SetAutoAdvance(true); }

    std::unique_ptr<TestClientManager> Manager() {
        return std::make_unique<TestClientManager>(_machine.Db(), [](const RegisterResponse&) {}, _machine.identification);
    }

    ClientMachine _machine;
    // Endpoint tests are node exchanges: the clock jumps over the HTTP mutex's spacing.
    std::shared_ptr<Platform::ManualClock> _clock =
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::from_time_t(1'750'000'000));
    Platform::ScopedClock _scoped{_clock};
};

TEST_F(ClientManagerTest, ConstructionNeedsTheIdentificationSystem) {
    std::weak_ptr<Common::IIdentificationSystem> gone;
    try {
        ClientManager manager(_machine.Db(), nullptr, gone);
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "IdentificationSystem reference expired");
    }
}

TEST_F(ClientManagerTest, SetMakesTheFirstNodeCurrentAndHandsTheSettingsToTheLoader) {
    auto manager = Manager();
    manager->Set(Nodes({"https://x.example/CommunicationNodeV2", "https://y.example/CommunicationNodeV2"}));
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, "https://x.example/CommunicationNodeV2");
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo(), manager->GetCommunicationsInfo());

    manager->Set(Nodes({"https://x.example/a", "https://y.example/b"}, "https://y.example/b"));
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, "https://y.example/b");
}

TEST_F(ClientManagerTest, SetWithoutNodesKeepsTheSettingsButDoesNotPassThemOn) {
    auto manager = Manager();
    manager->Set(Nodes({kA}));
    auto empty = Nodes({});
    empty.tenantAlias = "other";
    manager->Set(empty);
    EXPECT_EQ(manager->GetCommunicationsInfo().tenantAlias, "other");
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().serverAddresses, std::deque<std::string>{kA});
    EXPECT_TRUE(_machine.Logged("There is not node url in Node list"));
}

TEST_F(ClientManagerTest, SelectionRotatesNodesThatAreDownAndCollapsesDuplicates) {
    auto manager = Manager();
    manager->Set(Nodes({kA, kB, kC}));
    const std::vector<std::pair<std::deque<std::string>, std::string>> expected = {
        {{kB, kC, kA}, kB}, {{kC, kA, kB}, kC}, {{kA, kB, kC}, kA}};
    for (const auto& [nodes, current] : expected) {
        manager->SelectNextConserverInList();
        EXPECT_EQ(manager->GetCommunicationsInfo().serverAddresses, nodes);
        EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, current);
    }
    EXPECT_TRUE(_machine.Logged("Select next node of communications: " + kB));

    manager->Set(Nodes({kA, kB, kA}));
    manager->SelectNextConserverInList();
    EXPECT_EQ(manager->GetCommunicationsInfo().serverAddresses, (std::deque<std::string>{kB, kA}));
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, kB);

    manager->Set(Nodes({kA}));
    manager->SelectNextConserverInList();
    EXPECT_EQ(manager->GetCommunicationsInfo().serverAddresses, std::deque<std::string>{kA});
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, kA);
}

// Only a node whose test page answers 200 stays current; a port that accepts connections is
// not enough.
TEST_F(ClientManagerTest, OnlyANodeAnsweringItsTestPageStaysCurrent) {
    struct Case {
        const char* name;
        nlohmann::json rules;
        bool https;  // served with a certificate the agent does not trust
        bool stays;
    };
    const nlohmann::json test = {{"method", "GET"}, {"path", "/CommunicationNodeV2/Test"}};
    const auto with = [&](nlohmann::json answer) {
        answer.update(test);
        return nlohmann::json::array({answer});
    };
    const std::vector<Case> cases = {
        {"200", with({{"status", 200}, {"body", "any body"}}), false, true},
        {"503", with({{"status", 503}}), false, false},
        {"204", with({{"status", 204}}), false, false},
        {"no test page", nlohmann::json::array(), false, false},
        {"connection closed after the request", with({{"action", "close"}}), false, false},
        {"untrusted certificate", with({{"status", 200}}), true, false},
    };
    for (const auto& [name, rules, https, stays] : cases) {
        SCOPED_TRACE(name);
        const nlohmann::json script = {{"rules", rules}};
        Orvena::Testing::TestServer node(https ? Orvena::Testing::TestServerOptions::Https(
                                                     Orvena::Testing::StandardTlsMaterial().server, script)
                                               : Orvena::Testing::TestServerOptions::Http(script));
        const std::string url = node.Url();
        auto manager = Manager();
        manager->Set(Nodes({url, kB}));
        manager->SelectNextConserverInList();
        EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, stays ? url : kB);
        if (https) continue;
        const auto records = node.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["target"], "/CommunicationNodeV2/Test");
        EXPECT_EQ(records[0]["method"], "GET");
    }
}

// New settings that still list the node in use keep it current, at the head of the list so that
// the next failover moves on from it; a list without it starts at its first node.
TEST_F(ClientManagerTest, NewSettingsKeepTheNodeInUseWhileTheyListIt) {
    auto manager = Manager();
    manager->Set(Nodes({kA, kB, kC}));
    manager->SelectNextConserverInList();
    ASSERT_EQ(manager->GetCommunicationsInfo().currentNode, kB);

    manager->Set(Nodes({kA, kB, kC}));
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, kB);
    EXPECT_EQ(manager->GetCommunicationsInfo().serverAddresses, (std::deque<std::string>{kB, kC, kA}));
    EXPECT_EQ(Common::CommunicationLoader::GetInstance()->GetCurrentInfo().currentNode, kB);
    manager->SelectNextConserverInList();
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, kC);

    // The same address written otherwise is another node.
    manager->Set(Nodes({kA, kC + "/"}));
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, kA);

    // Settings that name their node choose it.
    manager->Set(Nodes({kA, kB, kC}, kC));
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, kC);
}

TEST_F(ClientManagerTest, GetConserverUrlCutsBeforeTheNodePath) {
    struct Case {
        std::string current;
        std::optional<std::string> base;
    };
    const std::vector<Case> cases = {
        {"https://node.example:8443/CommunicationNodeV2", "https://node.example:8443"},
        {"https://node.example/a/CommunicationNode/x/CommunicationNode", "https://node.example/a"},
        {"https://node.example/other", "https://node.example/other"},
        {"/CommunicationNodeV2", std::nullopt},
    };
    auto manager = Manager();
    for (const auto& [current, base] : cases) {
        SCOPED_TRACE(current);
        manager->Set(Nodes({current}, current));
        const auto server = manager->GetConserverUrl();
        ASSERT_EQ(server.has_value(), base.has_value());
        if (!base) continue;
        EXPECT_EQ(server->address, *base);
        EXPECT_EQ(server->tenantAlias, boost::optional<std::string>("tenant-a"));
    }
    EXPECT_FALSE(Manager()->GetConserverUrl()) << "no settings yet";
}

TEST_F(ClientManagerTest, ValidateUrlRefusesMissingAndMalformedNodes) {
    auto manager = Manager();
    EXPECT_FALSE(manager->ValidateUrl()) << "no settings";
    EXPECT_TRUE(_machine.Logged("CommunicationClientManager url is not valid"));

    manager->Set(Nodes({kA, kB}, "not a url"));
    EXPECT_FALSE(manager->ValidateUrl());
    EXPECT_TRUE(_machine.Logged("Current Node: not a url"));

    // A valid node is named by the exchange that goes to it, not before the exchange has the link.
    manager->Set(Nodes({kA, kB}));
    EXPECT_TRUE(manager->ValidateUrl());
    EXPECT_FALSE(_machine.Logged("Current Node: " + kA));
}

// Every exchange takes the node that is current when the HTTP mutex is its own: one that waited
// for the mutex while new settings replaced the node goes to the new node, never to the one left,
// and the log names the node it went to.
class WaitingExchangeTest : public Testing::NodeTest {};

TEST_F(WaitingExchangeTest, AnExchangeThatWaitedDuringANodeChangeGoesToTheNewNode) {
    // Both nodes answer whatever they are asked (a register with an identity for the agent); only
    // the records tell where a request went.
    const nlohmann::json answerAll = {
        {"rules",
         {{{"method", "HEAD"},
           {"prefix", "/"},
           {"status", 200},
           {"headers", nlohmann::json::array({nlohmann::json::array(
                           {"Content-Disposition", "attachment; filename=a.zip; size=1; modification-date=\"Wed, 12 Feb "
                                                   "2025 16:29:51 GMT\""})})}},
          {{"prefix", "/"}, {"status", 200}, {"body", R"({"result":0,"token":"node-token","guid":"6A0E3B52-1C7D-4F89-B2E4-5D8A0C3F9B17"})"}}}}};
    Orvena::Testing::TempDir outbox;
    const auto upload = outbox.Path() / "data.zipcore";
    Orvena::Testing::WriteFile(upload, "payload");

    struct Case {
        const char* operation;  // as the exchange logs its wait
        std::function<void(TestClientManager&)> run;
        std::size_t heardByNewNode = 1;
    };
    Common::FileVersionInformationRequest file;
    file.fileKind = 2;
    file.fileId = 77;
    const std::vector<Case> cases = {
        {"SendRegister", [](TestClientManager& m) { m.RegisterAgent(); }},
        {"SendProcessMessage",
         [](TestClientManager& m) {
             Common::ProcessMessageResponse response;
             m.SendProcessMessage(Common::ProcessMessageRequest(), response);
         }},
        {"GetRemoteFileInformation", [&file](TestClientManager& m) { m.GetRemoteFileInformation(file); }},
        {"GetRemoteFileInformationStatus", [&file](TestClientManager& m) { m.GetRemoteFileInformationStatus(file); }},
        {"GetAgentInstallerInfo", [](TestClientManager& m) { m.GetAgentInstallerInfo(Common::AgentInstallerRequestInfo(), false); }},
        {"SendFile",
         [&upload](TestClientManager& m) {
             bool rejected = false;
             m.SendFile(upload, rejected);
         }},
        // The test page of the node in use: the node was replaced meanwhile, nothing is tested.
        {"ValidateEndpointTest", [](TestClientManager& m) { m.SelectNextConserverInList(); }, 0},
    };
    const auto httpMutex = Common::TimedMutexInfo::GetHttpMutex();
    for (const auto& [operation, run, heardByNewNode] : cases) {
        SCOPED_TRACE(operation);
        Orvena::Testing::TestServer left(
            Orvena::Testing::TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server, answerAll));
        Serve(answerAll["rules"]);
        const std::size_t heardBefore = _node->Records().size();
        TestClientManager manager(_machine.Db(), nullptr, _machine.identification);
        manager.Set(Nodes({left.Url("/node")}));

        const std::string waiting = "Waiting for HTTP mutex (" + std::string(operation) + ")";
        const std::size_t waitsBefore = Logged(waiting);
        std::thread exchange;
        {
            // The link is busy: the exchange waits for it.
            std::lock_guard busy(httpMutex->mutex);
            exchange = std::thread([&manager, &run] { run(manager); });
            EXPECT_TRUE(Orvena::Testing::Eventually([&] { return Logged(waiting) > waitsBefore; }));
            manager.Set(Nodes({_node->Url("/node")}));
        }
        exchange.join();
        EXPECT_TRUE(left.Records().empty()) << "sent to the node that was left";
        EXPECT_EQ(_node->Records().size(), heardBefore + heardByNewNode);
        EXPECT_EQ(manager.GetCommunicationsInfo().currentNode, _node->Url("/node"));
        EXPECT_EQ(Logged("Current Node: " + left.Url("/node")), 0u) << "the log names the node that was left";
        if (heardByNewNode != 0) {
            // Named once the exchange holds the link, after its wait.
            const std::string log = _machine.Log();
            const auto acquired = log.rfind("HTTP mutex acquired (" + std::string(operation) + ")");
            ASSERT_NE(acquired, std::string::npos);
            EXPECT_NE(log.find("Current Node: " + _node->Url("/node"), acquired), std::string::npos);
        }
    }
}

// The HTTP mutex on a driven clock: the first holder does not wait, the next one starts 15 s
// after the previous one let go, whatever thread it runs on.
TEST(HttpMutexTest, HoldersRunOneAfterAnotherSpacedBy15Seconds) {
    auto clock = std::make_shared<Platform::ManualClock>(std::chrono::system_clock::from_time_t(1'750'000'000));
    clock->SetAutoAdvance(true);
    Platform::ScopedClock scoped(clock);
    Testing::FreshHttpMutex();
    const auto created = clock->SteadyNow();
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    EXPECT_EQ(mutex, Common::TimedMutexInfo::GetHttpMutex());
    EXPECT_EQ(mutex->intervalMs, 15000);

    struct Hold {
        Platform::Clock::SteadyTime start;
        Platform::Clock::SteadyTime end;
    };
    std::mutex holdsMutex;
    std::vector<Hold> holds;
    const auto exchange = [&] {
        std::lock_guard lock(*mutex);
        Hold hold;
        hold.start = clock->SteadyNow();
        std::this_thread::sleep_for(20ms);
        clock->Advance(3s);  // the exchange itself takes time
        hold.end = clock->SteadyNow();
        std::lock_guard record(holdsMutex);
        holds.push_back(hold);
    };
    std::thread first(exchange);
    std::thread second(exchange);
    first.join();
    second.join();
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[0].start, created) << "the first exchange after start does not wait";
    EXPECT_EQ(holds[1].start, holds[0].end + 15s);
}

TEST_F(ClientManagerTest, AStoppingAgentNoLongerWaitsOutTheSpacing) {
    // The clock never moves by itself: a holder that waited out the spacing would wait forever.
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock scoped(clock);
    Common::TimedMutexInfo mutex(15s);
    { std::lock_guard first(mutex); }

    std::atomic<bool> acquired{false};
    std::thread waiting([&] {
        std::lock_guard second(mutex);
        acquired = true;
    });
    ASSERT_TRUE(clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))));
    EXPECT_FALSE(acquired);
    mutex.SkipSpacing();
    waiting.join();
    EXPECT_TRUE(acquired);
    { std::lock_guard third(mutex); }  // skipped while stopping, however soon

    mutex.KeepSpacing();
    std::thread spaced([&] { std::lock_guard fourth(mutex); });
    ASSERT_TRUE(clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))));
    clock->Advance(15s);
    spaced.join();
}

}  // namespace
}  // namespace Orvena::CORE
