#include <gtest/gtest.h>

#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/StringFunctions.h"

namespace Orvena::Common {
namespace {

TEST(LogSanitizer, MasksSecretValuesInJsonAndKeyValueText) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"guid":"g-1","token":"abc"})", R"({"guid":"g-1","token":"***"})"},
        {"{\n    \"Token\": \"a\\\"b\",\n    \"n\": \"1\"\n}", "{\n    \"Token\": \"***\",\n    \"n\": \"1\"\n}"},
        {R"({"agentToken": 12345, "x": true})", R"({"agentToken": ***, "x": true})"},
        {R"({"PASSWORD":"p","proxy_password":"q","monkey":"m"})", R"({"PASSWORD":"***","proxy_password":"***","monkey":"m"})"},
        {"HostName=h.example;DeviceId=d1;SharedAccessKey=c2VjcmV0==",
         "HostName=h.example;DeviceId=d1;SharedAccessKey=***"},
        {"SharedAccessSignature sr=h%2Fdevices%2Fd1&SIG=abc%3D&se=1700000000",
         "SharedAccessSignature sr=h%2Fdevices%2Fd1&SIG=***&se=1700000000"},
        {"password='a b' next", "password='***' next"},
        {R"({"remoteMessaging":{"settings":"x","secret":"s"}})", R"({"remoteMessaging":{"settings":"x","secret":"***"}})"},
        {"no secrets here: token without value", "no secrets here: token without value"},
        {"token=", "token="},
    };
    for (const auto& c : cases) EXPECT_EQ(LogSanitizer::Sanitize(c.text), c.expected) << c.text;
}

TEST(LogSanitizer, LeavesLargeTextWithoutSecretsAlone) {
    const std::string body(8 * 1024 * 1024, 'a');
    EXPECT_EQ(LogSanitizer::Sanitize(body), body);
}

TEST(StringFunctions, TrimAndDates) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t "), "");
    const auto point = StringToTimePoint("12 Feb 2025 16:29:51 GMT", "%d %b %Y %H:%M:%S");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(point.time_since_epoch()).count(), 1739377791);
    EXPECT_THROW(StringToTimePoint("", "%d %b %Y %H:%M:%S"), std::invalid_argument);
    EXPECT_THROW(StringToTimePoint("12 Foo 2025 16:29:51", "%d %b %Y %H:%M:%S"), std::invalid_argument);
}

}  // namespace
}  // namespace Orvena::Common
