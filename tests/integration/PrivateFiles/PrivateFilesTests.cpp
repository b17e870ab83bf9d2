// The agent's secrets against another local account: after a real start of the agent's service,
// on a machine where an earlier run left everything open, an account other than the service's
// reads nothing that holds the agent's identity, token or configuration, and the user-session
// process the service starts carries its configuration where only its own user can read it.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/kcmp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CORE/Business/ConfigurationConstants.h"
#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/LaunchedProcesses.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/Clock.h"

extern char** environ;

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Orvena::Testing::Eventually;

constexpr const char* kGuid = "7C2E4A61-93B5-4D0F-A8E1-5F6B7C8D9E0A";
constexpr const char* kToken = "node-token-4f1c9d2e7a";
// The session's user, and another account of the machine that has no session.
constexpr uid_t kSessionUser = 65534;
constexpr uid_t kStranger = 65533;
// A variable of the service's own environment, which nothing it starts in a session should get.
constexpr const char* kServiceOnly = "ORV_TEST_SERVICE_ONLY=service-business";

std::string AgentLog() {
    const fs::path file = fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "Orvena.Agent.log";
    return fs::exists(file) ? Orvena::Testing::ReadFile(file) : std::string();
}

bool Logged(const std::string& text) {
    return Eventually(
        [&] {
            std::this_thread::sleep_for(50ms);
            return AgentLog().find(text) != std::string::npos;
        },
        120s);
}

// The text as the registry stores it (UTF-16LE) besides as itself.
std::vector<std::string> Forms(const std::string& text) {
    std::string wide;
    for (char c : text) {
        wide += c;
        wide += '\0';
    }
    return {text, wide};
}

// What `uid` reaches: "read <path>" for every file below `folders` it can open, "leak <path>"
// for those holding one of `secrets`, "open <path>" for each of `files` it can open.
std::vector<std::string> ReachAs(uid_t uid, const std::vector<fs::path>& folders, const std::vector<fs::path>& files,
                                 const std::vector<std::string>& secrets) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {"pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        const auto report = [&](const std::string& line) { (void)!::write(pipe[1], (line + "\n").data(), line.size() + 1); };
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            report("setuid failed");
            ::_exit(1);
        }
        for (const auto& folder : folders) {
            std::error_code error;
            for (fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error), end;
                 !error && entry != end; entry.increment(error)) {
                if (!entry->is_regular_file(error) || entry->is_symlink(error)) continue;
                std::ifstream in(entry->path(), std::ios::binary);
                if (!in) continue;
                report("read " + entry->path().string());
                const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                for (const auto& secret : secrets) {
                    for (const auto& form : Forms(secret)) {
                        if (content.find(form) != std::string::npos) report("leak " + entry->path().string());
                    }
                }
            }
        }
        for (const auto& file : files) {
            if (std::ifstream(file, std::ios::binary)) report("open " + file.string());
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    std::vector<std::string> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) return true;
    }
    return false;
}

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

uid_t OwnerOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The descriptors a process holds, each with what it leads to.
std::map<int, std::string> DescriptorsOf(pid_t pid) {
    std::map<int, std::string> descriptors;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        const auto target = fs::read_symlink(entry.path(), linkError);
        if (!linkError) descriptors.emplace(std::stoi(entry.path().filename().string()), target.string());
    }
    return descriptors;
}

// Whether two descriptors of two processes are one open file: one process got it from the other.
bool SameOpenFile(pid_t pid, int fd, const std::string& target, pid_t otherPid, int otherFd, const std::string& otherTarget) {
    const long compared = ::syscall(SYS_kcmp, pid, otherPid, KCMP_FILE, fd, otherFd);
    if (compared >= 0) return compared == 0;
    // Without the kernel's comparison: a pipe or socket is the same one when its inode is.
    return target == otherTarget && (target.starts_with("pipe:") || target.starts_with("socket:"));
}

// The names of the variables of an environment as /proc/<pid>/environ gives it.
std::vector<std::string> VariableNames(const std::string& environment) {
    std::vector<std::string> names;
    std::istringstream text(environment);
    for (std::string entry; std::getline(text, entry, '\0');) names.push_back(entry.substr(0, entry.find('=')));
    return names;
}

// The user-session process the service started, once it runs its own program: until then the
// new process is still a copy of the service.
pid_t UserProcess() {
    pid_t user = 0;
    const bool found = Eventually(
        [&] {
            std::this_thread::sleep_for(50ms);
            for (const pid_t pid : Orvena::Testing::LaunchedProcesses("Orvena.Agent")) {
                if (ReadAll("/proc/" + std::to_string(pid) + "/cmdline").find("user-mode") == std::string::npos) continue;
                user = pid;
                return true;
            }
            return false;
        },
        120s);
    return found ? user : 0;
}

class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::WriteFile(fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log", "5");
        machine.node->SetScript(Script({RegisterRule(200, RegisterAnswer(true, kGuid, kToken))}));
        machine.Configure(settings);
        // The profile as a previous run downloaded it: the agent starts at once instead of
        // asking the test node for it.
        auto dataBase = std::make_shared<DataBase>(CoreMachine::DataBaseFile());
        ASSERT_TRUE(dataBase->Open());
        Common::AgentData section(dataBase, ConfigurationConstants::kSection);
        ASSERT_TRUE(section.SetInt64(ConfigurationConstants::kCurrentProfileId, 7));
        ASSERT_TRUE(section.SetDateTime(ConfigurationConstants::kProfileVersion, Common::Now()));
        dataBase.reset();
        ASSERT_TRUE(Guid().Set("0-OLD-GUID"));
        Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");
        // Other accounts reach the machine as they reach a real one.
        fs::permissions(machine.log.Root(), fs::perms(0755));
        Platform::Sessions::PutTableSession({5, kSessionUser, "bob", ""});
        LeaveEverythingOpen();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Agent log:\n" << AgentLog().substr(0, 60000) << std::endl;
        Orvena::Testing::KillLaunchedProcesses();
        if (_service > 0) {
            ::kill(_service, SIGKILL);
            ::waitpid(_service, nullptr, 0);
        }
    }

    // The machine as an earlier run under a lax umask, or an installer, would have left it.
    void LeaveEverythingOpen() {
        for (const char* folder : {"drive_c", "registry"}) {
            for (const auto& entry : fs::recursive_directory_iterator(machine.log.Root() / folder)) {
                if (entry.is_symlink()) continue;
                fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
            }
        }
    }
    // `withoutOwnerRights`: the service runs without the rights to change the owner or mode of
    // what another account owns, as a service account other than the superuser would.
    void StartService(bool withoutOwnerRights = false) {
        std::vector<const char*> argv{ORV_AGENT_EXECUTABLE, "service-nosvc", nullptr};
        std::vector<char*> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
        environment.push_back(const_cast<char*>(kServiceOnly));
        environment.push_back(nullptr);
        if (!withoutOwnerRights) {
            ASSERT_EQ(posix_spawn(&_service, ORV_AGENT_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv.data()),
                                  environment.data()),
                      0);
        } else {
            _service = ::fork();
            ASSERT_GE(_service, 0);
            if (_service == 0) {
                // Taken out of the bounding set, the rights are not the program's after exec.
                if (::prctl(PR_CAPBSET_DROP, CAP_CHOWN, 0, 0, 0) != 0 || ::prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0) {
                    ::_exit(126);
                }
                ::execve(ORV_AGENT_EXECUTABLE, const_cast<char**>(argv.data()), environment.data());
                ::_exit(127);
            }
        }
        ASSERT_TRUE(Logged("OCORE Agent started"));
    }
    // Whether this process may take rights out of a bounding set.
    static bool MayDropRights() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SETPCAP) & 1;
        }
        return false;
    }

    static fs::path Data() { return Common::Paths(Common::Paths::Data, false).AppData(); }
    static fs::path ConfigurationFile() { return Common::Paths(Common::Paths::Configuration, false).LogFile(); }

    CoreMachine machine;
    CoreMachine::Settings settings;
    pid_t _service = -1;
};

TEST_F(PrivateFilesTest, AnotherAccountReadsNoneOfTheAgentsSecrets) {
    // The previous log file, as a run before the last one left it.
    const fs::path log(Common::Paths(Common::Paths::Logs, false).LogFile());
    const fs::path previousLog = log.parent_path() / (log.stem().string() + ".1" + log.extension().string());
    Orvena::Testing::WriteFile(previousLog, std::string("Register result from server = true, token ") + kToken + "\n");
    fs::permissions(previousLog, fs::perms(0644));
    StartService();
    // The node's identity and token are stored, and the configuration was saved (and backed up).
    ASSERT_TRUE(Logged("Register result from server = true"));
    ASSERT_TRUE(Eventually([] { return Guid().Get() == std::string(kGuid); }, 60s));
    ASSERT_TRUE(Eventually([] { return fs::exists(ConfigurationFile().string() + ".bak"); }, 60s));

    const fs::path database = CoreMachine::DataBaseFile();
    const fs::path registry = machine.log.Root() / "registry" / "registry.sqlite3";
    const std::vector<fs::path> secrets{registry,
                                        registry.string() + "-wal",
                                        registry.string() + "-shm",
                                        database,
                                        database.string() + "-wal",
                                        database.string() + "-shm",
                                        ConfigurationFile(),
                                        ConfigurationFile().string() + ".bak",
                                        log,
                                        previousLog};
    for (const auto& file : secrets) {
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(ModeOf(file), 0600u) << file;
    }
    for (const auto type : {Common::Paths::Logs, Common::Paths::Database, Common::Paths::Outbox}) {
        EXPECT_EQ(ModeOf(Common::Paths(type, false).AppData()), 0700u) << type;
    }
    EXPECT_EQ(ModeOf(registry.parent_path()), 0700u);
    EXPECT_EQ(ModeOf(Data() / "Downloads"), 0700u);

    const auto reached = ReachAs(kStranger, {machine.log.Root() / "drive_c", machine.log.Root() / "registry"}, secrets,
                                 {kGuid, kToken, machine.NodeUrl()});
    ASSERT_FALSE(Has(reached, "setuid failed"));
    EXPECT_FALSE(Has(reached, "leak ")) << testing::PrintToString(reached);
    EXPECT_FALSE(Has(reached, "open ")) << testing::PrintToString(reached);
    // The service's register queue stays within every account's reach.
    EXPECT_TRUE(fs::exists(Data() / "ipc" / "ORVENA_IPC_Q_REGISTER"));
}

TEST_F(PrivateFilesTest, TheUserProcessGetsItsConfigurationWhereOnlyItsUserReadsIt) {
    StartService();
    // The service's user watcher starts the user-session process in the session.
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    pid_t user = 0;
    std::string commandLine;
    std::string handed;
    ASSERT_TRUE(Eventually(
        [&] {
            std::this_thread::sleep_for(50ms);
            for (const pid_t pid : Orvena::Testing::LaunchedProcesses("Orvena.Agent")) {
                commandLine = read("/proc/" + std::to_string(pid) + "/cmdline");
                handed = read("/proc/" + std::to_string(pid) + "/environ");
                if (commandLine.empty() || handed.empty()) continue;
                user = pid;
                return true;
            }
            return false;
        },
        120s));
    EXPECT_NE(commandLine.find("user-mode"), std::string::npos) << commandLine;
    EXPECT_EQ(commandLine.find("configuration"), std::string::npos) << commandLine;
    // Handed over in the environment, which only the process's own user (and the service) reads.
    EXPECT_NE(handed.find("ORVENA_AGENT_CONFIGURATION="), std::string::npos);
    const std::string environment = "/proc/" + std::to_string(user) + "/environ";
    const auto reached = ReachAs(kStranger, {}, {environment}, {});
    ASSERT_FALSE(Has(reached, "setuid failed"));
    EXPECT_FALSE(Has(reached, "open ")) << testing::PrintToString(reached);
}

TEST_F(PrivateFilesTest, TheUserProcessHoldsNothingOfTheServiceButItsConfiguration) {
    StartService();
    // Sampled while the process runs; a process that ended meanwhile (the watcher starts
    // another) is sampled again.
    std::map<int, std::string> own;
    std::vector<std::string> shared;
    std::string environment;
    pid_t user = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            user = UserProcess();
            if (user == 0) return false;
            own = DescriptorsOf(user);
            environment = ReadAll("/proc/" + std::to_string(user) + "/environ");
            shared.clear();
            for (const auto& [fd, target] : own) {
                for (const auto& [serviceFd, serviceTarget] : DescriptorsOf(_service)) {
                    if (SameOpenFile(user, fd, target, _service, serviceFd, serviceTarget)) {
                        shared.push_back(std::to_string(fd) + " -> " + target);
                    }
                }
            }
            return own.size() >= 3 && !environment.empty() &&
                   ReadAll("/proc/" + std::to_string(user) + "/cmdline").find("user-mode") != std::string::npos;
        },
        120s));
    // Its standard streams lead nowhere; no descriptor it holds is one of the service's.
    for (const int stream : {0, 1, 2}) EXPECT_EQ(own[stream], "/dev/null") << stream;
    EXPECT_TRUE(shared.empty()) << testing::PrintToString(shared);

    // Its environment is what a session's process needs: the machine, the user, the locale,
    // its configuration; nothing of the service's own.
    EXPECT_EQ(environment.find(kServiceOnly), std::string::npos);
    EXPECT_NE(environment.find("ORVENA_AGENT_CONFIGURATION="), std::string::npos);
    EXPECT_NE(environment.find(std::string("PLATFORM_ROOT=") + machine.log.Root().string() + '\0'), std::string::npos);
    EXPECT_NE(environment.find("HOME="), std::string::npos);
    const std::set<std::string> needed{"ORVENA_AGENT_CONFIGURATION", "ORV_COMMAND_LINE", "PLATFORM_ROOT", "PATH", "HOME",
                                       "USER", "LOGNAME", "DISPLAY", "LANG", "LANGUAGE", "TZ", "ASAN_OPTIONS",
                                       "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    for (const auto& name : VariableNames(environment)) {
        EXPECT_TRUE(needed.contains(name) || name.starts_with("LC_")) << name;
    }
}

TEST_F(PrivateFilesTest, TheQueuesFolderIsTheServicesAloneAfterAStart) {
    // An earlier run left the queues' folder and its staging folder open to everyone, and
    // another account put its own things there.
    const fs::path ipc = Data() / "ipc";
    const fs::path staging = ipc / ".staging";
    Orvena::Testing::TempDir elsewhere;
    fs::create_directories(staging);
    fs::create_directories(ipc / "9" / "deeper");
    fs::create_directories(ipc / "5");
    Orvena::Testing::WriteFile(staging / "swapped", "x");
    Orvena::Testing::WriteFile(ipc / "9" / "deeper" / "queue", "x");
    Orvena::Testing::WriteFile(elsewhere.Path() / "kept", "x");
    fs::create_symlink(elsewhere.Path(), ipc / "elsewhere");
    for (const fs::path& path : {staging, staging / "swapped", ipc / "9", ipc / "9" / "deeper", ipc / "9" / "deeper" / "queue",
                                 ipc / "elsewhere"}) {
        ASSERT_EQ(::lchown(path.c_str(), kStranger, kStranger), 0) << path;
    }
    // The folder of session 5, given to its user by an earlier run.
    ASSERT_EQ(::lchown((ipc / "5").c_str(), kSessionUser, kSessionUser), 0);
    fs::permissions(ipc, fs::perms(0777));
    fs::permissions(staging, fs::perms(0777));

    StartService();
    ASSERT_TRUE(Eventually([&] { return fs::is_socket(ipc / "ORVENA_IPC_Q_REGISTER"); }, 60s));
    EXPECT_EQ(ModeOf(ipc), 0755u);
    EXPECT_EQ(OwnerOf(ipc), ::geteuid());
    EXPECT_EQ(ModeOf(staging), 0700u);
    EXPECT_EQ(OwnerOf(staging), ::geteuid());
    EXPECT_EQ(OwnerOf(ipc / "ORVENA_IPC_Q_REGISTER"), ::geteuid());
    for (const fs::path& path : {staging / "swapped", ipc / "9", ipc / "elsewhere"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    EXPECT_TRUE(fs::exists(elsewhere.Path() / "kept")) << "a link is removed, never followed";
    EXPECT_EQ(OwnerOf(ipc / "5"), kSessionUser) << "a session's folder stays its user's";
}

// The queues' folder belongs to another account, and the service has no right to take it over:
// it makes no register queue there (another account could read the sessions' registrations, or
// swap the queue), says why, and goes on without the user-session channel.
TEST_F(PrivateFilesTest, NoRegisterQueueIsMadeInAQueuesFolderThatCannotBeTheServices) {
    if (!MayDropRights()) GTEST_SKIP() << "this process cannot start the service without its owner rights";
    const fs::path ipc = Data() / "ipc";
    fs::create_directories(ipc);
    ASSERT_EQ(::lchown(ipc.c_str(), kStranger, kStranger), 0);
    fs::permissions(ipc, fs::perms(0777));

    StartService(true);
    ASSERT_TRUE(Logged("Unable to make the queues' folder the service's alone"));
    EXPECT_TRUE(Logged("The register queue is not created there: the user sessions have no channel to the service"));
    // The service goes on: it registers with the node, well after a register queue would have
    // been made.
    ASSERT_TRUE(Logged("Register result from server = true"));
    EXPECT_EQ(::kill(_service, 0), 0) << "the service runs";
    EXPECT_FALSE(fs::exists(fs::symlink_status(ipc / "ORVENA_IPC_Q_REGISTER")));
    EXPECT_EQ(OwnerOf(ipc), kStranger) << "nothing was changed there";
}

}  // namespace
}  // namespace Orvena::CORE::Testing
