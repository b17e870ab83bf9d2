// The hub's WebSocket connection over addresses that do not answer: the next address is tried
// beside a silent one, and the agent's stop leaves a connect that a silent address holds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Platform/AgentCommon/MessageController.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/PrivateHosts.h"
#include "Platform/TestSupport/SilentAddress.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Common::IO {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::Eventually;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

class NoProcessor : public IServerMessageProcessor {
public:
    boost::property_tree::ptree ProssesMessage(const boost::property_tree::ptree&) override { return {}; }
    std::vector<json> ReadMessage(json&) override { return {}; }
    std::vector<json> PrepareData(const json&, const RequestInfo&) override { return {}; }
    std::string GetActionCode(const json&) override { return ""; }
};

json QuietHub() { return {{"hub", {{"send", json::array()}}}}; }

// The agent stops while the hub's only address drops every SYN: the stop ends the client within
// the bound the docs give a stop (200 ms), not after the kernel's SYN retries (some 2 minutes),
// and no failure is told.
TEST(HubAddressesTest, AStopDuringTheConnectToASilentAddressEndsWithinTheBound) {
    CapturedAgentLog log;
    const auto listener = Orvena::Testing::ListenOnLoopback(4);
    const Orvena::Testing::SilentAddress silent(listener.port);
    MessageController client("ws://" + silent.Address() + ":" + std::to_string(silent.Port()) + "/hub", "hash", "guid",
                             std::make_shared<NoProcessor>());
    client.Start();
    // Well inside the connect: its SYNs have been sent and dropped.
    std::this_thread::sleep_for(500ms);
    const auto begin = std::chrono::steady_clock::now();
    client.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, Orvena::Testing::Scaled(200ms));
    EXPECT_FALSE(log.Contains("[WEBSOCKET] connection failed")) << log.Text();
    ::close(listener.socket);
}

// The hub's name gives first an address that drops every SYN, then the hub's (the system's hosts
// file, in a mount namespace of the test's own): the client connects at the second within a
// moment, and one line names the address left and why.
TEST(HubAddressesTest, AHubWhoseFirstAddressIsSilentIsConnectedAtTheNext) {
    if (const std::string why = Orvena::Testing::WhyNoPrivateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    Orvena::Testing::ExpectInOwnProcess([] {
        TestServer hub(TestServerOptions::Http(QuietHub()));
        const Orvena::Testing::SilentAddress silent(hub.Port());
        Orvena::Testing::TempDir folder;
        Orvena::Testing::UseHostsFileOfOwn(folder.Path(), silent.Address() + " hub.test\n127.0.0.1 hub.test\n",
                                           {silent.Address()});
        CapturedAgentLog log;
        MessageController client("ws://hub.test:" + std::to_string(hub.Port()) + "/hub", "hash", "guid",
                                 std::make_shared<NoProcessor>());
        const auto begin = std::chrono::steady_clock::now();
        client.Start();
        EXPECT_TRUE(Eventually([&] { return client.IsWebSocketConnected(); }, 30s)) << log.Text();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, Orvena::Testing::Scaled(5s));
        EXPECT_EQ(log.Count("[WEBSOCKET] the hub hub.test: its address " + silent.Address() +
                            " was left (no answer within"),
                  1u)
            << log.Text();
        EXPECT_FALSE(log.Contains("[WEBSOCKET] connection failed")) << log.Text();
        client.Stop();
    });
}

}  // namespace
}  // namespace Orvena::Common::IO
