#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MessageController.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/NameServers/TestNameServers.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/Net/NameResolver.h"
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

// A hub that drips a message one byte a frame costs the client one comparison per byte: the
// bytes the test's search compares with the record separator are the bytes received, not their
// square.
TEST(MessageControllerTest, AHubDrippingOneByteFramesIsSearchedOncePerByte) {
    CapturedAgentLog log;
    // No reconnection happens behind the test's back.
    Platform::ScopedClock clock{std::make_shared<Platform::ManualClock>()};
    TestServer hub(TestServerOptions::Http(HubScript(json::array())));
    auto processor = std::make_shared<RecordingProcessor>();
    // The client's search for the separator, counted here (it runs on the client's thread).
    auto compared = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto search = [compared](std::string_view bytes, char separator) {
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            ++*compared;
            if (bytes[at] == separator) return at;
        }
        return std::string_view::npos;
    };
    MessageController client("ws://127.0.0.1:" + std::to_string(hub.Port()) + "/hub", "hash", "guid", processor, search);
    client.Start();
    // The hub's answer to the handshake: "{}" and the separator.
    constexpr std::uint64_t handshake = 3;
    ASSERT_TRUE(Eventually([&] { return client.IsWebSocketConnected() && *compared >= handshake; })) << log.Text();
    EXPECT_EQ(*compared, handshake);

    constexpr std::uint64_t kFrames = 20000;
    const json drip = {{"id", "drip"}, {"text", "a"}, {"frames", kFrames}, {"separator", false}};
    hub.SetScript(HubScript(json::array({drip})));
    ASSERT_TRUE(Eventually([&] { return *compared >= handshake + kFrames; }, std::chrono::seconds(120))) << *compared;
    EXPECT_EQ(*compared, handshake + kFrames);

    // The separator ends the dripped message (not JSON: refused alone), and the connection goes
    // on with the next.
    hub.SetScript(HubScript(json::array({drip, {{"id", "end"}, {"text", ""}, {"separator", true}}})));
    ASSERT_TRUE(Eventually([&] { return log.Contains("a hub message is not JSON"); })) << log.Text();
    hub.SetScript(HubScript(json::array({drip, {{"id", "end"}}, {{"id", "next"}, {"message", {{"type", 6}}}}})));
    ASSERT_TRUE(Eventually([&] { return processor->Messages().size() == 1; }));
    EXPECT_EQ(processor->Messages()[0], (json{{"type", 6}}));
    // The separator, then {"type":6} and its separator.
    const std::uint64_t all = handshake + kFrames + 1 + 11;
    ASSERT_TRUE(Eventually([&] { return *compared >= all; }));
    EXPECT_EQ(*compared, all);
    client.Stop();
}

// Hub messages past their bound are refused one by one and the connection goes on; the refusal
// lines are held to one a minute, the next one carrying the count of those held back. The
// throttle's minute passes on the test's clock, not in real time.
TEST(MessageControllerTest, RefusedHubMessagesAreLoggedOnceAMinuteWithTheCountOfTheRest) {
    CapturedAgentLog log;
    const auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed{clock};
    TestServer hub(TestServerOptions::Http(HubScript(json::array())));
    auto processor = std::make_shared<RecordingProcessor>();
    MessageController client("ws://127.0.0.1:" + std::to_string(hub.Port()) + "/hub", "hash", "guid", processor);
    client.Start();
    ASSERT_TRUE(Eventually([&] { return client.IsWebSocketConnected(); })) << log.Text();

    const std::string head = R"({"type":1,"target":"OnMessage","arguments":[0)";
    // Past the length of any hub message, and one within it but of too many values.
    const json tooLong = {{"head", head}, {"text", ",0"}, {"repeat", 300'000}, {"tail", "]}"}};
    const json tooWide = {{"head", head}, {"text", ",0"}, {"repeat", 2'000}, {"tail", "]}"}};
    std::vector<json> sent;
    std::size_t pings = 0;
    // Sends `message`, then a ping whose delivery shows that the client is past it.
    const auto send = [&](json message) {
        message["id"] = "m" + std::to_string(sent.size());
        sent.push_back(message);
        sent.push_back({{"id", "ping" + std::to_string(++pings)}, {"message", {{"type", 6}}}});
        hub.SetScript(HubScript(sent));
        return Eventually([&] { return processor->Messages().size() == pings; }, std::chrono::seconds(60));
    };
    const std::string refused = "[WEBSOCKET] a hub message is refused: ";
    ASSERT_TRUE(send(tooLong));
    EXPECT_EQ(log.Count(refused), 1u);
    EXPECT_TRUE(log.Contains("a hub message is at most"));
    // Within the minute: held back.
    ASSERT_TRUE(send(tooWide));
    ASSERT_TRUE(send(tooLong));
    EXPECT_EQ(log.Count(refused), 1u);
    EXPECT_FALSE(log.Contains("a hub message holds at most"));
    // A minute on: the next refusal is logged with the two held back.
    clock->Advance(Common::LogThrottle::kWindow);
    ASSERT_TRUE(send(tooWide));
    EXPECT_EQ(log.Count(refused), 2u);
    EXPECT_TRUE(log.Contains("a hub message holds at most 1024 values (2 more in the last minute)")) << log.Text();
    client.Stop();
}

// Refused handshakes double the pause before the next connection; a session the hub accepted
// sets it back to the first, also when it ends with an error (a hub that goes away).
TEST(MessageControllerTest, AnAcceptedSessionThatEndsInAnErrorSetsThePauseBackToTheFirst) {
    CapturedAgentLog log;
    const auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed{clock};
    json script = {{"hub", {{"refuseHandshake", true}}}};
    TestServer hub(TestServerOptions::Http(script));
    auto processor = std::make_shared<RecordingProcessor>();
    MessageController client("ws://127.0.0.1:" + std::to_string(hub.Port()) + "/hub", "hash", "guid", processor);
    client.Start();
    const auto pause = [](int seconds) { return "[WEBSOCKET] connecting again in " + std::to_string(seconds) + " s"; };
    // Waits for the client to sleep its pause, then lets it pass.
    const auto pass = [&](int seconds) {
        ASSERT_TRUE(clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30)))) << log.Text();
        clock->Advance(std::chrono::seconds(seconds));
    };
    for (const int seconds : {1, 2}) {
        ASSERT_TRUE(Eventually([&] { return log.Contains(pause(seconds)); })) << log.Text();
        pass(seconds);
    }
    ASSERT_TRUE(Eventually([&] { return log.Contains(pause(4)); })) << log.Text();
    script["hub"]["refuseHandshake"] = false;
    hub.SetScript(script);
    pass(4);
    ASSERT_TRUE(Eventually([&] { return client.IsWebSocketConnected(); })) << log.Text();

    // The hub drops every connection from now on, without a close.
    script["hub"]["dropUpTo"] = 1'000'000;
    hub.SetScript(script);
    ASSERT_TRUE(Eventually([&] { return log.Count(pause(1)) == 2; })) << log.Text();
    EXPECT_FALSE(log.Contains(pause(8))) << log.Text();
    client.Stop();
}

// The hub's name is one its name server never answers: the connection's lookup is given up at its
// bound (on the agent's clock), told in one line, and the client pauses as after any failed
// connection; a stop while the next lookup waits ends the client at once, telling no failure.
TEST(MessageControllerTest, AHubLookupThatNeverAnswersEndsAtItsBoundAndAtTheStop) {
    ORV_IN_OWN_NAMESPACES();
    CapturedAgentLog log;
    const auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed{clock};
    Orvena::Testing::ScopedSilentNameServer names;
    const auto& silent = names.server;
    auto processor = std::make_shared<RecordingProcessor>();
    MessageController client("ws://hub.silent.test:8080/hub", "hash", "guid", processor);
    client.Start();
    ASSERT_TRUE(Eventually([&] { return silent.Queries() > 0; })) << log.Text();
    clock->Advance(std::chrono::seconds(30));
    const std::string failed = "[WEBSOCKET] connection failed: the name hub.silent.test was not resolved within 30 s";
    ASSERT_TRUE(Eventually([&] { return log.Contains("[WEBSOCKET] connecting again in 1 s"); })) << log.Text();
    EXPECT_EQ(log.Count(failed), 1u) << log.Text();

    const int asked = silent.Queries();
    ASSERT_TRUE(clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30)))) << log.Text();
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return silent.Queries() > asked; })) << log.Text();
    const auto begin = std::chrono::steady_clock::now();
    client.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, Orvena::Testing::Scaled(std::chrono::seconds(2)));
    EXPECT_EQ(log.Count("[WEBSOCKET] connection failed"), 1u) << log.Text();
}

}  // namespace
}  // namespace Orvena::Common::IO
