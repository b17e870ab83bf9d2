// The agent's user-session process as the service starts it: "user-mode" with the configuration
// on its command line, started in a session of the session stand-in. No service runs: the
// channel's registration is left to the channel's own tests. The machine runs ten times faster, so the five-second waits
// for the modules take half a second of real time.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/LaunchedProcesses.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/TestSupport/XDisplay.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Ui/NotificationArea.h"

// Launches the real agent executable in user mode inside a table session and judges it from
// outside, by its log, the calls its recording modules write down, and the icons the notification
// area holds for the session. The fixture's platform root is the shared state: session, clock
// speed, module answers and recorded calls go through it. A test therefore installs modules, sets
// their answers and changes the session before StartUserProcess. After that, assertions poll until
// the process has got far enough, and checks that something is absent come after a line marking
// the end of start-up.
extern char** environ;

namespace Orvena::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The one session used throughout: the process is started in it and the icons are looked up under
// it, so the table entry must carry the same number.
constexpr std::uint64_t kSession = 5;
constexpr int kClockSpeed = 10;
constexpr const char* kOkt = "Orvena.Agent.RecordingOktLibrary.so";
constexpr const char* kOyr = "Orvena.Agent.RecordingOyrLibrary.so";

// Before the process has written its first line the log does not exist; an empty text lets a poll
// go on instead of failing on a missing file.
std::string ReadIfThere(const fs::path& path) { return fs::exists(path) ? ReadFile(path) : std::string(); }

// The condition is checked every 50 ms: the files it reads grow.
bool Polled(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    return Eventually(
        [&] {
            // The pause comes before the check, so even a condition that already holds costs 50
            // ms. Both the pause and the limit are real time, not the faster machine time.
            std::this_thread::sleep_for(50ms);
            return condition();
        },
        limit);
}

// Prepares a fresh platform root for a test and starts the process on request. TearDown runs
// before the members are destroyed, so launched processes are killed while _root and _files still
// exist.
class UserProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(_root.Path(), fs::perms(0755));
        fs::permissions(_files.Path(), fs::perms(0777));
        fs::create_directories(_root.Path() / "machine");
        // Must be written before the process starts. The temporary stream closes at the end of the
        // statement, so the value is on disk by then.
        std::ofstream(_root.Path() / "machine" / "clockspeed") << kClockSpeed;
        Platform::Sessions::PutTableSession({static_cast<std::uint32_t>(kSession), 0, "alice", ":5"});
        const fs::path installation = Common::Paths(Common::Paths::Configuration, true).ExecutablePath();
        // The application starts only on an installed agent.
        std::ofstream(installation / "agent.config") << "";
    }
    void TearDown() override { KillLaunchedProcesses(); }

    // Puts a recording module beside the agent's configuration, where a test that leaves it out
    // makes the module unavailable. copy_file throws if the target exists, so a module can be
    // installed once per test.
    static void InstallModule(const char* file) {
        const fs::path installation = Common::Paths(Common::Paths::Configuration, true).ExecutablePath();
        fs::copy_file(fs::path(ORV_RECORDING_MODULES_DIR) / file, installation / file);
    }
    void AnswerInitialization(const char* file) const {
        Outside::WriteFakeConfiguration(_root.Path(), file, {{"codes", {32012}}});
    }
    // Counts the recorded calls with code 32012, the same code AnswerInitialization answers. A
    // call recorded without a code reads as 0 and is not counted.
    std::size_t Initializations(const char* file) const {
        std::size_t count = 0;
        for (const auto& call : Outside::ReadFakeCalls(_root.Path(), file)) count += call.value("code", 0) == 32012;
        return count;
    }

    // Starts the agent in the session as the service's user watcher does, logging its debug lines.
    void StartUserProcess(const nlohmann::json& configuration) {
        // The quotes keep an executable path with spaces as one argument, and Base64 keeps the
        // quotes and braces of the JSON out of the command line.
        Common::Execute execute(Platform::FromUtf8(std::string("\"") + ORV_AGENT_EXECUTABLE +
                                                   "\" user-mode --configuration=" +
                                                   Common::Base64Encode(configuration.dump()) + " --log-level=5"));
        std::uint64_t session = kSession;
        ASSERT_EQ(execute.RunInSession(&session, true), 0);
        ASSERT_TRUE(Polled([] { return !LaunchedProcesses("Orvena.Agent").empty(); }));
        // Safe to take the first entry only because the poll above saw a non-empty list; the tests
        // later compare this id with the icon's owner and send it signals.
        _agent = LaunchedProcesses("Orvena.Agent").front();
    }

    static fs::path AgentLog() {
        return fs::path(Common::Paths(Common::Paths::Logs, false).AppData()) / "Orvena.Agent.log";
    }
    static std::string Log() { return ReadIfThere(AgentLog()); }
    static bool Logged(const std::string& text) {
        return Polled([&] { return Log().find(text) != std::string::npos; });
    }
    static bool StartUpEnded() { return Logged("OCORE User started"); }

    // The machine time of the first log line holding `text`.
    static std::optional<std::chrono::system_clock::time_point> TimeOf(const std::string& text) {
        std::istringstream lines(Log());
        for (std::string line; std::getline(lines, line);) {
            // A usable line has 19 characters of date and time, one separator and three digits of
            // milliseconds, 23 in all. For "2024-01-02 03:04:05.678", substr(0, 19) gives the
            // seconds and substr(20, 3) gives 678.
            if (line.find(text) == std::string::npos || line.size() < 23) continue;
            std::tm parts{};
            std::istringstream stamp(line.substr(0, 19));
            stamp >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
            // timegm reads the fields as UTC whatever the local zone. Between only subtracts two
            // such times, so a constant zone offset cancels out.
            const auto seconds = std::chrono::system_clock::from_time_t(::timegm(&parts));
            return seconds + std::chrono::milliseconds(std::stoi(line.substr(20, 3)));
        }
        return std::nullopt;
    }
    // Gives machine time between the first lines holding each text, negative if the second was
    // logged earlier, and nothing if either is missing.
    static std::optional<std::chrono::milliseconds> Between(const std::string& first, const std::string& second) {
        const auto from = TimeOf(first);
        const auto to = TimeOf(second);
        if (!from || !to) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from);
    }

    std::vector<Platform::NotificationArea::Icon> Icons() const {
        return Platform::NotificationArea::Icons(static_cast<std::uint32_t>(kSession));
    }

    ScopedPlatformRoot _root;
    TempDir _files;
    pid_t _agent = -1;
};

TEST_F(UserProcessTest, InitializesBothModulesInTurnAndShowsTheLabelledIcon) {
    InstallModule(kOkt);
    InstallModule(kOyr);
    AnswerInitialization(kOkt);
    AnswerInitialization(kOyr);
    StartUserProcess({{"okt", nlohmann::json::object()}, {"oyr", nlohmann::json::object()}, {"showTrayIcon", true}});

    // Without a service the channel keeps trying to reach it; start-up goes on all the same.
    ASSERT_TRUE(Logged("IPC User thread started")) << Log();

    ASSERT_TRUE(Polled([&] { return Initializations(kOkt) == 1 && Initializations(kOyr) == 1; })) << Log();
    const auto first = Between("Starting Orvena OCORE Agent User mode", "About to init module OKT");
    const auto second = Between("Starting Orvena OCORE Agent User mode", "About to init module OYR");
    ASSERT_TRUE(first && second) << Log();
    // Log stamps are machine time: the waits come one after the other, so OKT is due after 5 s and
    // OYR after 10 s, about 0.5 s and 1 s of real time. Only lower bounds are checked, since a
    // loaded machine may take longer.
    EXPECT_GE(*first, 5s);
    EXPECT_GE(*second, 10s);

    ASSERT_TRUE(StartUpEnded()) << Log();
    EXPECT_NE(Log().find(std::string(85, '=') + "\n"), std::string::npos);
    EXPECT_NE(Log().find("CoreUser Internal Tasks created, this should happend only the first time"), std::string::npos);
    // The icon is added first, its menu built after.
    ASSERT_TRUE(Polled([&] { return Icons().size() == 1 && !Icons().front().menu.empty(); })) << Log();
    const auto icon = Icons().front();
    EXPECT_EQ(icon.process, _agent);
    EXPECT_EQ(icon.menu, std::vector<std::string>{"Orvena Agent " + Common::GetAgentVersion()});

    // The process ends on SIGTERM; the shell forgets the icons of an ended process.
    ASSERT_EQ(::kill(_agent, SIGTERM), 0);
    ASSERT_TRUE(Polled([&] { return Icons().empty(); })) << Log();
}

TEST_F(UserProcessTest, WithADisplayRunsTheWindowingLoopAndStillEndsOnSigterm) {
    XvfbDisplay display;
    // Puts the session again with the virtual display's name in place of ":5", before the process
    // starts and looks for its display.
    Platform::Sessions::PutTableSession({static_cast<std::uint32_t>(kSession), 0, "alice", display.Name()});
    InstallModule(kOkt);
    AnswerInitialization(kOkt);
    StartUserProcess({{"okt", nlohmann::json::object()}, {"showTrayIcon", true}});

    ASSERT_TRUE(Logged("Dialogs of this session are shown on display " + display.Name())) << Log();
    ASSERT_TRUE(StartUpEnded()) << Log();
    EXPECT_EQ(Log().find("No dialog can be shown"), std::string::npos);
    ASSERT_TRUE(Polled([&] { return Icons().size() == 1; })) << Log();
    ASSERT_EQ(::kill(_agent, SIGTERM), 0);
    ASSERT_TRUE(Polled([&] { return Icons().empty(); })) << Log();
}

// OYR is configured but not installed, so its attempts run out while OKT, which is present, is
// still initialized once.
TEST_F(UserProcessTest, AConfiguredModuleThatNeverLoadsIsGivenUpAfterFiveAttempts) {
    InstallModule(kOkt);
    AnswerInitialization(kOkt);
    StartUserProcess({{"okt", nlohmann::json::object()}, {"oyr", nlohmann::json::object()}, {"showTrayIcon", true}});

    ASSERT_TRUE(StartUpEnded()) << Log();
    // Copied after start-up has ended, when the attempts are over; a missing sixth attempt then
    // means it was not made, rather than not made yet.
    const std::string log = Log();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_NE(log.find("Attempt " + std::to_string(attempt) + ". OYR"), std::string::npos) << attempt;
    }
    EXPECT_EQ(log.find("Attempt 6. OYR"), std::string::npos);
    EXPECT_NE(log.find("No module available OYR!"), std::string::npos) << log;
    EXPECT_EQ(Initializations(kOkt), 1U);
    ASSERT_TRUE(Polled([&] { return Icons().size() == 1; })) << Log();
    // The process lives on.
    EXPECT_EQ(::kill(_agent, 0), 0);
}

TEST_F(UserProcessTest, AModuleNotConfiguredIsNotWaitedForAndTheIconOffShowsNothing) {
    InstallModule(kOkt);
    AnswerInitialization(kOkt);
    // A session without a display: the process runs on without windows and says why.
    Platform::Sessions::PutTableSession({static_cast<std::uint32_t>(kSession), 0, "alice", ""});
    StartUserProcess({{"okt", nlohmann::json::object()}, {"showTrayIcon", false}});

    ASSERT_TRUE(StartUpEnded()) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("No dialog can be shown in this session: DISPLAY is not set"), std::string::npos) << log;
    EXPECT_EQ(Initializations(kOkt), 1U);
    EXPECT_EQ(log.find("About to validate module OYR"), std::string::npos);
    EXPECT_NE(log.find("By agent profile the icon is not displayed."), std::string::npos);
    EXPECT_EQ(log.find("Init icon with Path"), std::string::npos);
    // Only one module was waited for: the other one had no attempt at all.
    EXPECT_NE(log.find("Module OYR is not configured, no init action"), std::string::npos) << log;
    EXPECT_EQ(log.find("Attempt 1. OYR"), std::string::npos) << log;
    // An absence cannot be polled for, so an icon gets 300 ms of real time, 3 s on the machine's
    // clock, to turn up before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Icons().empty());
}

}  // namespace
}  // namespace Orvena::Testing
