// The service/user-session channel as the agent runs it: the service end and user ends in
// processes of their own, user ends started in sessions of the session stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CORE/CommunicationSystem/IPC/MessageQueue.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Sessions/SessionTable.h"

extern char** environ;

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Orvena::Testing::ReadFile;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The condition reads whole files: looked at every 50 ms.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return Orvena::Testing::Eventually(condition, limit, 50ms);
}

// The harness's service mode as a child: commands in, lines out.
class ServiceProcess {
public:
    explicit ServiceProcess(const fs::path& log) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string logOption = "--log=" + log.string();
        std::vector<const char*> argv{ORV_IPC_HARNESS, "service", "--short", logOption.c_str(), nullptr};
        if (posix_spawn(&_pid, ORV_IPC_HARNESS, &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
            throw std::runtime_error("spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _in = in[1];
        _out = out[0];
        if (!WaitForLine("ready")) throw std::runtime_error("the service did not start");
    }
    ~ServiceProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_in);
        ::close(_out);
    }

    void Send(const std::string& line) { (void)!::write(_in, (line + "\n").data(), line.size() + 1); }

    // Waits (at most `limit`, scaled) for a line holding `part`; lines before it are kept in
    // Seen().
    bool WaitForLine(const std::string& part, std::chrono::milliseconds limit = 20s, std::string* line = nullptr) {
        const auto end = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(limit);
        for (;;) {
            for (; _next < _lines.size(); ++_next) {
                if (_lines[_next].find(part) != std::string::npos) {
                    if (line != nullptr) *line = _lines[_next];
                    ++_next;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{_out, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(_out, buffer, sizeof buffer);
            if (got <= 0) return false;
            _partial.append(buffer, static_cast<std::size_t>(got));
            for (auto newline = _partial.find('\n'); newline != std::string::npos; newline = _partial.find('\n')) {
                _lines.push_back(_partial.substr(0, newline));
                _partial.erase(0, newline + 1);
            }
        }
    }
    // Every line read so far.
    std::string Seen() const {
        std::string all;
        for (const auto& line : _lines) all += line + "\n";
        return all;
    }
    // The lines a command answers with, up to "end".
    std::vector<std::string> Listing(const std::string& command, const std::string& prefix) {
        Send(command);
        std::vector<std::string> lines;
        const std::size_t from = _next;
        if (!WaitForLine("end")) return lines;
        for (std::size_t i = from; i + 1 < _next; ++i) {
            if (_lines[i].starts_with(prefix)) lines.push_back(_lines[i]);
        }
        return lines;
    }
    // "launched <result>" of starting the harness in a session.
    int Launch(std::uint32_t session, const std::string& arguments) {
        Send("launch " + std::to_string(session) + " " + arguments);
        std::string line;
        if (!WaitForLine("launched ", 10s, &line)) return -1;
        return std::stoi(line.substr(9));
    }
    // Stops the end with "quit"; the exit status, or -1 when it did not end within `limit`
    // (scaled).
    int Quit(std::chrono::milliseconds limit) {
        Send("quit");
        const auto end = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(limit);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    void Kill() {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _partial;
    std::vector<std::string> _lines;
    std::size_t _next = 0;
};

class IpcChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Accounts other than root reach the machine's folders, as they reach the agent's.
        fs::permissions(_root.Path(), fs::perms(0755));
        fs::permissions(_files.Path(), fs::perms(0777));
        Platform::Sessions::PutTableSession({5, 0, "alice", ":5"});
    }
    void TearDown() override {
        // Every process this test had started in a session.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (pid != ::getpid() && Platform::Sessions::LaunchedHere(pid)) ::kill(pid, SIGKILL);
        }
    }

    fs::path File(const std::string& name) const { return _files.Path() / name; }
    std::string UserArguments(const std::string& name) const {
        return "user --short --log=" + File(name + ".log").string() + " --events=" + File(name + ".events").string();
    }
    std::string Events(const std::string& name) const { return ReadIfThere(File(name + ".events")); }
    std::string Log(const std::string& name) const { return ReadIfThere(File(name + ".log")); }
    static std::string ReadIfThere(const fs::path& path) { return fs::exists(path) ? ReadFile(path) : std::string(); }

    // Waits until the service has heard from the user end of `session` (its keep-alive).
    static bool Connected(ServiceProcess& service) { return service.WaitForLine("message 0 514 ", 20s); }

    Orvena::Testing::ScopedPlatformRoot _root;
    Orvena::Testing::TempDir _files;
};

TEST_F(IpcChannelTest, MessagesRoundTripBothWaysAndThePingStaysInTheChannel) {
    ServiceProcess service(File("service.log"));
    ASSERT_EQ(service.Launch(5, UserArguments("alice")), 0);
    ASSERT_TRUE(Connected(service)) << service.Seen();

    const auto users = service.Listing("users", "user ");
    ASSERT_EQ(users.size(), 1u) << service.Seen();
    EXPECT_TRUE(users[0].starts_with("user 5 ")) << users[0];
    EXPECT_TRUE(users[0].ends_with(" 5 alice")) << users[0];

    service.Send("send 5 7 1234 echo hello there");
    ASSERT_TRUE(service.WaitForLine("sent 1"));
    ASSERT_TRUE(service.WaitForLine("message 7 1234 echo-reply hello there")) << service.Seen();
    EXPECT_NE(Events("alice").find("message 7 1234 echo hello there"), std::string::npos);

    // Pings go every second: answered, never handed to either side's callback.
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("service"), "New IPC Ping response message") >= 2; }));
    EXPECT_EQ(Count(service.Seen(), "message 0 518"), 0u);
    EXPECT_EQ(Count(Events("alice"), "message 0 518"), 0u);
    EXPECT_GE(Count(Log("alice"), "New IPC Ping message"), 2u);

    // A message to a session without a channel is refused.
    service.Send("send 6 7 1 echo nobody");
    EXPECT_TRUE(service.WaitForLine("sent 0"));
    EXPECT_EQ(service.Quit(20s), 0);
}

TEST_F(IpcChannelTest, UserEndSendsWithSessionZeroAndCannotListUsers) {
    // A user id without an account name: the registration carries no user name.
    Platform::Sessions::PutTableSession({8, 4242, "", ""});
    ServiceProcess service(File("service.log"));
    ASSERT_EQ(service.Launch(8, UserArguments("nameless")), 0);
    ASSERT_TRUE(Connected(service)) << service.Seen() << Log("nameless");
    const auto users = service.Listing("users", "user ");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_TRUE(users[0].ends_with(" 8 ")) << users[0];
    EXPECT_NE(Events("nameless").find("registration 8 "), std::string::npos);
    EXPECT_NE(Events("nameless").find(" []"), std::string::npos);

    service.Send("send 8 0 1 zero");
    EXPECT_TRUE(service.WaitForLine("message 0 1 zero")) << service.Seen();
    EXPECT_TRUE(WaitUntil([&] { return Log("nameless").find("Error user") != std::string::npos; }));

    service.Send("send 8 0 1 users");
    EXPECT_TRUE(service.WaitForLine("message 0 1 users-threw error user-mode cannot perform this operation"))
        << service.Seen();
}

TEST_F(IpcChannelTest, UserStartedFirstRegistersOnceTheServiceRunsAndAgainAfterARestart) {
    const std::uint64_t session = 5;
    const std::string arguments = UserArguments("alice");
    Common::Execute early(L"IpcHarness " + std::wstring(arguments.begin(), arguments.end()));
    ASSERT_EQ(early.RunInSession(&session, true), 0);
    // The user end tries the missing register queue every 300 ms meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("alice"), "Error opening queue ORVENA_IPC_Q_REGISTER") >= 3; }));
    {
        ServiceProcess service(File("service.log"));
        ASSERT_TRUE(Connected(service)) << Log("alice");
        service.Kill();  // no clean-up: the session's queues stay behind
    }
    ServiceProcess restarted(File("service2.log"));
    ASSERT_TRUE(Connected(restarted)) << Log("alice");
    restarted.Send("send 5 3 9 echo again");
    EXPECT_TRUE(restarted.WaitForLine("message 3 9 echo-reply again")) << restarted.Seen();
    // Only the first registration of the process waits for the service to make the queues.
    EXPECT_EQ(Count(Log("alice"), "First user register to service"), 1u);
    EXPECT_GE(Count(Log("alice"), "Start IPC queues with register successful"), 2u);
}

TEST_F(IpcChannelTest, QueuesRemovedByHandMakeTheUserRegisterAgain) {
    ServiceProcess service(File("service.log"));
    ASSERT_EQ(service.Launch(5, UserArguments("alice")), 0);
    ASSERT_TRUE(Connected(service));
    // The register queue removed by hand is made again by the service's next pass.
    fs::remove(IpcQueues::QueuePath("ORVENA_IPC_Q_REGISTER"));
    ASSERT_TRUE(WaitUntil([] { return fs::exists(IpcQueues::QueuePath("ORVENA_IPC_Q_REGISTER")); }));
    fs::remove(IpcQueues::QueuePath("ORVENA_IPC_Q_USER_TO_SERVICE_5"));
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("alice"), "Start IPC queues with register successful") >= 2; }))
        << Log("alice");
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("service"), "New message in ORVENA_IPC_Q_REGISTER queue") >= 2; }));
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("alice"), "Open IPC queues successful") >= 2; }));
    service.Send("send 5 3 9 echo after");
    EXPECT_TRUE(service.WaitForLine("message 3 9 echo-reply after")) << service.Seen();
    EXPECT_EQ(Count(Log("alice"), "First user register to service"), 1u);
}

TEST_F(IpcChannelTest, KilledUserChannelClosesAtTheSilenceLimitAndItsQueuesGo) {
    ServiceProcess service(File("service.log"));
    ASSERT_EQ(service.Launch(5, UserArguments("alice")), 0);
    ASSERT_TRUE(Connected(service));
    const auto users = service.Listing("users", "user 5 ");
    ASSERT_EQ(users.size(), 1u);
    std::istringstream words(users[0]);
    std::string word;
    std::uint64_t pid = 0;
    words >> word >> word >> pid;
    service.Send("kill " + std::to_string(pid));
    ASSERT_TRUE(service.WaitForLine("killed 1"));
    // Silence closes the channel, or, sooner, the pings that fail for the error limit: the
    // kernel refuses writes to a queue whose reader has gone.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = Log("service");
        return log.find("The ORVENA_IPC_Q_USER_TO_SERVICE_5 queue will be close do inactivity") != std::string::npos ||
               log.find("Max time on writing or reading queues errors") != std::string::npos;
    }));
    // Well before the 35 s of silence the channel's default times allow, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::min<std::chrono::milliseconds>(Orvena::Testing::Scaled(8s), 30s));
    EXPECT_TRUE(WaitUntil([] {
        return !fs::exists(IpcQueues::QueuePath("ORVENA_IPC_Q_USER_TO_SERVICE_5")) &&
               !fs::exists(IpcQueues::QueuePath("ORVENA_IPC_Q_SERVICE_TO_USER_5"));
    }));
    EXPECT_TRUE(WaitUntil([&] { return service.Listing("users", "user ").empty(); }));
}

TEST_F(IpcChannelTest, DestroyingTheServiceEndWithThreeLiveChannelsEndsTheirThreads) {
    for (std::uint32_t session : {11u, 12u, 13u}) Platform::Sessions::PutTableSession({session, 0, "u", ""});
    ServiceProcess service(File("service.log"));
    for (std::uint32_t session : {11u, 12u, 13u}) {
        ASSERT_EQ(service.Launch(session, UserArguments("u" + std::to_string(session))), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return service.Listing("users", "user ").size() == 3; }));
    for (int channel = 0; channel < 3; ++channel) ASSERT_TRUE(service.WaitForLine("message 0 514 "));
    EXPECT_EQ(service.Quit(15s), 0);
    for (std::uint32_t session : {11u, 12u, 13u}) {
        EXPECT_FALSE(fs::exists(IpcQueues::QueuePath("ORVENA_IPC_Q_USER_TO_SERVICE_" + std::to_string(session))));
    }
    EXPECT_FALSE(fs::exists(IpcQueues::QueuePath("ORVENA_IPC_Q_REGISTER")));
}

TEST_F(IpcChannelTest, SessionProcessesAreStartedListedAndEnded) {
    Platform::Sessions::PutTableSession({6, 65534, "", ""});
    ServiceProcess service(File("service.log"));
    ASSERT_EQ(service.Launch(6, "whoami --events=" + File("whoami.events").string()), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Events("whoami").empty(); }));
    EXPECT_EQ(Events("whoami"), "sid 6 uid 65534\n");

    ASSERT_EQ(service.Launch(5, "idle"), 0);
    ASSERT_EQ(service.Launch(6, "idle"), 0);
    // Not of this machine: the same program on another platform root.
    Orvena::Testing::TempDir elsewhere;
    pid_t stranger = 0;
    {
        std::vector<std::string> environment{"PLATFORM_ROOT=" + elsewhere.Path().string()};
        std::vector<char*> envp;
        for (auto& item : environment) envp.push_back(item.data());
        envp.push_back(nullptr);
        const char* argv[] = {ORV_IPC_HARNESS, "idle", nullptr};
        ASSERT_EQ(posix_spawn(&stranger, ORV_IPC_HARNESS, nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    }
    std::vector<std::string> processes;
    ASSERT_TRUE(WaitUntil([&] {
        processes = service.Listing("processes", "process ");
        return processes.size() == 3;
    })) << service.Seen();
    std::map<std::uint32_t, std::uint64_t> bySession;
    for (const auto& line : processes) {
        std::istringstream words(line);
        std::string word;
        std::uint64_t pid = 0;
        std::uint32_t session = 0;
        words >> word >> pid >> session >> word;
        EXPECT_EQ(word, "IpcHarness");
        EXPECT_NE(pid, static_cast<std::uint64_t>(stranger));
        bySession[session] = pid;
    }
    ASSERT_EQ(bySession.size(), 3u) << service.Seen();
    EXPECT_TRUE(bySession.contains(0));  // the service itself
    ASSERT_TRUE(bySession.contains(5));
    ASSERT_TRUE(bySession.contains(6));
    service.Send("kill " + std::to_string(bySession[6]));
    ASSERT_TRUE(service.WaitForLine("killed 1"));
    EXPECT_TRUE(WaitUntil([&] { return service.Listing("processes", "process ").size() == 2; }));
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

TEST_F(IpcChannelTest, AnotherAccountDisturbsNoSession) {
    // The intruder has a session of its own, as any local user has.
    Platform::Sessions::PutTableSession({9, 65534, "mallory", ""});
    ServiceProcess service(File("service.log"));
    ASSERT_EQ(service.Launch(5, UserArguments("alice")), 0);
    ASSERT_TRUE(Connected(service));
    const auto before = service.Listing("users", "user 5 ");
    ASSERT_EQ(before.size(), 1u);
    const std::string victimPid = before[0].substr(7, before[0].find(' ', 7) - 7);
    const auto hostileStarted = std::chrono::steady_clock::now();
    ASSERT_EQ(service.Launch(9, "hostile 5 " + victimPid + " --log=" + File("hostile.log").string() +
                                    " --events=" + File("hostile.events").string()),
              0);
    ASSERT_TRUE(WaitUntil([&] { return Events("hostile").find("done") != std::string::npos; }, 120s))
        << Events("hostile");
    const std::string hostile = Events("hostile");
    for (const char* refused : {"sees-other 0", "open-other 0", "open-other-reader 0", "remove-other 0",
                                "remove-other-reader 0"}) {
        EXPECT_NE(hostile.find(refused), std::string::npos) << refused << "\n" << hostile;
    }
    // The victim's channel still works, and was never replaced.
    service.Send("send 5 7 77 echo still here");
    EXPECT_TRUE(service.WaitForLine("message 7 77 echo-reply still here", 30s)) << service.Seen();
    const auto users = service.Listing("users", "user 5 ");
    ASSERT_EQ(users.size(), 1u) << service.Seen();
    EXPECT_EQ(users[0], before[0]);
    EXPECT_EQ(Count(Log("alice"), "Start IPC queues with register successful"), 1u);
    const std::string log = Log("service");
    // Each cause of refusal is logged once a minute, not once per record: once, and once more for
    // each minute the intruder's run lasted on a slow machine.
    const auto minutes = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - hostileStarted).count());
    EXPECT_EQ(Count(log, "New message in ORVENA_IPC_Q_REGISTER queue, usid=5,"), 1u);
    for (const char* cause : {"the process does not run in the session it names",
                              "written by another process than the one it names"}) {
        EXPECT_GE(Count(log, cause), 1u) << cause;
        EXPECT_LE(Count(log, cause), 1u + minutes) << cause;
    }
    // Its own session's registration is a real one: the intruder runs the agent in it.
    EXPECT_EQ(Count(log, "New message in ORVENA_IPC_Q_REGISTER queue, usid=9,"), 1u);
    EXPECT_LE(Count(log, "ERROR IN MESSAGE SIZE"), 1u + minutes);
    EXPECT_GE(Count(log, "Refused a registration"), 2u);
    EXPECT_EQ(service.Quit(20s), 0);
}

TEST_F(IpcChannelTest, ARecordFromAnotherProcessOfTheSessionsUserIsRefused) {
    Platform::Sessions::PutTableSession({6, 65534, "bob", ""});
    ServiceProcess service(File("service.log"));
    ASSERT_EQ(service.Launch(6, UserArguments("bob")), 0);
    ASSERT_TRUE(Connected(service)) << service.Seen() << Log("bob");
    const auto users = service.Listing("users", "user 6 ");
    ASSERT_EQ(users.size(), 1u) << service.Seen();
    const std::string userPid = users[0].substr(7, users[0].find(' ', 7) - 7);

    // Same user, same session, even the registered process's id in the record: still refused.
    ASSERT_EQ(service.Launch(6, "forge " + userPid + " --log=" + File("forge.log").string() +
                                    " --events=" + File("forge.events").string()),
              0);
    ASSERT_TRUE(WaitUntil([&] { return !Events("forge").empty(); })) << Log("forge");
    EXPECT_EQ(Events("forge"), "forged 1\n");
    ASSERT_TRUE(WaitUntil([&] {
        return Log("service").find("Refused a record on ORVENA_IPC_Q_USER_TO_SERVICE_6 from process ") !=
               std::string::npos;
    })) << Log("service");

    // The registered process still speaks on the channel; the forged record never arrived.
    service.Send("send 6 7 78 echo genuine");
    EXPECT_TRUE(service.WaitForLine("message 7 78 echo-reply genuine", 30s)) << service.Seen();
    EXPECT_EQ(Count(service.Seen(), "forged"), 0u) << service.Seen();
    EXPECT_EQ(service.Quit(20s), 0);
}

TEST_F(IpcChannelTest, TheServiceFollowsNoLinkTheSessionsUserPutsInItsFolder) {
    Platform::Sessions::PutTableSession({6, 65534, "bob", ""});
    // A file of the machine that the user must not be able to have changed by the service.
    const fs::path target = File("target");
    std::ofstream(target) << "x";
    fs::permissions(target, fs::perms(0644));
    ServiceProcess service(File("service.log"));
    ASSERT_EQ(service.Launch(6, UserArguments("bob")), 0);
    ASSERT_TRUE(Connected(service)) << service.Seen() << Log("bob");

    // The user swaps its queues for links, again and again, while the service makes them anew.
    const fs::path userToService = IpcQueues::QueuePath("ORVENA_IPC_Q_USER_TO_SERVICE_6");
    const fs::path serviceToUser = IpcQueues::QueuePath("ORVENA_IPC_Q_SERVICE_TO_USER_6");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int round = 0; round < 200000 && !stop; ++round) {
            for (const auto& queue : {userToService, serviceToUser}) {
                ::unlink(queue.c_str());
                ::symlink(target.c_str(), queue.c_str());
            }
        }
    });
    // Each registration makes the service delete and create the session's queues; the user
    // end registers again whenever it finds its queues gone.
    const std::size_t before = Count(Log("service"), "usid=6,");
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("service"), "usid=6,") >= before + 2; }, 90s)) << Log("service");
    stop = true;
    swapper.join();
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(ReadFile(target), "x");
}

}  // namespace
}  // namespace Orvena::CORE::Testing
