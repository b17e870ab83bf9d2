// A configuration update on the real user-session channel: the service of ConfigurationHarness
// sends the main configuration to two user-session processes of it, started in sessions of the
// session stand-in.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/LaunchedProcesses.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/WideText.h"

extern char** environ;

namespace Orvena::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that is not there yet reads as empty text, so tests can poll for output before the other
// process has created it.
std::string ReadIfThere(const fs::path& path) { return fs::exists(path) ? ReadFile(path) : std::string(); }

// Runs the harness as real child processes and talks to them only through files: empty marker
// files tell the service when to send and quit, and its state file and the logs tell the test how
// far it got.
class ConfigurationChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(_root.Path(), fs::perms(0755));
        fs::permissions(_files.Path(), fs::perms(0777));
        Platform::Sessions::PutTableSession({1, 0, "alice", ":1"});
        Platform::Sessions::PutTableSession({2, 0, "bob", ":2"});
    }
    void TearDown() override {
        WriteFile(_files.Path() / "quit", "");
        // Stays -1 when no service was started; waitpid and kill would take that value as any
        // child and every process.
        if (_service > 0) {
            int status = 0;
            // The service looks for "quit" only after it has sent. When a test fails before
            // writing "send", this wait runs its full 10 s and the kill ends the process; the
            // second waitpid then reaps it.
            if (!Eventually([&] { return ::waitpid(_service, &status, WNOHANG) == _service; }, 10s)) {
                ::kill(_service, SIGKILL);
                ::waitpid(_service, nullptr, 0);
            }
        }
        // A user-session process loops forever and does not look for "quit", so it has to be ended
        // from here.
        KillLaunchedProcesses();
        if (HasFailure()) {
            std::cerr << "Service log:\n" << ReadIfThere(_files.Path() / "service.log").substr(0, 20000);
            std::cerr << "User log:\n" << ReadIfThere(UserFolder(1) / "user.log").substr(0, 20000);
        }
    }

    void StartService() {
        // Kept in a named string because argv holds only its c_str() pointer, which must stay
        // valid through posix_spawn.
        const std::string folder = "--dir=" + _files.Path().string();
        std::vector<const char*> argv{ORV_CONFIGURATION_HARNESS, "service", folder.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&_service, ORV_CONFIGURATION_HARNESS, nullptr, nullptr, const_cast<char**>(argv.data()),
                              environ),
                  0);
    }
    fs::path UserFolder(std::uint64_t session) const { return _files.Path() / ("session" + std::to_string(session)); }
    void StartUser(std::uint64_t session) {
        fs::create_directories(UserFolder(session));
        fs::permissions(UserFolder(session), fs::perms(0777));
        // The program path is quoted so that a space in it does not split the command line.
        Common::Execute execute(Platform::FromUtf8(std::string("\"") + ORV_CONFIGURATION_HARNESS + "\" user --dir=" +
                                                   UserFolder(session).string()));
        ASSERT_EQ(execute.RunInSession(&session, true), 0);
    }
    std::string ServiceLog() const { return ReadIfThere(_files.Path() / "service.log"); }
    std::string State() const { return ReadIfThere(_files.Path() / "state"); }
    std::string Received(std::uint64_t session, int number) const {
        return ReadIfThere(UserFolder(session) / ("configuration-" + std::to_string(number) + ".txt"));
    }

    ScopedPlatformRoot _root;
    TempDir _files;
    pid_t _service = -1;
};

TEST_F(ConfigurationChannelTest, EveryUserSessionReceivesTheMainConfiguration) {
    std::string main = R"({"profileId":12,"communications":{"serverAddresses":["https://node.invalid/cfgsecret"]}})";
    // Trailing blanks leave the JSON value unchanged but make the text over 4000 characters long,
    // so the exact comparisons below also catch a cut or trimmed configuration.
    main += std::string(4000, ' ');
    // Must exist before the service starts: it reads the file once, before it reports "ready".
    WriteFile(_files.Path() / "main.txt", main);
    StartService();
    ASSERT_TRUE(Eventually([&] { return State().find("ready") != std::string::npos; }, 30s));
    StartUser(1);
    StartUser(2);
    // Connected once each user side's keep-alive arrives: its own queue exists by then.
    ASSERT_TRUE(Eventually(
        [&] {
            std::this_thread::sleep_for(50ms);
            const std::string log = ServiceLog();
            return log.find("New message in ORVENA_IPC_Q_USER_TO_SERVICE_1 queue") != std::string::npos &&
                   log.find("New message in ORVENA_IPC_Q_USER_TO_SERVICE_2 queue") != std::string::npos;
        },
        30s));
    WriteFile(_files.Path() / "send", "");
    // "sent" means only that the send call returned; the arrival in each user process is waited
    // for separately.
    ASSERT_TRUE(Eventually([&] { return State().find("sent") != std::string::npos; }, 60s));
    ASSERT_TRUE(Eventually([&] { return !Received(1, 1).empty() && !Received(2, 1).empty(); }, 30s));
    EXPECT_EQ(Received(1, 1), main);
    EXPECT_EQ(Received(2, 1), main);
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("Sending message to sid 1 pid "), std::string::npos);
    EXPECT_LT(log.find("Sending message to sid 1 pid "), log.find("Sending message to sid 2 pid "));
    // An absence cannot be polled for, so a second delivery gets 300 ms to show up as
    // configuration-2.txt.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Received(1, 2).empty());
    // The configuration travels; neither side's log quotes it.
    EXPECT_EQ(log.find("cfgsecret"), std::string::npos);
    EXPECT_EQ(ReadIfThere(UserFolder(1) / "user.log").find("cfgsecret"), std::string::npos);
}

}  // namespace
}  // namespace Orvena::Testing
