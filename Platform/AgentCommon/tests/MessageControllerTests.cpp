#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Platform/AgentCommon/MessageController.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common::IO {
namespace {

using nlohmann::json;
using Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::Eventually;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

// Keeps the hub messages the client hands over and answers none.
class RecordingProcessor : public IServerMessageProcessor {
public:
    boost::property_tree::ptree ProssesMessage(const boost::property_tree::ptree&) override { return {}; }
    std::vector<json> ReadMessage(json& message) override {
        std::lock_guard lock(_mutex);
        _messages.push_back(message);
        return {};
    }
    std::vector<json> PrepareData(const json&, const RequestInfo&) override { return {}; }
    std::string GetActionCode(const json&) override { return ""; }

    std::vector<json> Messages() {
        std::lock_guard lock(_mutex);
        return _messages;
    }

private:
    std::mutex _mutex;
    std::vector<json> _messages;
};

json HubScript(const json& send) { return {{"hub", {{"send", send}}}}; }

// A hub that drips a message one byte a frame costs the client one look per byte: the bytes it
// examined for the record separator are the bytes it received, not their square.
TEST(MessageControllerTest, AHubDrippingOneByteFramesIsExaminedOncePerByte) {
    CapturedAgentLog log;
    // No reconnection happens behind the test's back.
    Platform::ScopedClock clock{std::make_shared<Platform::ManualClock>()};
    TestServer hub(TestServerOptions::Http(HubScript(json::array())));
    auto processor = std::make_shared<RecordingProcessor>();
    MessageController client("ws://127.0.0.1:" + std::to_string(hub.Port()) + "/hub", "hash", "guid", processor);
    client.Start();
    // The hub's answer to the handshake: "{}" and the separator.
    constexpr std::uint64_t handshake = 3;
    ASSERT_TRUE(Eventually([&] { return client.IsWebSocketConnected() && client.ExaminedBytes() >= handshake; }))
        << log.Text();
    EXPECT_EQ(client.ExaminedBytes(), handshake);

    constexpr std::uint64_t kFrames = 20000;
    const json drip = {{"id", "drip"}, {"text", "a"}, {"frames", kFrames}, {"separator", false}};
    hub.SetScript(HubScript(json::array({drip})));
    ASSERT_TRUE(Eventually([&] { return client.ExaminedBytes() >= handshake + kFrames; }, std::chrono::seconds(120)))
        << client.ExaminedBytes();
    EXPECT_EQ(client.ExaminedBytes(), handshake + kFrames);

    // The separator ends the dripped message (not JSON: refused alone), and the connection goes
    // on with the next.
    hub.SetScript(HubScript(json::array({drip, {{"id", "end"}, {"text", ""}, {"separator", true}}})));
    ASSERT_TRUE(Eventually([&] { return log.Contains("a hub message is not JSON"); })) << log.Text();
    hub.SetScript(HubScript(json::array({drip, {{"id", "end"}}, {{"id", "next"}, {"message", {{"type", 6}}}}})));
    ASSERT_TRUE(Eventually([&] { return processor->Messages().size() == 1; }));
    EXPECT_EQ(processor->Messages()[0], (json{{"type", 6}}));
    // The separator, then {"type":6} and its separator.
    const std::uint64_t all = handshake + kFrames + 1 + 11;
    ASSERT_TRUE(Eventually([&] { return client.ExaminedBytes() >= all; }));
    EXPECT_EQ(client.ExaminedBytes(), all);
    client.Stop();
}

}  // namespace
}  // namespace Orvena::Common::IO
