#include "Platform/AgentCommon/Threading.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Process/ProcessFiles.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::Common {
namespace {

thread_local char t_threadName[64] = "unnamed";

void WriteAll(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

void OnFatalSignal(int signal) {
    // Only async-signal-safe calls here.
    const int fd = Logger::CrashDescriptor();
    const int out = fd >= 0 ? fd : 2;
    WriteAll(out, "\n*** Unhandled fatal signal ");
    WriteAll(out, strsignal(signal));
    WriteAll(out, " in thread ");
    WriteAll(out, t_threadName);
    WriteAll(out, " ***\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, out);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void InstallFatalHandlers() {
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL) continue;  // a sanitizer or a debugger owns it
        struct sigaction action {};
        action.sa_handler = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal, &action, nullptr);
    }
}

std::string EnvironmentValue(pid_t pid, const std::string& name) {
    const auto environment = Platform::ReadProcessStrings(pid, "environ");
    if (!environment) return {};
    for (const std::string& entry : *environment) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return {};
}

// The root a process works on, as Platform::Root would give it in that process: its variable
// when set and not empty, else the default root of its home folder.
std::string RootOf(pid_t pid) {
    const std::string root = EnvironmentValue(pid, Platform::kPlatformRootVariable);
    if (!root.empty()) return root;
    const std::string home = EnvironmentValue(pid, "HOME");
    if (!home.empty()) return (std::filesystem::path(home) / ".orvena" / "platform").string();
    return "/var/tmp/orvena-platform";
}

// Whether the process runs the user-session mode of the agent.
bool IsUserSessionProcess(pid_t pid) {
    const auto arguments = Platform::ReadProcessStrings(pid, "cmdline");
    return arguments && std::find(arguments->begin(), arguments->end(), "user-mode") != arguments->end();
}

}  // namespace

void SetThreadName(const std::string& name) {
    std::strncpy(t_threadName, name.c_str(), sizeof t_threadName - 1);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void SetThreadUnhandleCallback() {
    static std::once_flag once;
    std::call_once(once, InstallFatalHandlers);
}

void CloseOtherAgentProcess() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const std::string root = Platform::Root().string();
    const pid_t me = ::getpid();
    const bool callerIsUserSession = IsUserSessionProcess(me);
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == me) continue;
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path() / "exe", linkError) != self || linkError) continue;
        // Another machine's agent (another platform root) is left alone. A process started
        // without the variable works on the default root, whatever root the caller moved to.
        if (RootOf(pid) != root) continue;
        // A user-session process may not end the service (it could not on Windows).
        if (callerIsUserSession && !IsUserSessionProcess(pid)) continue;
        ::kill(pid, SIGTERM);
    }
}

void ExitCurrentProcess(int code) {
    // Called from worker threads while others still run: static objects stay, only the quick
    // exit handlers (the exit handler's last lines) run.
    std::quick_exit(Platform::PrepareExit(code));
}

}  // namespace Orvena::Common
