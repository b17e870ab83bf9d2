// The node site test against a test node over HTTPS.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "CORE/Business/tests/FreshAgentProcess.h"
#include "CORE/CommunicationSystem/Client/ConserverTester.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

// Runs the node site test against a scripted HTTPS server and checks the URL it requests, its
// verdict and its use of the process-wide HTTP mutex. The fixture puts a manual clock in place
// first, then renews the mutex, trusts the test CA and starts the node, so the spacing between
// exchanges passes in clock time, not real time.
const std::string kTestPath = "/node/CommunicationNodeV2/Test";

class ConserverTesterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this, the second exchange of a test would wait for 15 s that the manual clock
        // never reaches by itself.
        _clock->SetAutoAdvance(true);
        Testing::FreshHttpMutex();
        Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
        _node = std::make_unique<TestServer>(TestServerOptions::Https(
            Orvena::Testing::StandardTlsMaterial().server,
            json{{"rules", {{{"method", "GET"}, {"path", kTestPath}, {"body", "anything"}}}}}));
    }

    Orvena::Testing::CapturedAgentLog _log;
    std::shared_ptr<Platform::ManualClock> _clock =
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::from_time_t(1'750'000'000));
    // Initialised from `_clock`, so it must stay declared after it.
    Platform::ScopedClock _scoped{_clock};
    std::unique_ptr<TestServer> _node;
};

TEST_F(ConserverTesterTest, EverySpellingOfTheSiteReachesOneTestUrl) {
    const std::string site = _node->Url("/node");
    ConserverTester tester;
    // Trailing slashes and outer blanks must not reach the request: "/node/ " and "/node//" both
    // give /node/CommunicationNodeV2/Test.
    for (const std::string& spelling : {site + "/ ", site + "//", " " + site, site}) {
        SCOPED_TRACE(spelling);
        EXPECT_TRUE(tester.Test(spelling));
    }
    const auto records = _node->Records();
    ASSERT_EQ(records.size(), 4u);
    for (const auto& record : records) {
        EXPECT_EQ(record["target"], kTestPath);
        // The tenant header is sent even when its value is empty.
        EXPECT_NE(std::find(record["headers"].begin(), record["headers"].end(), json::array({"X-ORVENA-TENANT-ALIAS", ""})),
                  record["headers"].end());
    }
}

TEST_F(ConserverTesterTest, AnyBodyIsAliveAnErrorIsNot) {
    ConserverTester tester;
    _node->SetScript({{"rules", {{{"path", kTestPath}, {"body", ""}}}}});
    EXPECT_TRUE(tester.Test(_node->Url("/node")));
    _node->SetScript({{"rules", {{{"path", kTestPath}, {"status", 500}}}}});
    EXPECT_FALSE(tester.Test(_node->Url("/node")));
    // Nothing listens on port 1, so the connection itself fails; the logged site has lost its
    // final slash.
    EXPECT_FALSE(tester.Test("https://127.0.0.1:1/"));
    EXPECT_TRUE(_log.Contains("the site https://127.0.0.1:1 is not alive. Error: "));
}

TEST_F(ConserverTesterTest, ATestWaitsForTheHttpMutexAndItsSpacing) {
    ConserverTester tester;
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    std::unique_lock held(*mutex);
    std::thread test([&] { EXPECT_TRUE(tester.Test(_node->Url("/node"))); });
    EXPECT_TRUE(_node->WaitForRecords(1, 300ms).empty());
    // Read before the unlock: afterwards the waiting thread could already have moved the clock,
    // and the measured gap would fall short of 15 s.
    const auto released = _clock->SteadyNow();
    held.unlock();
    test.join();
    EXPECT_EQ(_node->Records().size(), 1u);
    EXPECT_GE(_clock->SteadyNow() - released, 15s);
}

}  // namespace
}  // namespace Orvena::CORE
