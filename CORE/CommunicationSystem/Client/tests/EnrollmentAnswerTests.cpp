// The enrollment's answer is read up to its limit of 1 MiB: an answer of that size is taken whole,
// one a byte longer fails the enrollment in one line naming the limit.
#include <gtest/gtest.h>

#include <string>

#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/AgentCommon/EnrollmentManager.h"

namespace Orvena::CORE {
namespace {

class EnrollmentAnswerTest : public Testing::NodeTest {};

TEST_F(EnrollmentAnswerTest, AnAnswerOfItsLimitIsTakenAndOneBytePastItFailsTheEnrollmentNamingTheLimit) {
    const auto answerOf = [](std::size_t bytes) {
        const std::string frame = R"({"type":1,"settings":""})";
        std::string answer = frame;
        answer.insert(answer.size() - 2, std::string(bytes - frame.size(), 'x'));
        return answer;
    };
    const auto serve = [&](const std::string& answer) {
        Serve(nlohmann::json::array(
            {{{"method", "POST"}, {"path", "/node/api/device/enrollment"}, {"status", 200}, {"body", answer}}}));
    };

    serve(answerOf(Common::EnrollmentManager::kBodyLimit));
    const auto whole = Common::EnrollmentManager::Enroll(_node->Url("/node"), "guid", "OVL");
    ASSERT_TRUE(whole.has_value()) << _machine.Log();
    EXPECT_EQ(whole->body.size(), 1024u * 1024u);
    EXPECT_EQ(whole->body, answerOf(Common::EnrollmentManager::kBodyLimit));

    serve(answerOf(Common::EnrollmentManager::kBodyLimit + 1));
    EXPECT_FALSE(Common::EnrollmentManager::Enroll(_node->Url("/node"), "guid", "OVL").has_value());
    EXPECT_EQ(Logged("got no answer: the answer passed the limit of 1048576 bytes"), 1u) << _machine.Log();
}

}  // namespace
}  // namespace Orvena::CORE
