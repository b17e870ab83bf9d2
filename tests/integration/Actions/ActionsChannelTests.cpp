// The action classes on the real user-session channel: a service and two user-session
// processes of ActionsHarness, the user sides started in sessions of the session stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Base/Common/UserSession/TrayIconText.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/LaunchedProcesses.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/WideText.h"

// Drives one service process and two user-session processes from outside and compares what crosses
// the channel between them. Service sends commands through a pipe and reads the printed lines back
// from a file; the fixture prepares sessions, folders and the recording module, and starts the
// user sides. Each user side leaves the messages it receives as numbered files in its own folder
// and picks up the messages to send from a file there. Nothing signals the test directly, so each
// step waits for a printed line, a log text or a file before the next one relies on it.
extern char** environ;

namespace Orvena::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRecordingOkt = "Orvena.Agent.RecordingOktLibrary.so";

// The condition is checked every 50 ms: the files it reads grow to megabytes. The bound is
// scaled.
bool Polled(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    return Eventually(condition, limit, 50ms);
}

// A file that another process has yet to create reads as empty, so polling can begin before it
// exists.
std::string ReadIfThere(const fs::path& path) { return fs::exists(path) ? ReadFile(path) : std::string(); }

// Must build the same text as the harness's `tray` command, because the received files are
// compared with it whole. A size of 28 gives a to z, then "ab".
std::string Letters(std::size_t size) {
    std::string text(size, 'a');
    for (std::size_t index = 0; index < size; ++index) text[index] = static_cast<char>('a' + index % 26);
    return text;
}

// The harness's service: commands through a pipe, its lines into a file.
class Service {
public:
    Service(const fs::path& output, const fs::path& log) : _output(output) {
        int in[2];
        // With O_CLOEXEC the child does not inherit the write end; holding it, the child would
        // never see the end of its own input. The copy made on descriptor 0 does not carry the
        // flag and stays open.
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A named variable, because argv keeps a pointer into it until the spawn has returned.
        const std::string logOption = "--log=" + log.string();
        std::vector<const char*> argv{ORV_ACTIONS_HARNESS, "service", logOption.c_str(), nullptr};
        const int spawned =
            posix_spawn(&_pid, ORV_ACTIONS_HARNESS, &actions, nullptr, const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        _in = in[1];
        if (spawned != 0) throw std::runtime_error("spawn");
    }
    // Kills only a process that Wait has not reaped; afterwards the id could belong to another
    // process.
    ~Service() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_in);
    }
    void Send(const std::string& line) { (void)!::write(_in, (line + "\n").data(), line.size() + 1); }
    std::string Output() const { return ReadIfThere(_output); }
    // Waits until `line` was printed `times` times.
    bool Printed(const std::string& line, std::size_t times = 1) const {
        return Polled([&] {
            // The leading newline lets the first line match like the others, so only whole lines
            // count. Matches are counted from the start of the output, so callers pass running
            // totals.
            const std::string output = "\n" + Output();
            std::size_t seen = 0;
            for (auto at = output.find("\n" + line + "\n"); at != std::string::npos;
                 at = output.find("\n" + line + "\n", at + 1)) {
                // Neighbouring equal lines share a newline, so the search resumes one character
                // on: "\ndone\ndone\n" counts as 2, where skipping the whole match would count 1.
                ++seen;
            }
            return seen >= times;
        });
    }
    // Exit status once it ended by itself, -1 when it did not.
    int Wait(std::chrono::milliseconds limit) {
        int status = 0;
        if (!Polled([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, limit)) return -1;
        _pid = -1;
        // A process ended by a signal has no exit status and also gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    fs::path _output;
    pid_t _pid = -1;
    int _in = -1;
};

class ActionsChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(_root.Path(), fs::perms(0755));
        fs::permissions(_files.Path(), fs::perms(0777));
        Platform::Sessions::PutTableSession({1, 0, "alice", ":1"});
        Platform::Sessions::PutTableSession({2, 0, "bob", ":2"});
        const fs::path installation = Common::Paths(Common::Paths::Configuration, true).ExecutablePath();
        // Needed before a test constructs its Service, whose harness takes the module libraries
        // from the installation folder.
        fs::copy_file(fs::path(ORV_RECORDING_MODULES_DIR) / kRecordingOkt, installation / kRecordingOkt);
        Outside::WriteFakeConfiguration(_root.Path(), kRecordingOkt, {{"codes", {1001}}});
    }
    // The user sides loop without end, so they have to be killed. This runs after the test body's
    // Service is gone and before the folders are removed.
    void TearDown() override { KillLaunchedProcesses(); }

    fs::path UserFolder(std::uint64_t session) const { return _files.Path() / ("session" + std::to_string(session)); }
    void StartUser(std::uint64_t session) {
        fs::create_directories(UserFolder(session));
        // The mode given at creation is cut by the umask; setting it afterwards is not.
        fs::permissions(UserFolder(session), fs::perms(0777));
        Common::Execute execute(Platform::FromUtf8(std::string("\"") + ORV_ACTIONS_HARNESS + "\" user --dir=" +
                                                   UserFolder(session).string()));
        ASSERT_EQ(execute.RunInSession(&session, true), 0);
    }
    // Numbers start at 1 in each user process. A missing file and an empty message both read as
    // "", so HasTray has to be checked first. The harness renames a file into place once written,
    // so one that exists is complete.
    std::string Tray(std::uint64_t session, int number) const {
        return ReadIfThere(UserFolder(session) / ("tray-" + std::to_string(number) + ".bin"));
    }
    bool HasTray(std::uint64_t session, int number) const {
        return fs::exists(UserFolder(session) / ("tray-" + std::to_string(number) + ".bin"));
    }
    std::string ServiceLog() const { return ReadIfThere(_files.Path() / "service.log"); }

    ScopedPlatformRoot _root;
    TempDir _files;
};

TEST_F(ActionsChannelTest, TrayStatesReachEveryUserSessionAndItsAnswersReachTheModules) {
    Service service(_files.Path() / "service.out", _files.Path() / "service.log");
    ASSERT_TRUE(service.Printed("ready")) << service.Output();
    StartUser(1);
    StartUser(2);
    // Connected once each user side's keep-alive arrives: its own queue exists by then. Two user
    // sides start under the sanitizers and each first waits for the service to make its queues.
    ASSERT_TRUE(Polled(
        [&] {
            const std::string log = ServiceLog();
            return log.find("New message in ORVENA_IPC_Q_USER_TO_SERVICE_1 queue") != std::string::npos &&
                   log.find("New message in ORVENA_IPC_Q_USER_TO_SERVICE_2 queue") != std::string::npos;
        },
        60s))
        << service.Output();
    service.Send("users");
    ASSERT_TRUE(service.Printed("end"));
    // Searching for the block as a whole also proves that no further session is listed between 2
    // and the end.
    EXPECT_NE(service.Output().find("user 1\nuser 2\nend\n"), std::string::npos) << service.Output();

    // The largest message the channel carries arrives whole; one byte more is not sent.
    service.Send("tray 65280");
    // "done" says only that the service side has returned from the action; arrival shows in the
    // files, which are polled for separately.
    ASSERT_TRUE(service.Printed("done"));
    ASSERT_TRUE(Polled([&] { return HasTray(1, 1) && HasTray(2, 1); }));
    EXPECT_EQ(Tray(1, 1), Letters(65280));
    EXPECT_EQ(Tray(2, 1), Letters(65280));
    service.Send("tray 65281");
    ASSERT_TRUE(service.Printed("done", 2));
    EXPECT_NE(ServiceLog().find("IPC Message is too long"), std::string::npos);
    service.Send("tray 0");
    ASSERT_TRUE(service.Printed("done", 3));
    // Number 2 must be the empty message. Had the one of 65281 letters got through, it would have
    // taken this number and the comparisons below would fail.
    ASSERT_TRUE(Polled([&] { return HasTray(1, 2) && HasTray(2, 2); }));
    EXPECT_EQ(Tray(1, 2), "");
    EXPECT_EQ(Tray(2, 2), "");

    // A user's answer runs on its module; what names the core or nothing is dropped.
    {
        std::ofstream send(UserFolder(1) / "send.part");
        // Each line holds product, action, name and payload. The first is the valid one; the
        // others name product 0 (the core), action 0 and the unknown product 77, and each leaves
        // its own log text, awaited below.
        send << "1 1001 QuestionResponse 1\n0 515 SessionEventData 2\n1 0 QuestionResponse 1\n77 1001 QuestionResponse 1\n";
    }
    // The user side polls for `send`, so the finished file appears under that name in one step.
    // The block above has closed the stream by then, and nothing is left unwritten.
    fs::rename(UserFolder(1) / "send.part", UserFolder(1) / "send");
    ASSERT_TRUE(Polled([&] { return !Outside::ReadFakeCalls(_root.Path(), kRecordingOkt).empty(); }));
    const auto runs = Outside::ReadFakeCalls(_root.Path(), kRecordingOkt);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["code"], 1001);
    EXPECT_EQ(runs[0]["parameters"], nlohmann::json::parse(R"({"QuestionResponse": {"type": 7, "value": "1"}})"));
    ASSERT_TRUE(Polled([&] {
        const std::string log = ServiceLog();
        return log.find("IPC Message for the core refused: action 515") != std::string::npos &&
               log.find("Invalid parameter in IPC Message") != std::string::npos &&
               log.find("module UNKNOWN (product code 77)") != std::string::npos;
    })) << ServiceLog();

    // The service goes: the hidden icon reaches both sessions.
    service.Send("quit");
    // Printed after the tray actions are destroyed, which is what sends the hidden icon, the third
    // message of each session.
    ASSERT_TRUE(service.Printed("tray-stopped"));
    ASSERT_TRUE(Polled([&] { return HasTray(1, 3) && HasTray(2, 3); }));
    const Common::TrayIconInfo hidden{false, "CORE", "core.ico", "core.ico", ""};
    EXPECT_EQ(Common::DeserializeFromString<Common::TrayIconInfo>(Tray(1, 3)), hidden);
    EXPECT_EQ(Common::DeserializeFromString<Common::TrayIconInfo>(Tray(2, 3)), hidden);
    // Once the service has exited, its output and log no longer grow, so the checks below for
    // absent texts are final.
    EXPECT_EQ(service.Wait(60s), 0) << service.Output();
    EXPECT_EQ(service.Output().find("core-ran 515"), std::string::npos);
    EXPECT_EQ(ServiceLog().find("PARAMETER_NAME ( message ) does not exists on action parameters"), std::string::npos);
    EXPECT_FALSE(HasTray(1, 4));
}

}  // namespace
}  // namespace Orvena::Testing
