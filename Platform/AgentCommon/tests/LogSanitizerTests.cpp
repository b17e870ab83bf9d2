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

TEST(LogSanitizer, MasksTaskParametersAndJsonCarriedInsideAJsonString) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        // Task parameters, as a task's text form and the local task service name them.
        {R"({"parameters":{"AdminPassword1":"p","ProxyPwd":"q","userpasswd":"r","keyboard":"k","ApiKey":"s"}})",
         R"({"parameters":{"AdminPassword1":"***","ProxyPwd":"***","userpasswd":"***","keyboard":"k","ApiKey":"***"}})"},
        // A hub message: the task travels as JSON text inside the "request" string.
        {R"({"arguments":[{"request":"{"parameters":{"Password":"hun\"ter2","path":"C:\\x"}}"}]})",
         R"({"arguments":[{"request":"{"parameters":{"Password":"***","path":"C:\\x"}}"}]})"},
        {R"({"request":"{"token":12345,"n":1}"})", R"({"request":"{"token":***,"n":1}"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogSanitizer::Sanitize(c.text), c.expected) << c.text;
    for (const char* name : {"password", "ApiToken", "client_secret", "SharedAccessKey"}) {
        EXPECT_TRUE(LogSanitizer::IsSecretKey(name)) << name;
    }
    for (const char* name : {"path", "monkey", "keyboardLayout", "RequestId"}) EXPECT_FALSE(LogSanitizer::IsSecretKey(name)) << name;
}

// The secret names' class: each word where it names a secret, and the words around it that do
// not.
TEST(LogSanitizer, SecretNamesAndTheirHarmlessNeighbours) {
    const char* secret[] = {
        "passphrase", "KeyPassphrase", "ssh_passphrase", "PASSPHRASE",                       // anywhere
        "pass",       "Pass",          "ProxyPass",      "db_pass",    "smtp.pass", "user-pass",  // exact or a last word
        "auth",       "AUTH",          "ProxyAuth",      "basic_auth", "OAuth",                   // likewise
        "ProxyAuthorization", "proxy_authorization",
        "encryptionKeyValue", "ENCRYPTIONKEYVALUE", "encryptionkey", "diskEncryptionKeyId",  // anywhere
        "PassValue", "auth_value", "SharedAccessKeyValue", "privateKeyValue", "PasswordValue",  // a secret's value
    };
    for (const char* name : secret) EXPECT_TRUE(LogSanitizer::IsSecretKey(name)) << name;
    const char* harmless[] = {"bypass", "ProxyBypass", "compass", "passive", "passThrough", "PassCount", "passport",
                              "author", "authority", "AuthMode", "authType", "Value", "keyboardValue", "monkeyValue",
                              "RequestIdValue"};
    for (const char* name : harmless) EXPECT_FALSE(LogSanitizer::IsSecretKey(name)) << name;
    EXPECT_EQ(LogSanitizer::Sanitize(R"({"pass":"a","auth":"b","passphrase":"c","encryptionKeyValue":"d","author":"e"})"),
              R"({"pass":"***","auth":"***","passphrase":"***","encryptionKeyValue":"***","author":"e"})");
    EXPECT_EQ(LogSanitizer::Sanitize("https://host/x?user=u&pass=p&auth=t;ProxyPass=q"),
              "https://host/x?user=u&pass=***&auth=***;ProxyPass=***");
}

TEST(LogSanitizer, AnExcerptIsCutWithItsLengthAndStillMasked) {
    const std::string small = R"({"password":"p"})";
    EXPECT_EQ(LogSanitizer::Excerpt(small), R"({"password":"***"})");
    const std::string big = std::string(LogSanitizer::kExcerptBytes - 16, ' ') + R"({"password":"hunter2-and-more"})" +
                            std::string(20 * 1024 * 1024, 'x');
    const std::string excerpt = LogSanitizer::Excerpt(big);
    EXPECT_LT(excerpt.size(), LogSanitizer::kExcerptBytes + 40);
    EXPECT_EQ(excerpt.find("hunter"), std::string::npos) << "a value cut short is masked to the end";
    EXPECT_NE(excerpt.find("... (" + std::to_string(big.size()) + " bytes)"), std::string::npos) << excerpt;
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
