/*
 * Runs AdministrationManager over TLS against a scripted test hub and checks what the hub saw,
 * what came back and what was logged. A test hands the hub a script; the client receives its
 * messages, passes them to the ServerMessageProcessor and sends the replies, which are read back
 * from the hub's records. The back-off between connections runs on a manual clock that tests
 * advance by hand, while waits for network progress use real time. Records and log text add up
 * during a test, so counts are totals and some tests note a starting mark. The later tests send
 * hostile or malformed input and check that memory, log and connection stay within bounds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Service/WebSocket/AdministrationManager.h"
#include "CORE/CommunicationSystem/Service/WebSocket/ServerMessageProcessor.h"
#include "CORE/CommunicationSystem/Service/tests/LocalServicesTestSupport.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/tests/SecretNameCases.h"
#include "Platform/AgentCommon/tests/TaskTextCases.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::Eventually;
using Orvena::Testing::StandardTlsMaterial;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

// This argument carries no sender and no receiver; the channel answers without them.
json Invocation(std::int32_t kind, const std::string& requestText) {
    return {{"type", 1}, {"target", "OnMessage"}, {"arguments", json::array({{{"request", requestText}, {"requestKind", kind}}})}};
}

std::string TaskText(std::uint32_t actionCode) {
    return json{{"data", {{"requestId", "4"}, {"productCode", "0"}, {"actionCode", std::to_string(actionCode)}, {"taskName", "t"}}}}
        .dump();
}

// A hub over TLS, the client's manager, and a clock that moves only when the test says.
class WebSocketChannelTest : public ::testing::Test {
protected:
    // The test CA has to be trusted before the client connects, or the TLS handshake would fail.
    // The hub must be running before the URL is built, because its port is known only then.
    void SetUp() override {
        Orvena::Testing::TrustInMachineRoot(StandardTlsMaterial().ca.certificate);
        _hub = std::make_unique<TestServer>(TestServerOptions::Https(StandardTlsMaterial().server, HubScript()));
        _subscription.notificationServerUrl = "wss://127.0.0.1:" + std::to_string(_hub->Port()) + "/hub";
        _subscription.hardwareHash = _core.identification->GetHwHash();
        _subscription.agentGuid = _core.identification->GetGuid();
        _subscription.value = 1;
    }
    // Stops the client while the hub, the processor and the clock still exist. It also runs after
    // a test that has already called Stop, so a second call has to be harmless.
    void TearDown() override { _manager.Stop(); }

    // dropUpTo is the number of the last connection the hub drops, counted from 1. With 1 the
    // first connection is dropped and the second stays; the default of 0 drops none.
    json HubScript(const json& send = json::array(), std::uint64_t dropUpTo = 0) {
        return {{"hub", {{"send", send}, {"dropUpTo", dropUpTo}}}};
    }
    // Replaces the whole script while the hub runs, so a dropUpTo given earlier is gone unless it
    // is passed again.
    void Send(const json& send, std::uint64_t dropUpTo = 0) { _hub->SetScript(HubScript(send, dropUpTo)); }

    // Hub records of one kind ("open", "frame", "sent", "closed", ...).
    std::vector<json> HubRecords(const std::string& kind) {
        std::vector<json> found;
        for (const auto& record : _hub->Records()) {
            if (record.value("hub", "") == kind) found.push_back(record);
        }
        return found;
    }
    // The messages the client sent after its handshake, parsed.
    std::vector<json> Replies() {
        std::vector<json> replies;
        for (const auto& frame : HubRecords("frame")) {
            const auto message = json::parse(frame["text"].get<std::string>());
            // The handshake frame is the one with a "protocol" member. Leaving it out makes the
            // number of replies match the messages that were answered.
            if (!message.contains("protocol")) replies.push_back(message);
        }
        return replies;
    }
    // Start returns before the connection stands, so the result comes from waiting on IsConnected.
    bool Connect() {
        _manager.Start(_subscription);
        return Eventually([&] { return _manager.IsConnected(); });
    }

    CapturedAgentLog _log;
    std::shared_ptr<Platform::ManualClock> _clock = std::make_shared<Platform::ManualClock>();
    // The clock is installed before the manager is built and, members being destroyed in reverse
    // order, removed after it is gone, so the back-off runs on manual time throughout.
    Platform::ScopedClock _scopedClock{_clock};
    CoreObjects _core;
    std::unique_ptr<TestServer> _hub;
    std::shared_ptr<ServerMessageProcessor> _processor = std::make_shared<ServerMessageProcessor>(
        _core.actionSystem, _core.moduleValidator, _core.coreModule, _core.identification);
    // Declared after the processor it is built from, and destroyed before it.
    AdministrationManager _manager{_processor};
    Common::IO::SuscribeInfo _subscription;
};

TEST_F(WebSocketChannelTest, ATaskRunsAndItsAnswerArrivesInParts) {
    ASSERT_TRUE(Connect());
    // The first record is the upgrade request. The agent names itself there, in two headers,
    // before any hub message is exchanged.
    const auto upgrade = _hub->Records().front();
    EXPECT_EQ(upgrade["rule"], "hub");
    EXPECT_NE(upgrade["headerBlock"].get<std::string>().find("X-Agent-Guid: " + _subscription.agentGuid), std::string::npos);
    EXPECT_NE(upgrade["headerBlock"].get<std::string>().find("X-Agent-HardwareHash: " + _subscription.hardwareHash),
              std::string::npos);

    Send(json::array({{{"id", "task"}, {"message", Invocation(0, TaskText(kLargeAction))}}}));
    ASSERT_TRUE(Eventually([&] { return !Replies().empty(); }));
    // The first reply already says how many parts there are, which gives the number to wait for.
    const int parts = Replies()[0]["arguments"][0]["chunk"]["parts"].get<int>();
    // Guards the test itself: with a single part, nothing below would show that parts arrive in
    // order.
    ASSERT_GT(parts, 1);
    ASSERT_TRUE(Eventually([&] { return Replies().size() == static_cast<std::size_t>(parts); }));
    const auto replies = Replies();
    std::string data;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i]["target"], "SendMessageWeb");
        EXPECT_EQ(replies[i]["arguments"][0]["chunk"]["part"], static_cast<int>(i + 1));
        EXPECT_EQ(replies[i]["arguments"][0]["chunk"]["parts"], parts);
        data += replies[i]["arguments"][0]["data"].get<std::string>();
    }
    // The Base64 text was cut, not the JSON, so the parts are joined in order first; only the
    // whole text decodes to a complete answer.
    const auto answer = json::parse(Common::Base64Decode(data));
    EXPECT_EQ(answer["status"], "2");
    EXPECT_EQ(answer["values"].size(), 2u);
    EXPECT_EQ(_core.actionSystem->RunCount(), 1u);
}

// Every valid text of the table, as a parameter's value and as its name, reaches the action as
// the same characters and comes back the same in the answer. Text that is not UTF-8 cannot come
// this way: a hub message is JSON, which holds UTF-8 only, and the frame is refused first.
TEST_F(WebSocketChannelTest, EveryCharacterOfATasksTextsReachesTheActionAndComesBackInTheAnswer) {
    ASSERT_TRUE(Connect());
    json messages = json::array();
    std::vector<std::pair<std::string, std::string>> sent;  // name, value
    for (const auto& test : Common::Testing::kTaskTextCases) {
        if (!test.valid) continue;
        // Two tasks per text: first as the value of "text", then as the name of a parameter with
        // the value "v". The first valid text gives tasks 1 and 2, the next one 3 and 4.
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"text", test.utf8}, {test.utf8, "v"}}) {
            const std::string task =
                json{{"data", {{"requestId", std::to_string(sent.size() + 1)}, {"productCode", "0"},
                               {"actionCode", std::to_string(kEchoAction)}, {"taskName", test.utf8},
                               {"parameters", {{name, value}}}}}}
                    .dump();
            // Both ids are taken from sent.size() + 1, so the pair may be added to sent only after
            // the message is built. Task 1 thus lands at index 0.
            messages.push_back({{"id", "task" + std::to_string(sent.size() + 1)}, {"message", Invocation(0, task)}});
            sent.emplace_back(name, value);
        }
    }
    Send(messages);
    ASSERT_TRUE(Eventually([&] { return Replies().size() == sent.size(); })) << _log.Text().substr(0, 8000);
    ASSERT_EQ(_core.actionSystem->RunCount(), sent.size());
    for (const auto& reply : Replies()) {
        const auto answer = json::parse(Common::Base64Decode(reply["arguments"][0]["data"].get<std::string>()));
        // Turns the id back into an index. An id of 0 would wrap round to a huge number, which the
        // next check catches.
        const std::size_t index = std::stoul(answer["taskId"].get<std::string>()) - 1;
        ASSERT_LT(index, sent.size());
        const auto& [name, value] = sent[index];
        SCOPED_TRACE("task " + std::to_string(index + 1));
        EXPECT_EQ(answer["status"], "2") << answer.dump();
        // The echo action returns the parameter's name as the column name and its value as the
        // only cell, so one answer shows both came through unchanged.
        EXPECT_EQ(answer["names"], json::array({name}));
        ASSERT_EQ(answer["values"].size(), 1u) << answer.dump();
        EXPECT_EQ(Common::Base64Decode(answer["values"][0][0].get<std::string>()), value);
    }
    // Walks the recorded runs in the order of sending, two per valid text, so this loop must skip
    // the same cases as the one that built the messages.
    std::size_t checked = 0;
    for (const auto& test : Common::Testing::kTaskTextCases) {
        if (!test.valid) continue;
        SCOPED_TRACE(test.label);
        auto asValue = _core.actionSystem->ran.at(checked++).parameters;
        EXPECT_EQ(asValue.GetValue<wxString>("text").ToStdWstring(), test.wide);
        auto asName = _core.actionSystem->ran.at(checked++).parameters;
        EXPECT_EQ(asName.GetValue<wxString>(test.utf8), wxString("v"));
    }
}

TEST_F(WebSocketChannelTest, OnlyOnMessageInvocationsWithArgumentsAreAnswered) {
    ASSERT_TRUE(Connect());
    // Starts from a task that would run, so that the missing arguments are the only reason it does
    // not.
    json noArguments = Invocation(0, TaskText(kSampleRowsAction));
    noArguments.erase("arguments");
    // The two messages that get no answer come before the echo; once the echo's reply is in, they
    // have been dealt with.
    Send(json::array({{{"id", "completion"}, {"message", {{"type", 3}, {"invocationId", "1"}}}},
                      {{"id", "no-arguments"}, {"message", noArguments}},
                      {{"id", "echo"}, {"message", Invocation(1, "ping me")}}}));
    ASSERT_TRUE(Eventually([&] { return !Replies().empty(); }));
    // The hub sends in order and the client answers in order: the echo's reply is the only one.
    ASSERT_TRUE(Eventually([&] { return HubRecords("sent").size() == 3; }));
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    const auto echoed = json::parse(Common::Base64Decode(replies[0]["arguments"][0]["data"].get<std::string>()));
    EXPECT_EQ(echoed["target"], "SendMessageWeb");
    EXPECT_EQ(echoed["arguments"][0]["request"], "ping me");
    EXPECT_TRUE(_log.Contains("Type does not supported"));
    EXPECT_TRUE(_log.Contains("Target does not supported"));
}

TEST_F(WebSocketChannelTest, ADroppedConnectionComesBackAfterTheBackOff) {
    ASSERT_TRUE(Connect());
    // Drops connection 1, the one just made; connection 2 will be left alone.
    Send(json::array(), 1);
    ASSERT_TRUE(Eventually([&] { return !_manager.IsConnected(); }));
    // The client must already be asleep on the manual clock before the clock is advanced; a step
    // taken earlier would not count towards its wait.
    ASSERT_TRUE(_clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))));
    EXPECT_EQ(HubRecords("open").size(), 1u) << "no new connection before the back-off has passed";
    _clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return _manager.IsConnected(); }));
    EXPECT_EQ(HubRecords("open").size(), 2u);
    // dropUpTo is passed again as 1, which spares the current connection because that is number 2.
    // The reply shows that the new connection carries messages and is not merely open.
    Send(json::array({{{"id", "after"}, {"message", Invocation(1, "again")}}}), 1);
    EXPECT_TRUE(Eventually([&] { return Replies().size() == 1; }));
}

TEST_F(WebSocketChannelTest, StartWithANewUrlWhileConnectedKeepsTheConnection) {
    ASSERT_TRUE(Connect());
    auto other = _subscription;
    // An address other than the hub's. Had Start acted on it, the open connection would have been
    // given up, so the checks below look for the old connection and a single open record.
    other.notificationServerUrl = "wss://127.0.0.1:1/other";
    _manager.Start(other);
    EXPECT_TRUE(_manager.IsConnected());
    EXPECT_EQ(HubRecords("open").size(), 1u);
    EXPECT_TRUE(_log.Contains("[WEBSOCKET] AdministrationManager::Start, already connected, no action needed"));
    _manager.Stop();
    EXPECT_FALSE(_manager.IsStarted());
    // The hub notes the close on its own side some time after Stop returns, hence the wait.
    EXPECT_TRUE(Eventually([&] { return HubRecords("closed").size() == 1; }));
}

// The peak of the process's resident memory, in bytes.
std::uint64_t PeakResidentBytes() {
    // Reads the high-water mark that Linux reports in kB, hence the factor: a line with 2048 kB
    // gives 2097152 bytes. The 6 is the length of "VmHWM:"; std::stoull skips the blanks before
    // the number and stops at the unit. Without the file or the line the result is 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST_F(WebSocketChannelTest, MessagesThatCannotBeReadAreRefusedAloneAndTheBatchGoesOn) {
    ASSERT_TRUE(Connect());
    // A request nested too deep inside a message that itself is not.
    json deepRequest = Invocation(0, std::string(1000, '['));
    // Five messages in one frame, divided by the record separator 0x1E. The first four cannot be
    // used and the fifth is a plain echo, so its reply shows that a refusal ends one message and
    // not the rest of the frame. The hub adds the closing separator itself unless a script turns
    // that off.
    const std::string batch = json{{"type", "7"}}.dump() + '\x1e' +                        // a close whose type is text
                              json{{"type", "1"}, {"target", "OnMessage"}}.dump() + '\x1e' +  // an invocation, likewise
                              json{{"type", 1}, {"target", 5}, {"arguments", json::array()}}.dump() + '\x1e' +
                              deepRequest.dump() + '\x1e' + Invocation(1, "still here").dump();
    // The first text is 200,000 opening brackets, far past the limit of 64 levels, and the second
    // is no JSON at all. Both come ahead of the batch, so the connection has to survive them for
    // the echo to be answered.
    Send(json::array({{{"id", "deep"}, {"text", "["}, {"repeat", 200'000}},
                      {{"id", "not-json"}, {"text", "no JSON at all"}},
                      {{"id", "batch"}, {"text", batch}}}));
    ASSERT_TRUE(Eventually([&] { return Replies().size() == 1; })) << _log.Text().substr(0, 8000) << _hub->Records().size();
    // The first reply is the echo, so none of the messages before it was answered, the deeply
    // nested request included.
    const auto echoed = json::parse(Common::Base64Decode(Replies()[0]["arguments"][0]["data"].get<std::string>()));
    EXPECT_EQ(echoed["arguments"][0]["request"], "still here");
    EXPECT_TRUE(_manager.IsConnected());
    EXPECT_EQ(HubRecords("open").size(), 1u) << "the connection was never dropped";
    EXPECT_TRUE(_log.Contains("[WEBSOCKET] a hub message is refused: JSON nesting deeper than 64 levels refused"));
    EXPECT_TRUE(_log.Contains("[WEBSOCKET] a hub message is not JSON"));
    EXPECT_TRUE(_log.Contains("Type does not supported"));
    EXPECT_TRUE(_log.Contains("Error reading menssage error"));
    // The messages held runs of 1,000 and 200,000 brackets, so a run of 500 in the log would mean
    // that one was quoted at length.
    EXPECT_EQ(_log.Text().find(std::string(500, '[')), std::string::npos) << "a message is quoted cut short";
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
}

TEST_F(WebSocketChannelTest, SecretsInTaskParametersAreMaskedInTheLog) {
    ASSERT_TRUE(Connect());
    // The connection string is a normally named parameter that carries a secret pair.
    const std::string task =
        json{{"data",
              {{"requestId", "4"}, {"productCode", "0"}, {"actionCode", std::to_string(kSampleRowsAction)}, {"taskName", "t"},
               {"parameters",
                {{"Connection", "DeviceId=d1;SharedAccessKey=c2FzLWtleQ=="},
                 {"Password", "hunter2"},
                 {"api_token", "t0k3n"}}}}}}
            .dump();
    Send(json::array({{{"id", "task"}, {"message", Invocation(0, task)}}}));
    ASSERT_TRUE(Eventually([&] { return !Replies().empty(); }));
    ASSERT_EQ(_core.actionSystem->RunCount(), 1u);
    // Masking touches only the log; the action still receives the real value.
    EXPECT_EQ(_core.actionSystem->LastRun().parameters.GetValue<wxString>("Password"), wxString("hunter2"));
    EXPECT_TRUE(_log.Contains("New message recieved: "));
    // The request is JSON held as a string inside the message, so its quotes reach the log with
    // backslashes before them.
    EXPECT_TRUE(_log.Contains(R"(\"Password\":\"***\")")) << _log.Text();
    // Only the secret half of the pair is masked; the device id before it stays readable.
    EXPECT_TRUE(_log.Contains("DeviceId=d1;SharedAccessKey=***")) << _log.Text();
    // The encoded key is searched for without its trailing padding, so a copy cut short before the
    // padding is found as well.
    for (const char* secret : {"hunter2", "t0k3n", "c2FzLWtleQ"}) EXPECT_FALSE(_log.Contains(secret)) << secret;
}

// The secret rule's table of cases, each beside a harmless neighbour, one task each so that the
// log's excerpt of the message holds it. A value that holds JSON text reaches the log as JSON in
// a string in a string.
TEST_F(WebSocketChannelTest, EverySecretNameIsMaskedAndItsHarmlessNeighboursAreNot) {
    ASSERT_TRUE(Connect());
    std::size_t sent = 0;
    for (const std::int32_t level : ::Orvena::Common::Testing::kMaskingLevels) {
        SCOPED_TRACE("level " + std::to_string(level));
        // The rule is checked at several log levels, because the level decides which lines are
        // written and masking has to hold in each of them.
        Common::Logger::GetInstance()->SetLogLevel(level);
        for (const auto& c : ::Orvena::Common::Testing::kSecretNameCases) {
            // Marks the end of the log so far, so that the search below sees only this task's
            // lines and not a marker left by an earlier case.
            const std::size_t before = _log.Text().size();
            const std::string task = ::Orvena::Common::Testing::Spelled(
                json{{"data",
                      {{"requestId", "4"}, {"productCode", "0"}, {"actionCode", std::to_string(kSampleRowsAction)},
                       {"parameters", {{c.name, c.value}}}}}}
                    .dump());
            Send(json::array({{{"id", "task-" + std::to_string(sent)}, {"message", Invocation(0, task)}}}));
            // The hub keeps its records from one level to the next, so the count is compared with
            // the running total and does not start again for each level.
            ASSERT_TRUE(Eventually([&] { return Replies().size() == sent + 1; })) << c.name;
            ++sent;
            ASSERT_EQ(_core.actionSystem->RunCount(), sent);
            // The action must get the value unchanged whether or not the log masks it.
            EXPECT_EQ(_core.actionSystem->LastRun().parameters.GetValue<wxString>(c.name), wxString::FromUTF8(c.value)) << c.name;
            const std::string log = _log.Text().substr(before);
            // One comparison for both directions: a secret's marker must be missing from the log,
            // and a harmless neighbour's must be there. The second half keeps a rule that masks
            // everything from passing.
            EXPECT_EQ(log.find(c.marker) != std::string::npos, !c.secret) << c.name << "\n" << log;
        }
    }
}

// Invocations of the task target that anyone at the hub can send: a request that is no task,
// no request at all, a task for a product no module handles. They are answered as before, and
// thousands of them add a line a minute per cause to the log at its default level, not one each;
// the task after them shows all its lines.
TEST_F(WebSocketChannelTest, ThousandsOfMessagesThatOnlyLookLikeATaskAddLittleToTheLog) {
    ASSERT_TRUE(Connect());
    Common::Logger::GetInstance()->SetLogLevel(Common::Logger::kDefaultLevel);
    const auto before = _log.Text().size();
    const std::string separator(1, '\x1e');
    const std::string unreadable = Invocation(0, "not a task").dump() + separator;
    const std::string empty = json{{"type", 1}, {"target", "OnMessage"}, {"arguments", json::array()}}.dump() + separator;
    // Well-formed in every respect except that no module handles product 77, so it gets as far as
    // an answer but runs nothing.
    const std::string noModule =
        Invocation(0, json{{"data", {{"requestId", "5"}, {"productCode", "77"}, {"actionCode", "700"}}}}.dump()).dump() +
        separator;
    // Five messages a unit, 250 a frame, 20 frames (5,000 messages, before each a line of about
    // 250 bytes); each unit ends with one for no module, whose answer tells that the client has
    // read that far.
    constexpr std::size_t kFrames = 20;
    constexpr std::size_t kUnits = 50;
    // Only the last of the five is answered, so 20 frames of 50 units give 1,000 replies for 5,000
    // messages.
    const std::string unit = unreadable + unreadable + empty + empty + noModule;
    Send(json::array({{{"id", "look-alikes"}, {"text", unit}, {"repeat", kUnits}, {"frames", kFrames}, {"separator", false}}}));
    // Counts raw frames without parsing them. Replies would parse every earlier frame again at
    // each poll, which adds up with a thousand of them.
    const auto replies = [&] {
        std::size_t count = 0;
        for (const auto& record : _hub->Records()) count += record.value("hub", "") == "frame";
        return count;
    };
    // Has its own deadline of five minutes, scaled for the machine, and looks every 100 ms. The
    // final count is taken after the loop, so a reply that arrives with the deadline still counts.
    const auto waitForReplies = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(std::chrono::minutes(5));
        while (replies() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return replies() >= count;
    };
    // The handshake is one frame of its own.
    ASSERT_TRUE(waitForReplies(1 + kFrames * kUnits)) << _log.Text().substr(before, 8000);
    Send(json::array({{{"id", "task"}, {"message", Invocation(0, TaskText(kSampleRowsAction))}}}));
    // One handshake, 1,000 answers and the real task's answer make 1,002 frames.
    ASSERT_TRUE(waitForReplies(2 + kFrames * kUnits));
    EXPECT_EQ(_core.actionSystem->RunCount(), 1u);
    const std::string added = _log.Text().substr(before);
    // At one line of about 250 bytes each, the 5,000 messages would have added some 1.25 MB; 10
    // KiB leaves room for the few summary lines and the real task's own.
    EXPECT_LT(added.size(), 10u * 1024) << added.substr(0, 8000);
    EXPECT_EQ(_log.Count("New message recieved: "), 1u) << "the task's own";
    // The first reply belongs to the product without a module, although two unreadable and two
    // empty messages came before it in the unit: those got no reply.
    const auto noModuleAnswer = json::parse(Common::Base64Decode(Replies()[0]["arguments"][0]["data"].get<std::string>()));
    EXPECT_EQ(noModuleAnswer["status"], std::to_string(static_cast<int>(Common::TaskResponse::NotSupported)))
        << "answered as before";
}

TEST_F(WebSocketChannelTest, AStreamWithoutRecordSeparatorsIsCutOffAndTheClientComesBack) {
    ASSERT_TRUE(Connect());
    // The peak never falls, so the difference taken later shows how far the flood raised it above
    // everything the process had used before.
    const std::uint64_t peakBefore = PeakResidentBytes();
    // 400 MiB in frames of 1 MiB, none of them ending a message.
    Send(json::array({{{"id", "flood"}, {"text", "a"}, {"repeat", 1024 * 1024}, {"frames", 400}, {"separator", false}}}));
    // What no hub message may exceed (576 KiB), the unfinished one may not either.
    ASSERT_TRUE(Eventually([&] { return _log.Contains("without its record separator passed 589824 bytes"); }))
        << _log.Text().substr(0, 8000) << [&] {
               // Runs only when the assertion fails. Each record is cut to 200 characters, because
               // the hub may hold many long ones.
               std::string kinds;
               for (const auto& record : _hub->Records()) kinds += record.dump().substr(0, 200) + "\n";
               return kinds;
           }();
    ASSERT_TRUE(Eventually([&] { return HubRecords("closed").size() == 1; }));
    // 400 MiB were scripted. Growth under 100 MiB shows that the client gave up early and did not
    // collect the stream.
    EXPECT_LT(PeakResidentBytes() - peakBefore, 100u * 1024 * 1024);
    // Being cut off is treated like any lost connection: the client sleeps for its back-off, and
    // one second on the manual clock brings it back.
    ASSERT_TRUE(_clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))));
    _clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return _manager.IsConnected(); }));
    Send(json::array({{{"id", "after"}, {"message", Invocation(1, "again")}}}));
    EXPECT_TRUE(Eventually([&] { return Replies().size() == 1; }));
}

// A handshake answer past what one holds, long or only wide, is refused before it is parsed, and
// the channel connects again after its back-off; a hub that answers as hubs do is then served.
TEST_F(WebSocketChannelTest, AWideHandshakeAnswerIsRefusedAndTheChannelConnectsAgain) {
    struct Case {
        const char* name;
        json handshake;
        std::string refusal;
    };
    const std::string head = R"({"accepted":[0)";
    // The answer is the head, the repeated text and the tail. The head has 14 bytes and the tail
    // 2, so 1,500,000 repeats of two bytes give 3000016, over the limit of 16384 bytes. With 2,000
    // repeats it is 4016 bytes, well within that limit, but the list holds 2,001 numbers where 16
    // values are allowed.
    const Case cases[] = {
        {"3 MB",
         {{"head", head}, {"text", ",0"}, {"repeat", 1'500'000}, {"tail", "]}"}},
         "JSON text of 3000016 bytes refused: a hub's handshake answer is at most 16384 bytes"},
        {"4 KB of 2,000 values",
         {{"head", head}, {"text", ",0"}, {"repeat", 2'000}, {"tail", "]}"}},
         "JSON text of 4016 bytes refused: a hub's handshake answer holds at most 16 values"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        json script = HubScript();
        script["hub"]["handshake"] = c.handshake;
        // The script has to be in place before the client connects, so it is set ahead of Start
        // and ahead of the clock's step.
        _hub->SetScript(script);
        if (i == 0) {
            _manager.Start(_subscription);
        } else {
            // The manager is already running and asleep after the refusal before. A minute is long
            // enough to end that wait, even if the back-off has grown since the first failure.
            _clock->Advance(std::chrono::seconds(60));
        }
        ASSERT_TRUE(Eventually([&] { return _log.Contains("[WEBSOCKET] connection failed: " + c.refusal); }))
            << c.name << "\n" << _log.Text().substr(0, 8000);
        // Also prepares the next round: the clock may be advanced only once the client is asleep
        // again.
        ASSERT_TRUE(_clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))))
            << c.name << ": the client waits to try again";
        EXPECT_FALSE(_manager.IsConnected()) << c.name;
        // The hub does record the connection as open, since the refusal happens in the client;
        // there must be exactly one attempt per case.
        EXPECT_EQ(HubRecords("open").size(), i + 1) << c.name;
    }
    // A script without a handshake entry puts the hub back to its usual answer.
    Send(json::array());
    _clock->Advance(std::chrono::seconds(60));
    ASSERT_TRUE(Eventually([&] { return _manager.IsConnected(); })) << _log.Text().substr(0, 8000);
    // Two refused attempts and the one that held make 3.
    EXPECT_EQ(HubRecords("open").size(), std::size(cases) + 1);
    Send(json::array({{{"id", "after"}, {"message", Invocation(1, "again")}}}));
    EXPECT_TRUE(Eventually([&] { return Replies().size() == 1; }));
    EXPECT_EQ(_log.Text().find("[0,0,0,0,0,0,0,0"), std::string::npos) << "no answer is quoted";
}

TEST_F(WebSocketChannelTest, AHubWithACertificateOfAnUnknownCaIsRefused) {
    // A second server whose certificate does not come from the CA that SetUp made trusted. The
    // fixture's own hub keeps running but is not contacted.
    TestServer stray(TestServerOptions::Https(StandardTlsMaterial().strayServer, HubScript()));
    _subscription.notificationServerUrl = "wss://127.0.0.1:" + std::to_string(stray.Port()) + "/hub";
    _manager.Start(_subscription);
    // Reaching the back-off shows that the attempt is over, so the checks below do not run in the
    // middle of a handshake.
    ASSERT_TRUE(_clock->WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))))
        << "the client waits to try again";
    EXPECT_FALSE(_manager.IsConnected());
    // The only record is a failed TLS handshake, so the client broke off before sending its
    // upgrade request, and with it the headers that name the agent.
    const auto records = stray.WaitForRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].contains("handshakeError"));
    EXPECT_TRUE(_log.Contains("[WEBSOCKET] connection failed"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
