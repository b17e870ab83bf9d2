/*
 * Checks how a node URL is taken apart into security, host, port and path, and how a port text is
 * parsed on its own. The table test builds one UrlHandler per row and compares its getters with
 * that row. ParsePort is also called directly, because the getters show only the port that results
 * and not the kind of error. The last test reads the log to confirm that an unusable port leaves a
 * warning.
 */
#include <gtest/gtest.h>

#include "CORE/CommunicationSystem/Client/HTTP/UrlHandler.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE {
namespace {

struct UrlCase {
    const char* url;
    bool valid;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* path;
};

class UrlHandlerTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlHandlerTable, TakesTheNodeUrlApart) {
    const auto& c = GetParam();
    const UrlHandler url(c.url);
    EXPECT_EQ(url.IsValid(), c.valid);
    EXPECT_EQ(url.IsSecure(), c.secure);
    EXPECT_EQ(url.Url(), c.url);
    EXPECT_EQ(url.Host(), c.host);
    EXPECT_EQ(url.Port(), c.port);
    EXPECT_EQ(url.Path(), c.path);
}

// Port 443 makes a URL secure even under http, as the fourth row shows. A port text that fails to
// parse leaves the URL valid and gives the scheme's default, so http with 99999 yields 80. A
// parsed 0 is kept. A closing slash is dropped from the path: /a/b/ becomes /a/b.
INSTANTIATE_TEST_SUITE_P(
    Urls, UrlHandlerTable,
    ::testing::Values(UrlCase{"https://node.example", true, true, "node.example", 443, ""},
                      UrlCase{"http://node.example", true, false, "node.example", 80, ""},
                      UrlCase{"https://node.example:8443/base", true, true, "node.example", 8443, "/base"},
                      UrlCase{"http://node.example:443/", true, true, "node.example", 443, ""},
                      UrlCase{"http://node.example:8080/a/b/", true, false, "node.example", 8080, "/a/b"},
                      UrlCase{"http://node.example:99999", true, false, "node.example", 80, ""},
                      UrlCase{"https://node.example:-1", true, true, "node.example", 443, ""},
                      UrlCase{"http://node.example:80a", true, false, "node.example", 80, ""},
                      UrlCase{"http://node.example:abc", true, false, "node.example", 80, ""},
                      UrlCase{"http://node.example:0", true, false, "node.example", 0, ""},
                      UrlCase{"https://[::1]:9443/n", true, true, "[::1]", 9443, "/n"},
                      UrlCase{"node.example", false, false, "", 0, ""},
                      UrlCase{"http://", false, false, "", 0, ""}));

TEST(UrlHandler, ParsePortNamesEachError) {
    using E = Common::Conversions::IntegerConversionErrors;
    EXPECT_EQ(UrlHandler::ParsePort(" 8080 "), 8080);
    EXPECT_EQ(UrlHandler::ParsePort("0"), 0);
    EXPECT_EQ(UrlHandler::ParsePort("65535"), 65535);
    EXPECT_EQ(UrlHandler::ParsePort("65536").error(), E::OutOfRange);
    // Digits too many for a 64-bit number count as InvalidFormat, while 65536, one past the 16-bit
    // range, gives OutOfRange.
    EXPECT_EQ(UrlHandler::ParsePort("99999999999999999999999").error(), E::InvalidFormat);
    EXPECT_EQ(UrlHandler::ParsePort("-1").error(), E::InvalidFormat);
    EXPECT_EQ(UrlHandler::ParsePort("80a").error(), E::ExtraCharacters);
    EXPECT_EQ(UrlHandler::ParsePort("abc").error(), E::InvalidFormat);
    EXPECT_EQ(UrlHandler::ParsePort("").error(), E::InvalidFormat);
}

TEST(UrlHandler, WarnsOfAPortItCannotUse) {
    Testing::ScopedPlatformRoot root;
    Common::Logger* logger = Common::Logger::ResetInstance();
    logger->SetLogNameAndLevel();
    const UrlHandler url("https://node.example:99999/base");
    // The path comes from the logger pointer, so the log is read before the instance is reset
    // again.
    const std::string log = Testing::ReadFile(logger->LogFilePath());
    Common::Logger::ResetInstance();
    EXPECT_EQ(url.Port(), 443);
    EXPECT_NE(log.find("WRN  "), std::string::npos);
    EXPECT_NE(log.find("Invalid port value: '99999'. Error: OutOfRange"), std::string::npos);
}

}  // namespace
}  // namespace Orvena::CORE
