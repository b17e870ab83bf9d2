// Opening survey addresses: only http and https reach the opener, as one argument, with no
// shell in between.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/AgentCommon/Browser.h"
#include "Platform/TestSupport/CapturedAgentLog.h"

namespace Orvena::Common {
namespace {

using Testing::CapturedAgentLog;
using Testing::Eventually;

// Installs, as the machine's opener, a script that records its arguments, one per line after
// their count.
std::filesystem::path InstallRecordingOpener(const std::filesystem::path& root) {
    const auto record = root / "opened.txt";
    const auto script = root / "record-opener.sh";
    Testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.string() + ".part\"\nmv \"" +
                                   record.string() + ".part\" \"" + record.string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    Testing::WriteFile(root / "machine" / "browser", script.string() + "\n");
    return record;
}

TEST(OpenBrowserOnUrl, HandsHttpAddressesToTheOpenerAsOneArgument) {
    const std::string addresses[] = {
        "https://127.0.0.1:8443/survey?id=7&token=a;b|c`d`$(id)'\"",
        "HTTP://survey.example.test/form#part",
    };
    for (const auto& address : addresses) {
        CapturedAgentLog log;
        const auto record = InstallRecordingOpener(log.Root());
        ASSERT_TRUE(OpenBrowserOnUrl(address)) << address;
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(record); })) << address;
        EXPECT_EQ(Testing::ReadFile(record), "1\n" + address + "\n");
    }
}

TEST(OpenBrowserOnUrl, RefusesEverythingButPlainHttpAndHttps) {
    const std::string refused[] = {
        "",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "ftp://files.example.test/x",
        "https://",
        "http:///etc/passwd",
        " https://example.test/",
        "-https://example.test/",
        "https://example.test/a b",
        "https://example.test/\n--new-window",
        "httpsx://example.test/",
    };
    for (const auto& address : refused) {
        CapturedAgentLog log;
        const auto record = InstallRecordingOpener(log.Root());
        EXPECT_FALSE(IsBrowsableUrl(address)) << address;
        EXPECT_FALSE(OpenBrowserOnUrl(address)) << address;
        EXPECT_TRUE(log.Contains("Refusing to open")) << address;
        EXPECT_FALSE(std::filesystem::exists(record)) << address;
    }
}

TEST(OpenBrowserOnUrl, OpenerComesFromTheMachineSettingElseXdgOpen) {
    CapturedAgentLog log;
    EXPECT_EQ(BrowserOpener(), "xdg-open");
    Testing::WriteFile(log.Root() / "machine" / "browser", "/no/such/opener\n");
    EXPECT_EQ(BrowserOpener(), "/no/such/opener");
    EXPECT_FALSE(OpenBrowserOnUrl("https://example.test/"));
    EXPECT_TRUE(log.Contains("Unable to start the browser opener /no/such/opener"));
}

}  // namespace
}  // namespace Orvena::Common
