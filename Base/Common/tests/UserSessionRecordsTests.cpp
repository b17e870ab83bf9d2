/*
 * Checks the value records exchanged about user sessions: how Windows session events become
 * reasons, what a move takes and leaves behind, and which JSON or property tree input is refused.
 * Each test builds its own records, so no state is shared and the order of the tests does not
 * matter. Refused input is expected to surface as std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include <boost/property_tree/ptree.hpp>

#include "Base/Common/UserSession/UserSessionRecords.h"

namespace Orvena::Common::Testing {
namespace {

TEST(SessionChangeDescriptionTest, ADefaultBaseNamesNoSession) {
    EXPECT_EQ(SessionChangeDescriptionBase().sessionId, 0xFFFFFFFFu);
}

struct EventCase {
    std::uint32_t windowsCode;
    std::uint32_t reason;
};

class SessionChangeReasonTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(SessionChangeReasonTest, TranslatesTheWindowsEventCode) {
    // Laid out like the Windows session notification: the structure's size in bytes, 8 for two
    // 32-bit values, then the session id. The test expects 3, so reading the first value instead
    // would show up as session 8.
    const std::uint32_t notification[2] = {8, 3};
    const SessionChangeDescription description(GetParam().windowsCode, notification);
    EXPECT_EQ(description.reason, GetParam().reason);
    EXPECT_EQ(description.sessionId, 3u);
}

// The reasons are not simply the code minus one: that holds for 1 to 4, but 5 gives 6 and 7 gives
// 4. Codes without a reason, here 0 and 42, give 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Codes, SessionChangeReasonTest,
                         ::testing::Values(EventCase{1, 0}, EventCase{2, 1}, EventCase{3, 2}, EventCase{4, 3},
                                           EventCase{7, 4}, EventCase{6, 5}, EventCase{5, 6}, EventCase{9, 7},
                                           EventCase{8, 8}, EventCase{0, 0xFFFFFFFF}, EventCase{42, 0xFFFFFFFF}));

TEST(SessionChangeDescriptionTest, WithoutEventDataItNamesNoSessionAndCopiesKeepTheType) {
    const SessionChangeDescription description(5, nullptr);
    EXPECT_EQ(description.sessionId, 0xFFFFFFFFu);
    const SessionChangeDescription copy(description);
    // typeid reports the derived type through a base reference only when the base has a virtual
    // function, so this also holds the base to being polymorphic.
    const SessionChangeDescriptionBase& base = copy;
    EXPECT_EQ(typeid(base), typeid(SessionChangeDescription));
    EXPECT_EQ(base.reason, 6u);
    EXPECT_EQ(base.sessionId, 0xFFFFFFFFu);
}

TEST(QuestionDialogInfoTest, MovingTakesTheTextsAndKeepsTheCodes) {
    QuestionDialogInfo question;
    question.message = "Allow?";
    question.productCode = 30;
    question.actionCode = 32018;
    question.responseName = "QuestionResponse";
    question.responsePayload = "1";
    // Copied before the move, since the source can no longer serve as the expected value
    // afterwards.
    const QuestionDialogInfo original = question;
    QuestionDialogInfo moved(std::move(question));
    EXPECT_TRUE(moved == original);
    EXPECT_TRUE(question.message.empty() && question.responseName.empty() && question.responsePayload.empty());
    EXPECT_EQ(question.productCode, 30);
    EXPECT_EQ(question.actionCode, 32018);
    // Moves the object onto itself through a second name; an assignment that clears its source
    // after taking the texts would lose them here.
    QuestionDialogInfo& alias = moved;
    moved = std::move(alias);
    EXPECT_TRUE(moved == original);
}

TEST(QuestionDialogInfoTest, IsBuiltFromJsonAndAnswersAsAnIpcMessage) {
    QuestionDialogInfo question(R"({"message": "Restart now?", "productCode": 1, "actionCode": 32018})");
    EXPECT_EQ(question.message, "Restart now?");
    question.responseName = "QuestionResponse";
    question.responsePayload = "0";
    const IPCMessage answer = question.ToIPCMessage();
    EXPECT_EQ(answer, IPCMessage(1, 32018, "QuestionResponse", "0"));
    // In turn: no text at all, an array where an object is needed, a number where a text is
    // needed, and 4294967296, which is 2 to the power of 32 and so one more than 32 bits can hold.
    for (const char* bad : {"", "[]", R"({"message": 1})", R"({"productCode": 4294967296})"}) {
        EXPECT_THROW(QuestionDialogInfo{std::string(bad)}, std::invalid_argument) << bad;
    }
    // Wider than a question: refused before it is parsed.
    std::string wide = R"({"productCode": 1, "actionCode": 2, "message": [0)";
    // Adds 99 elements to the first one, which makes an array of 100 against the limit of 64.
    for (int i = 1; i < 100; ++i) wide += ",0";
    try {
        QuestionDialogInfo{wide + "]}"};
        ADD_FAILURE() << "a wide question was read";
    } catch (const std::invalid_argument& refusal) {
        // The message is compared because an array as "message" could be refused for its type too;
        // only this text shows that the size limit was the reason.
        EXPECT_NE(std::string(refusal.what()).find("a question holds at most 64 values"), std::string::npos) << refusal.what();
    }
}

TEST(UserSessionRecordsTest, SessionsAndProcessesMoveTheirTextsOnly) {
    SessionInfo session;
    session.sessionId = 2;
    session.text1 = "user";
    SessionInfo movedSession(std::move(session));
    EXPECT_EQ(movedSession.text1, "user");
    EXPECT_TRUE(session.text1.empty());
    EXPECT_EQ(session.sessionId, 2u);

    ProcessItem process;
    process.processId = 100;
    process.processName = "Orvena.Agent.OCOREService";
    process.sessionId = 2;
    ProcessItem target;
    target = std::move(process);
    EXPECT_EQ(target.processName, "Orvena.Agent.OCOREService");
    EXPECT_TRUE(process.processName.empty());
    EXPECT_EQ(process.sessionId, 2u);
}

TEST(UserSessionRecordsTest, SurveyRecordsCopyAndReadTheirTree) {
    SurveyInfo survey;
    survey.flag2 = 5;
    SurveyInfo copy;
    copy = survey;
    EXPECT_TRUE(copy == survey);

    SurveyResponseInfo response;
    boost::property_tree::ptree tree;
    tree.put("flag1", 1);
    tree.put("text1", "answered");
    response = tree;
    EXPECT_EQ(response.flag1, 1);
    EXPECT_EQ(response.text1, "answered");
    // 1 was accepted above; 256 is the first value that no longer fits an unsigned byte and must
    // be refused rather than cut down to 0.
    tree.put("flag1", 256);
    EXPECT_THROW(response = tree, std::invalid_argument);
}

}  // namespace
}  // namespace Orvena::Common::Testing
