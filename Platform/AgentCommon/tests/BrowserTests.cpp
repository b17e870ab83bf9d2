// Opening survey addresses: only http and https reach the opener, as one argument, with no
// shell in between.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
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
    // Writes under another name and renames at the end: the tests wait for the file to exist and
    // must not read it half written.
    Testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.string() + ".part\"\nmv \"" +
                                   record.string() + ".part\" \"" + record.string() + "\"\n");
    // The script is started directly, so it needs the execute permission.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    Testing::WriteFile(root / "machine" / "browser", script.string() + "\n");
    return record;
}

TEST(OpenBrowserOnUrl, HandsHttpAddressesToTheOpenerAsOneArgument) {
    // The first address is full of characters a shell would act on, the second has an upper-case
    // scheme; both must arrive unchanged.
    const std::string addresses[] = {
        "https://127.0.0.1:8443/survey?id=7&token=a;b|c`d`$(id)'\"",
        "HTTP://survey.example.test/form#part",
    };
    for (const auto& address : addresses) {
        // A new folder for each address, so the record of the previous one cannot satisfy the
        // wait.
        CapturedAgentLog log;
        const auto record = InstallRecordingOpener(log.Root());
        ASSERT_TRUE(OpenBrowserOnUrl(address)) << address;
        // The opener runs on after the call has returned, so its record may appear a little later.
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(record); })) << address;
        // The leading 1 is the argument count: an address split at a special character would give
        // a higher one.
        EXPECT_EQ(Testing::ReadFile(record), "1\n" + address + "\n");
    }
}

// The opener holds the standard streams and nothing else of the process that starts it: not a
// file, a pipe or a socket this process opened without close-on-exec.
TEST(OpenBrowserOnUrl, TheOpenerGetsNoDescriptorAboveTheStandardStreams) {
    CapturedAgentLog log;
    const auto record = log.Root() / "descriptors.txt";
    const auto script = log.Root() / "descriptor-opener.sh";
    // The descriptors of the opener's shell, as "ls -l" shows them: "<fd> -> <what it leads to>".
    Testing::WriteFile(script, "#!/bin/sh\nls -l /proc/$$/fd > \"" + record.string() + ".part\"\nmv \"" + record.string() +
                                   ".part\" \"" + record.string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    Testing::WriteFile(log.Root() / "machine" / "browser", script.string() + "\n");

    const auto marker = log.Root() / "held-by-the-starter";
    Testing::WriteFile(marker, "x");
    // Opened without O_CLOEXEC, like the pipe and the socket below, so a started program inherits
    // these unless the starter closes them.
    const int file = ::open(marker.c_str(), O_RDONLY);
    int pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipe), 0);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(socket, 0);
    // For a pipe or socket the link reads like "pipe:[123]", with a number that stays the same in
    // another process, so it can be compared with the opener's listing. A descriptor that cannot
    // be read gives an empty text.
    const auto target = [](const std::string& link) {
        std::error_code error;
        return std::filesystem::read_symlink(link, error).string();
    };
    // One end of the pipe is enough, as both ends show the same link.
    const std::string held[] = {marker.string(), target("/proc/self/fd/" + std::to_string(pipe[0])),
                                target("/proc/self/fd/" + std::to_string(socket))};
    // What the opener's own shell may hold above 2: its script, its output, copies of the
    // standard streams.
    std::set<std::string> own{script.string(), record.string() + ".part"};
    for (int stream = 0; stream <= 2; ++stream) own.insert(target("/proc/self/fd/" + std::to_string(stream)));

    // The descriptors have to be open during this call. The result is checked after they are
    // closed, because a failing ASSERT leaves the test at once and would skip the closing.
    const bool opened = OpenBrowserOnUrl("https://127.0.0.1/survey");
    ::close(file);
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::close(socket);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(record); }));
    const std::string descriptors = Testing::ReadFile(record);
    std::istringstream lines(descriptors);
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        // Skips lines that describe no descriptor, such as the total that ls prints first.
        if (arrow == std::string::npos) continue;
        ++seen;
        // The number lies between the last blank before the arrow and the arrow: in "12:00 10 ->
        // /dev/null" the blank is at 5 and the arrow at 8, which leaves the two characters "10".
        const auto number = line.rfind(' ', arrow - 1);
        if (std::stoi(line.substr(number + 1, arrow - number - 1)) <= 2) continue;
        const std::string leadsTo = line.substr(arrow + 4);
        // The first check names the leak plainly; the second also catches a descriptor that this
        // test did not open itself.
        for (const auto& mine : held) EXPECT_NE(leadsTo, mine) << descriptors;
        EXPECT_TRUE(own.contains(leadsTo)) << line << "\n" << descriptors;
    }
    // Without this, an empty or unreadable listing would pass, since the loop would have checked
    // nothing.
    EXPECT_GE(seen, 3u) << descriptors;
}

// Covers other schemes, a missing host, anything in front of the scheme, and blanks or line breaks
// inside the address.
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
        // A working opener is installed although none may run: if one did, it would leave a
        // record.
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
    // The setting is read anew on each call, so the change shows at once; the line break at its
    // end is not part of the path.
    Testing::WriteFile(log.Root() / "machine" / "browser", "/no/such/opener\n");
    EXPECT_EQ(BrowserOpener(), "/no/such/opener");
    // The address is a good one, so the failure comes from starting the program, and the caller
    // learns of it from the return value.
    EXPECT_FALSE(OpenBrowserOnUrl("https://example.test/"));
    EXPECT_TRUE(log.Contains("Unable to start the browser opener /no/such/opener"));
}

}  // namespace
}  // namespace Orvena::Common
