/*
 * Gives tests their common tools: temporary folders, an environment variable set for a scope,
 * child processes, file reads and writes, scaled waits and loopback ports. The limits in
 * RunProcess and Eventually pass through Scaled, so one environment variable stretches both. Ports
 * come in two ways: ListenOnLoopback returns a socket that already listens, while FreeLoopbackPort
 * reserves a number, backed by a lock file, for a service that binds it later.
 */
#include "Platform/TestSupport/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Windows/System/PlatformRoot.h"

extern char** environ;

namespace Orvena::Testing {
namespace {

std::filesystem::path MakeTempDir(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    return std::filesystem::path(pattern);
}

}  // namespace

// Changes the environment of the whole process, so it should be created and destroyed while no
// other thread reads the environment. Nested objects must end in reverse order, since each
// restores the value it found.
ScopedPlatformRoot::ScopedPlatformRoot() : _path(MakeTempDir("orvena-root-")) {
    if (const char* previous = std::getenv(Platform::kPlatformRootVariable)) _previous = previous;
    setenv(Platform::kPlatformRootVariable, _path.c_str(), 1);
}

ScopedPlatformRoot::~ScopedPlatformRoot() {
    // An empty earlier value is put back as empty; only a variable that was not set before is
    // removed.
    if (_previous) {
        setenv(Platform::kPlatformRootVariable, _previous->c_str(), 1);
    } else {
        unsetenv(Platform::kPlatformRootVariable);
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

// Read once per process, so later changes to the variable have no effect. Only a whole number from
// 1 to 99 counts: "5" gives 5, while "5x", "0", "100" and an empty value give 3.
int WaitScale() {
    static const int scale = [] {
        const char* text = std::getenv("ORV_TEST_WAIT_SCALE");
        if (text == nullptr) return 3;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        return end != text && *end == '\0' && value >= 1 && value <= 99 ? static_cast<int>(value) : 3;
    }();
    return scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds quiet) { return quiet * WaitScale(); }

// Checks the condition before the clock, so it runs at least once even with a zero limit, and once
// more after the last sleep. A limit of 1 second lasts 3 at the default scale. A condition that
// blocks is not interrupted.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

TempDir::TempDir() : _path(MakeTempDir("orvena-tmp-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

// Runs a program to its end and collects standard output and standard error together. `program`
// must be a path, because posix_spawn does not search PATH. `environment` adds to the inherited
// variables and wins where names clash.
ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, int timeoutSeconds) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        auto eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> envText;
    for (const auto& [key, value] : merged) envText.push_back(key + "=" + value);
    // The pointers are taken only after envText is complete, because a growing vector would move
    // its strings. The argument list below is built the same way.
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> argText{program.string()};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argText) argv.push_back(text.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps the pipe out of children that other threads start meanwhile; the copies
    // made by dup2 on descriptors 1 and 2 do not carry the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the reader would never see the end of the output.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + program.string());
    }

    ProcessResult result;
    // Drains the pipe while the child runs. A child that prints more than the pipe holds would
    // otherwise block and never exit.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    });
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(timeoutSeconds));
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            // A blocking wait is fine after SIGKILL, and it fills `status` for the decoding below.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // `result.output` belongs to the reader until this returns. Reading ends when the last copy of
    // the write end is closed, including copies held by processes the child started.
    reader.join();
    close(pipeFds[0]);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders and replaces earlier content. The stream is closed on return,
// which SetScript in the test server relies on when it renames the file next.
void WriteFile(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << content;
}

std::filesystem::path InstallCommandInterpreter() {
    const std::filesystem::path target = Platform::MapPath(L"C:\\Windows\\System32\\cmd.exe");
    std::filesystem::create_directories(target.parent_path());
    // Overwriting lets a second call replace the earlier copy instead of throwing.
    std::filesystem::copy_file(ORV_COMMAND_INTERPRETER, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

namespace {

// Ports handed out for services the tests start: below the range the kernel takes ports from for
// outgoing connections and unnamed binds (32768 and up here), and apart from the brokers' range
// (20000-31999), so that no other socket is given such a port while the service that is to
// listen on it starts.
constexpr std::uint16_t kServicePortFirst = 10000;
// The last port is 10000 + 10000 - 1 = 19999, just below the brokers' range.
constexpr std::uint16_t kServicePortCount = 10000;
// A port is kept for one test process by a lock on a file named by it, held until the process
// ends: two tests running side by side are never handed the same port.
const char* const kServicePortLocks = "/tmp/orvena-test-ports";

// Whether a listening socket could be bound to `port` on every address now (as the services
// bind: address reuse on, so that a closed connection's wait does not count).
bool PortBindable(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Failing to get a socket says nothing about the port, so it throws instead of reporting the
    // port as taken.
    if (probe < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
}

// The lock that keeps `port` for this process, or -1 when another process keeps it.
int KeepPort(std::uint16_t port) {
    const std::string path = std::string(kServicePortLocks) + "/" + std::to_string(port);
    const int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    // Does not wait. The lock belongs to this one open of the file, so a port this process already
    // keeps is refused as well, and no port is handed out twice. The file itself stays; only the
    // lock matters.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        return -1;
    }
    return lock;
}

}  // namespace

// The port is left at 0, so the kernel picks a free one and getsockname reports it. The caller
// owns the returned descriptor and must close it.
LoopbackListener ListenOnLoopback(int backlog) {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) throw std::system_error(errno, std::system_category(), "a test's socket on loopback");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listening, backlog) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(listening);
        throw std::system_error(error, std::system_category(), "a test's socket cannot listen on loopback");
    }
    return {listening, ntohs(address.sin_port)};
}

std::uint16_t FreeLoopbackPort() {
    static std::mutex mutex;
    // The locks of the ports this process was handed: open until it ends.
    static std::vector<int> kept;
    std::lock_guard lock(mutex);
    std::error_code ignored;
    // True only for the process that created the folder, so only its owner sets the permissions.
    // They let other users add lock files, while the sticky bit stops them from removing each
    // other's.
    if (std::filesystem::create_directories(kServicePortLocks, ignored)) {
        std::filesystem::permissions(kServicePortLocks, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ignored);
    }
    static std::mt19937 random{std::random_device{}()};
    // A random start keeps parallel processes from competing for the same first ports.
    const auto first = static_cast<std::uint16_t>(random() % kServicePortCount);
    for (std::uint16_t tried = 0; tried < kServicePortCount; ++tried) {
        // Wraps around, so each port is tried once: with first = 9999 the order is 19999, 10000,
        // 10001 and so on.
        const auto port = static_cast<std::uint16_t>(kServicePortFirst + (first + tried) % kServicePortCount);
        // The lock comes before the probe, so a port another test process keeps is not even bound
        // for a moment.
        const int keeping = KeepPort(port);
        if (keeping < 0) continue;
        if (!PortBindable(port)) {
            ::close(keeping);
            continue;
        }
        // Never closed, so the port stays reserved after its service has stopped, and each call
        // uses up one descriptor and one port for the life of the process.
        kept.push_back(keeping);
        return port;
    }
    throw std::runtime_error("no free loopback port from " + std::to_string(kServicePortFirst) + " to " +
                             std::to_string(kServicePortFirst + kServicePortCount - 1));
}

}  // namespace Orvena::Testing
