/*
 * Drives ServerMessageProcessor directly, without a socket: a JSON message goes into ReadMessage,
 * and the replies come back as a list that the tests decode and compare. The helpers build a
 * message from the inside out, with the task text wrapped in a request argument and that in an
 * invocation. The fixture gives each test fresh core objects and a captured log, so an outcome is
 * judged by replies, log lines and the number of action runs. PrepareData and GetActionCode are
 * also called on their own, for the cutting of long answers and the choice of the action code.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Service/WebSocket/ServerMessageProcessor.h"
#include "CORE/CommunicationSystem/Service/tests/LocalServicesTestSupport.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::ReadFile;

// The expected reply is compared as parsed JSON, so white space and key order in the data file do
// not matter.
json Golden(const char* name) { return json::parse(ReadFile(std::filesystem::path(ORV_LOCAL_SERVICES_DATA) / name)); }

// json::array is spelled out because nlohmann may read a bare braced list as an object or collapse
// it to its single value; the arguments must be a list of one.
json Invocation(const json& request) { return {{"type", 1}, {"target", "OnMessage"}, {"arguments", json::array({request})}}; }

// In these tests kind 0 carries a task to run and kind 1 asks for an echo. The request is text, so
// a task travels as JSON inside a JSON string.
json TaskRequestArgument(std::int32_t kind, const std::string& requestText) {
    return {{"request", requestText},
            {"requestKind", kind},
            {"sender", {{"connectionId", "c-1"}, {"userId", "u-1"}, {"userName", "operator"}}},
            {"receiver", {{"connectionId", "c-2"}, {"userId", ""}, {"userName", ""}}}};
}

std::string SampleTaskText(const std::string& productCode = "0") {
    return json{{"data", {{"requestId", "9"}, {"productCode", productCode}, {"actionCode", std::to_string(kSampleRowsAction)},
                          {"taskName", "sample"}}}}
        .dump();
}

// The answer a reply carries, decoded.
json Decoded(const json& reply) { return json::parse(Common::Base64Decode(reply["arguments"][0]["data"].get<std::string>())); }

// Member order matters: the processor is built from the core objects, so they must be declared
// before it.
class ServerMessageProcessorTest : public ::testing::Test {
protected:
    CapturedAgentLog _log;
    CoreObjects _core;
    ServerMessageProcessor _processor{_core.actionSystem, _core.moduleValidator, _core.coreModule, _core.identification};
};

TEST_F(ServerMessageProcessorTest, MessagesThatAreNoTaskGetNoReply) {
    struct Case {
        const char* name;
        json message;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"empty object", json::object(), "Type does not supported"},
        {"null", json(), "Type does not supported"},
        {"a ping", {{"type", 6}}, "Type does not supported"},
        {"a completion", {{"type", 3}, {"invocationId", "1"}}, "Type does not supported"},
        {"no arguments", {{"type", 1}, {"target", "OnMessage"}}, "Target does not supported"},
        {"another target", {{"type", 1}, {"target", "Other"}, {"arguments", json::array()}}, "Target does not supported"},
        {"a target that is no text", {{"type", 1}, {"target", 5}, {"arguments", json::array()}}, "Error reading menssage error"},
        {"a request that is no object", Invocation("text"), "Error reading menssage error"},
    };
    // Each case is copied, so the table stays as written whatever ReadMessage does to its
    // argument.
    for (auto test : cases) {
        EXPECT_TRUE(_processor.ReadMessage(test.message).empty()) << test.name;
        EXPECT_TRUE(_log.Contains(test.logged)) << test.name;
    }
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
}

TEST_F(ServerMessageProcessorTest, AnEchoRequestComesBackAsSendMessageWeb) {
    json message = Invocation(TaskRequestArgument(1, "hello"));
    const auto replies = _processor.ReadMessage(message);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Golden("ws-echo-reply.json"));
    // The echo answer is the whole received invocation with only its target changed. It is built
    // anew here rather than taken from the message already handed to ReadMessage.
    json expected = Invocation(TaskRequestArgument(1, "hello"));
    expected["target"] = "SendMessageWeb";
    EXPECT_EQ(Decoded(replies[0]), expected);
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
}

TEST_F(ServerMessageProcessorTest, ATaskRunsAndItsAnswerComesBack) {
    json message = Invocation(TaskRequestArgument(0, SampleTaskText()));
    const auto replies = _processor.ReadMessage(message);
    ASSERT_EQ(replies.size(), 1u);
    const json answer = Decoded(replies[0]);
    EXPECT_EQ(answer["status"], "2");
    EXPECT_EQ(answer["taskId"], "9");
    EXPECT_EQ(answer["agentGuid"], _core.identification->GetGuid());
    // A cell is Base64 inside the answer, which is itself Base64 inside the reply. Decoded removes
    // only the outer layer, so the cell is compared still encoded.
    EXPECT_EQ(answer["values"][0][3], "LTU=");
    EXPECT_EQ(replies[0]["arguments"][0]["request"]["sender"]["userName"], "operator");
    // An answer that fits one message is numbered all the same, as part 1 of 1.
    EXPECT_EQ(replies[0]["arguments"][0]["chunk"], (json{{"part", 1}, {"parts", 1}, {"requestKind", 0}, {"actionCode", ""}}));
    ASSERT_EQ(_core.actionSystem->RunCount(), 1u);
    // The id went in as the text "9" and must reach the action as an unsigned number.
    EXPECT_EQ(_core.actionSystem->LastRun().parameters.GetValue<std::uint32_t>("ParameterRequestId"), 9u);
}

// Valid JSON without a data object still gets a reply, unlike the messages in the first test,
// which get none.
TEST_F(ServerMessageProcessorTest, ARequestThatIsNoTaskIsAnsweredWithStatus9) {
    json message = Invocation(TaskRequestArgument(0, R"({"no":"task"})"));
    const auto replies = _processor.ReadMessage(message);
    ASSERT_EQ(replies.size(), 1u);
    const json answer = Decoded(replies[0]);
    EXPECT_EQ(answer["status"], "9");
    // The empty default makes a missing message fail this check instead of throwing.
    EXPECT_FALSE(answer.value("message", "").empty());
    EXPECT_TRUE(_log.Contains("Error processing message error"));
}

// An answer whose compact JSON is `bytes` long: a JSON text of that many bytes with its quotes.
json AnswerOfBytes(std::size_t bytes) { return json(std::string(bytes - 2, 'a')); }

TEST_F(ServerMessageProcessorTest, AnswersAreCutIntoPartsOfFixedLength) {
    Common::IO::RequestInfo request;
    request.requestKind = 3;
    struct Case {
        std::size_t answerBytes;
        std::size_t base64Length;
        std::size_t messages;
        std::int32_t parts;
        bool tooLong;
        std::size_t lastPartLength;
    };
    // A full part is 15360 characters, which is 11520 / 3 * 4. One byte more starts another Base64
    // group, giving 15364 characters and a second part of 4. At 199 full parts the answer is still
    // sent; one byte more would need 200, and then a single message goes out, marked too long,
    // with empty data but still naming 200 parts.
    const std::vector<Case> cases{
        {11520, 15360, 1, 1, false, 15360},
        {11521, 15364, 2, 2, false, 4},  // padded Base64 grows in steps of 4
        {199 * 11520, 199 * 15360, 199, 199, false, 15360},
        {199 * 11520 + 1, 199 * 15360 + 4, 1, 200, true, 0},
    };
    for (const auto& test : cases) {
        const auto answer = AnswerOfBytes(test.answerBytes);
        // Confirms the arithmetic of the table before it is used to judge the cutting.
        ASSERT_EQ(Common::Base64Encode(answer.dump()).size(), test.base64Length);
        const auto messages = _processor.PrepareData(answer, request);
        ASSERT_EQ(messages.size(), test.messages) << test.answerBytes;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& argument = messages[i]["arguments"][0];
            EXPECT_EQ(argument["chunk"]["part"], static_cast<int>(i + 1));
            EXPECT_EQ(argument["chunk"]["parts"], test.parts);
            EXPECT_EQ(argument["chunk"]["requestKind"], 3);
            EXPECT_EQ(argument["tooLong"], test.tooLong);
        }
        EXPECT_EQ(messages.back()["arguments"][0]["data"].get<std::string>().size(), test.lastPartLength);
    }
    EXPECT_TRUE(_log.Contains("The answer to the task is too long therefore the data will not be sent."));
}

TEST_F(ServerMessageProcessorTest, ActionCodeComesFromActionCodeThenId) {
    EXPECT_EQ(_processor.GetActionCode({{"actionCode", "12"}, {"id", "x"}}), "12");
    EXPECT_EQ(_processor.GetActionCode({{"id", "x"}}), "x");
    EXPECT_EQ(_processor.GetActionCode(json::object()), "");
    EXPECT_EQ(_processor.GetActionCode(json("text")), "");
    // A number is not converted to text: 5 throws, whereas a missing code or a value that is no
    // object gives an empty string.
    EXPECT_THROW(_processor.GetActionCode({{"actionCode", 5}}), std::exception);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
