#include "Platform/Windows/Process/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/WideText.h"

extern char** environ;

namespace Platform {
namespace {

inline const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

class ProcessObject final : public WaitableObject {
public:
    // `startTime` and `records` name the child's exit record (ExitStatus.h); the records folder
    // is the one of the root the child was started in.
    ProcessObject(pid_t pid, StartTimeWindow startTime, std::filesystem::path records)
        : m_pid(pid), m_startTime(startTime), m_records(std::move(records)) {
#ifdef SYS_pidfd_open
        m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    }

    ~ProcessObject() override {
        if (m_pidfd >= 0) close(m_pidfd);
        std::lock_guard lock(m_mutex);
        if (!m_reaped) {
            // Nobody waits for it any more; collect its status when it ends so it leaves no
            // zombie behind.
            // Nobody reads its code either: its record, if it writes one, goes with it.
            std::thread([pid = m_pid, startTime = m_startTime, records = m_records] {
                int status = 0;
                pid_t done = 0;
                do {
                    done = waitpid(pid, &status, 0);
                } while (done < 0 && errno == EINTR);
                if (done == pid) TakeExitRecord(records, pid, startTime, status);
            }).detach();
        }
    }

    pid_t Pid() const { return m_pid; }

    // True once the process has ended (its status is then collected).
    bool TryReap() {
        std::lock_guard lock(m_mutex);
        return ReapLocked(WNOHANG);
    }

    DWORD Wait(DWORD milliseconds) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = milliseconds == INFINITE ? Clock::time_point::max()
                                                       : Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            if (TryReap()) return WAIT_OBJECT_0;
            const auto now = Clock::now();
            if (now >= deadline) return WAIT_TIMEOUT;
            const auto left = deadline == Clock::time_point::max()
                                  ? std::chrono::milliseconds(1000)
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                        std::chrono::milliseconds(1);
            if (m_pidfd >= 0) {
                pollfd fd{m_pidfd, POLLIN, 0};
                const int slice = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
                if (poll(&fd, 1, slice) < 0 && errno != EINTR) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return WAIT_FAILED;
                }
            } else {
                std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(5)));
            }
        }
    }

    DWORD ExitCode() {
        std::lock_guard lock(m_mutex);
        if (!ReapLocked(WNOHANG)) return STILL_ACTIVE;
        return m_exitCode;
    }

    bool Terminate(UINT code) {
        std::lock_guard lock(m_mutex);
        if (m_reaped) {
            SetLastError(ERROR_ACCESS_DENIED);  // as Windows answers for a process that has ended
            return false;
        }
        m_terminateCode = code;
        if (kill(m_pid, SIGKILL) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        return true;
    }

private:
    bool ReapLocked(int options) {
        if (m_reaped) return true;
        int status = 0;
        pid_t done = 0;
        do {
            done = waitpid(m_pid, &status, options);
        } while (done < 0 && errno == EINTR);
        if (done != m_pid) return false;
        m_reaped = true;
        std::optional<DWORD> recorded;
        recorded = TakeExitRecord(m_records, m_pid, m_startTime, status);
        if (recorded) {
            m_exitCode = *recorded;
        } else if (WIFEXITED(status)) {
            m_exitCode = static_cast<DWORD>(WEXITSTATUS(status));
        } else if (m_terminateCode) {
            m_exitCode = *m_terminateCode;
        } else {
            m_exitCode = 128 + static_cast<DWORD>(WTERMSIG(status));
        }
        return true;
    }

    const pid_t m_pid;
    const StartTimeWindow m_startTime;
    const std::filesystem::path m_records;
    int m_pidfd = -1;
    std::mutex m_mutex;
    bool m_reaped = false;
    DWORD m_exitCode = STILL_ACTIVE;
    std::optional<UINT> m_terminateCode;
};

// A process this one did not start: it can be waited for and named, not reaped.
class ForeignProcessObject final : public WaitableObject {
public:
    explicit ForeignProcessObject(pid_t pid) : m_pid(pid) {
#ifdef SYS_pidfd_open
        m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    ~ForeignProcessObject() override {
        if (m_pidfd >= 0) close(m_pidfd);
    }
    pid_t Pid() const { return m_pid; }

    bool Running() const {
        if (m_pidfd >= 0) {
            pollfd fd{m_pidfd, POLLIN, 0};
            return poll(&fd, 1, 0) == 0;
        }
        return kill(m_pid, 0) == 0 || errno == EPERM;
    }

    DWORD Wait(DWORD milliseconds) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = milliseconds == INFINITE ? Clock::time_point::max()
                                                       : Clock::now() + std::chrono::milliseconds(milliseconds);
        while (Running()) {
            if (Clock::now() >= deadline) return WAIT_TIMEOUT;
            if (m_pidfd >= 0) {
                pollfd fd{m_pidfd, POLLIN, 0};
                const auto left = deadline == Clock::time_point::max()
                                      ? 1000
                                      : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                                .count() + 1;
                poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(left, 0), 1000)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return WAIT_OBJECT_0;
    }

private:
    const pid_t m_pid;
    int m_pidfd = -1;
};

// The main thread of a started process; its handle can be closed and nothing more.
class ThreadObject final : public HandleObject {};

std::optional<std::filesystem::path> ExistingFile(const std::wstring& text) {
    ResolvedPath resolved;
    if (ResolvePath(text, resolved) != 0 || !resolved.exists || resolved.info.isDirectory) return std::nullopt;
    return resolved.host;
}

bool HasFolder(const std::wstring& name) { return name.find_first_of(L"\\/:") != std::wstring::npos; }

bool HasExtension(const std::wstring& name) {
    const std::size_t slash = name.find_last_of(L"\\/:");
    const std::size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

bool EndsWithExe(const std::wstring& name) {
    return name.size() > 4 && FileNamesEqual(std::wstring_view(name).substr(name.size() - 4), L".exe");
}

// Windows starts any program file its caller may read, while a file that a program of this
// machine writes (a support program unpacked from a package, say) carries no execute bit. The
// caller's own file gets execute wherever it grants reading, before it is started.
void GrantExecution(const std::filesystem::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return;
    const mode_t readable = info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    ::chmod(program.c_str(), info.st_mode | (readable >> 2));
}

// The program file a name stands for, trying the names Windows would and this platform's
// extension-less form.
std::optional<std::filesystem::path> FindProgram(const std::wstring& name, bool addExe) {
    if (name.empty()) return std::nullopt;
    std::vector<std::wstring> names;
    if (addExe && !HasExtension(name)) names.push_back(name + L".exe");
    names.push_back(name);
    if (EndsWithExe(name)) names.push_back(name.substr(0, name.size() - 4));

    std::vector<std::wstring> folders;
    if (HasFolder(name)) {
        folders.push_back(L"");
    } else {
        folders.push_back(CurrentDirectory().Text() + L"\\");
        // Windows looks in its system folders before PATH, so a bare "cmd.exe" is the
        // machine's own interpreter, whatever the host's PATH holds.
        folders.push_back(L"C:\\Windows\\System32\\");
        folders.push_back(L"C:\\Windows\\");
        if (const char* path = std::getenv("PATH")) {
            std::string paths = path;
            std::size_t start = 0;
            while (start <= paths.size()) {
                const std::size_t end = paths.find(':', start);
                const std::string folder = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!folder.empty() && folder[0] == '/') folders.push_back(FromUtf8(folder) + L"/");
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
    }
    for (const auto& folder : folders) {
        for (const auto& candidate : names) {
            if (auto found = ExistingFile(folder + candidate)) return found;
        }
    }
    return std::nullopt;
}

// The program of a command line without application name: the quoted first token, or the
// shortest blank-ended prefix that names an existing program.
std::optional<std::filesystem::path> ProgramOfCommandLine(const std::wstring& commandLine) {
    std::size_t start = 0;
    while (start < commandLine.size() && IsBlank(commandLine[start])) ++start;
    if (start < commandLine.size() && commandLine[start] == L'"') {
        const std::size_t close = commandLine.find(L'"', start + 1);
        return FindProgram(commandLine.substr(start + 1, close == std::wstring::npos ? std::wstring::npos : close - start - 1),
                           true);
    }
    std::size_t end = start;
    for (;;) {
        while (end < commandLine.size() && !IsBlank(commandLine[end])) ++end;
        if (auto found = FindProgram(commandLine.substr(start, end - start), true)) return found;
        if (end >= commandLine.size()) return std::nullopt;
        while (end < commandLine.size() && IsBlank(commandLine[end])) ++end;
    }
}

std::vector<std::string> EnvironmentFromBlock(const void* block, bool unicode) {
    std::vector<std::string> entries;
    if (unicode) {
        const auto* text = static_cast<const wchar_t*>(block);
        while (*text != L'\0') {
            const std::wstring entry(text);
            entries.push_back(ToUtf8(entry));
            text += entry.size() + 1;
        }
    } else {
        const auto* text = static_cast<const char*>(block);
        while (*text != '\0') {
            const std::string entry(text);
            entries.push_back(entry);
            text += entry.size() + 1;
        }
    }
    return entries;
}

DWORD ErrorOfSpawn(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        case ENOTDIR: return ERROR_DIRECTORY;
        case ENOMEM:
        case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

std::vector<std::wstring> CommandLineToArgv(const std::wstring& commandLine) {
    std::vector<std::wstring> arguments;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();

    // The program name: backslashes are path separators here, not escapes.
    {
        std::wstring program;
        if (i < n && commandLine[i] == L'"') {
            ++i;
            while (i < n && commandLine[i] != L'"') program += commandLine[i++];
            if (i < n) ++i;
        } else {
            while (i < n && !IsBlank(commandLine[i])) program += commandLine[i++];
        }
        arguments.push_back(program);
    }

    for (;;) {
        while (i < n && IsBlank(commandLine[i])) ++i;
        if (i >= n) break;
        std::wstring argument;
        bool quoted = false;
        while (i < n) {
            const wchar_t c = commandLine[i];
            if (!quoted && IsBlank(c)) break;
            if (c == L'\\') {
                std::size_t backslashes = 0;
                while (i < n && commandLine[i] == L'\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < n && commandLine[i] == L'"') {
                    argument.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        argument += L'"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == L'"') {
                    argument += L'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += c;
            ++i;
        }
        arguments.push_back(argument);
    }
    return arguments;
}

std::wstring ArgvToCommandLine(const std::vector<std::wstring>& arguments) {
    std::wstring line;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::wstring& argument = arguments[index];
        if (index > 0) line += L' ';
        const bool plain = !argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos;
        if (index == 0 || plain) {
            // The program's backslashes are separators, never escapes.
            line += plain ? argument : L"\"" + argument + L"\"";
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (const wchar_t c : argument) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote escape; so the quote gets one more of its own.
            line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        // Before the closing quote, backslashes double so that it stays a quote.
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

namespace {

// What CreateProcessW and CreateProcessAsAccountW take apart from the account.
struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> directory;
    std::vector<std::string> environment;
    bool ownEnvironment = false;
};

std::optional<SpawnRequest> PrepareSpawn(const wchar_t* lpApplicationName, wchar_t* lpCommandLine,
                                         DWORD dwCreationFlags, void* lpEnvironment,
                                         const wchar_t* lpCurrentDirectory, const STARTUPINFOW* lpStartupInfo,
                                         PROCESS_INFORMATION* lpProcessInformation) {
    constexpr DWORD kStartfUseStdHandles = 0x100;
    constexpr DWORD kCreateSuspended = 0x4;
    if (lpProcessInformation == nullptr || lpStartupInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    if ((lpStartupInfo->dwFlags & kStartfUseStdHandles) != 0 || (dwCreationFlags & kCreateSuspended) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return std::nullopt;
    }
    const std::wstring application = lpApplicationName != nullptr ? lpApplicationName : L"";
    std::wstring commandLine = lpCommandLine != nullptr ? lpCommandLine : L"";
    if (application.empty() && commandLine.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }

    SpawnRequest request;
    const std::optional<std::filesystem::path> program =
        application.empty() ? ProgramOfCommandLine(commandLine) : FindProgram(application, false);
    if (!program) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    request.program = *program;
    GrantExecution(request.program);

    if (lpCurrentDirectory != nullptr && *lpCurrentDirectory != L'\0') {
        ResolvedPath resolved;
        if (ResolvePath(lpCurrentDirectory, resolved) != 0 || !resolved.exists || !resolved.info.isDirectory) {
            SetLastError(ERROR_DIRECTORY);
            return std::nullopt;
        }
        request.directory = resolved.host;
    }

    if (commandLine.empty()) commandLine = application;
    for (const auto& argument : CommandLineToArgv(commandLine)) request.arguments.push_back(ToUtf8(argument));
    if (lpEnvironment != nullptr) {
        request.environment =
            EnvironmentFromBlock(lpEnvironment, (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) request.environment.emplace_back(*entry);
    }
    // The child reads its unsplit command line from here; only a direct child of ours takes it.
    const std::string commandLineEntry = std::string(kCommandLineVariable) + "=";
    std::erase_if(request.environment,
                  [&](const std::string& entry) { return entry.starts_with(commandLineEntry); });
    request.environment.push_back(commandLineEntry + std::to_string(::getpid()) + ":" + ToUtf8(commandLine));
    request.ownEnvironment = true;
    return request;
}

// `spawnedAfter`: the boot ticks taken before the call that made the child.
void ReportStarted(pid_t pid, std::uint64_t spawnedAfter, PROCESS_INFORMATION* information) {
    // Read before anything reaps the child, so its id cannot have been reused yet. A read that
    // fails all the same (a child reaped behind our back, a /proc that will not answer) leaves
    // the window of the spawn, which no earlier holder of the id can have started in.
    const auto exact = ProcessStartTime(pid);
    const StartTimeWindow started = exact ? StartTimeWindow{*exact, *exact} : StartTimeWindow{spawnedAfter, BootTicksNow()};
    information->hProcess = RegisterHandle(std::make_shared<ProcessObject>(pid, started, ExitRecordsFolder()));
    information->hThread = RegisterHandle(std::make_shared<ThreadObject>());
    information->dwProcessId = static_cast<DWORD>(pid);
    information->dwThreadId = static_cast<DWORD>(pid);
}

struct ArgumentVectors {
    std::vector<char*> argv;
    std::vector<char*> envp;
    char** environment = environ;
};

ArgumentVectors VectorsOf(SpawnRequest& request) {
    ArgumentVectors vectors;
    for (auto& argument : request.arguments) vectors.argv.push_back(argument.data());
    vectors.argv.push_back(nullptr);
    if (request.ownEnvironment) {
        for (auto& entry : request.environment) vectors.envp.push_back(entry.data());
        vectors.envp.push_back(nullptr);
        vectors.environment = vectors.envp.data();
    }
    return vectors;
}

// Child side: every descriptor from `first` on closes at exec. Some are this process's own
// without close-on-exec (a library's socket or pipe), others were made by another thread a
// moment ago and are not yet marked; none of them is the program's.
void CloseAtExecFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                            : 1 << 16;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Child side of a start as another account: only async-signal-safe calls until exec.
[[noreturn]] void RunAsAccount(const SpawnAccount& account, const SpawnRequest& request, ArgumentVectors& vectors,
                               int gate, int report) {
    char go = 0;
    while (::read(gate, &go, 1) < 0 && errno == EINTR) {
    }
    if (go != 'g') _exit(127);
    // The program runs in another account's session and shares no console with this process:
    // its standard streams are /dev/null, and it holds no other descriptor of this process.
    // `report` moves out of the standard streams' way first (it is one of them when this
    // process was started without them).
    const int moved = report <= STDERR_FILENO ? ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : report;
    const int null = ::open("/dev/null", O_RDWR);
    if (moved < 0 || null < 0) {
        const int error = errno != 0 ? errno : EMFILE;
        (void)!::write(report, &error, sizeof error);
        _exit(127);
    }
    report = moved;
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (null != stream) ::dup2(null, stream);
    }
    if (null > STDERR_FILENO) ::close(null);
    CloseAtExecFrom(STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(signal, &action, nullptr);
    }
    int error = 0;
    if (setgroups(account.groups.size(), account.groups.data()) != 0 || setgid(account.gid) != 0 ||
        setuid(account.uid) != 0) {
        error = errno != 0 ? errno : EPERM;
    } else if (request.directory && chdir(request.directory->c_str()) != 0) {
        error = errno;
    } else {
        execve(request.program.c_str(), vectors.argv.data(), vectors.environment);
        error = errno;
    }
    (void)!::write(report, &error, sizeof error);
    _exit(127);
}

}  // namespace

BOOL CreateProcessW(const wchar_t* lpApplicationName, wchar_t* lpCommandLine,
                    const SECURITY_ATTRIBUTES* /*lpProcessAttributes*/, const SECURITY_ATTRIBUTES* /*lpThreadAttributes*/,
                    BOOL /*bInheritHandles*/, DWORD dwCreationFlags, void* lpEnvironment,
                    const wchar_t* lpCurrentDirectory, const STARTUPINFOW* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation) {
    std::optional<SpawnRequest> request = PrepareSpawn(lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment,
                                                       lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
    if (!request) return 0;
    ArgumentVectors vectors = VectorsOf(*request);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (request->directory) posix_spawn_file_actions_addchdir_np(&actions, request->directory->c_str());
    // Descriptors a library opened without close-on-exec, or another thread made a moment ago,
    // are not the program's.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if ((dwCreationFlags & DETACHED_PROCESS) != 0) {
        // No console to share: the standard streams lead nowhere, so the program holds none of
        // its starter's pipes open after the starter has ended.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child starts as a fresh program would: no blocked signals, default handling (this
    // process may ignore SIGPIPE, for example).
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if ((dwCreationFlags & DETACHED_PROCESS) != 0) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = 0;
    const std::uint64_t spawnedAfter = BootTicksNow();
    const int error = posix_spawn(&pid, request->program.c_str(), &actions, &attributes, vectors.argv.data(),
                                  vectors.environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        SetLastError(ErrorOfSpawn(error));
        return 0;
    }
    ReportStarted(pid, spawnedAfter, lpProcessInformation);
    return 1;
}

BOOL CreateProcessAsAccountW(const SpawnAccount& account, const std::function<void(DWORD)>& beforeStart,
                             const wchar_t* lpApplicationName, wchar_t* lpCommandLine, DWORD dwCreationFlags,
                             void* lpEnvironment, const wchar_t* lpCurrentDirectory,
                             const STARTUPINFOW* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation) {
    std::optional<SpawnRequest> request = PrepareSpawn(lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment,
                                                       lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
    if (!request) return 0;
    ArgumentVectors vectors = VectorsOf(*request);
    // The child waits at the gate until the parent has done its part, and reports a failure
    // to become the account or to run the program through `report` (closed by a good exec).
    int gate[2];
    int report[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(gate[0]);
        ::close(gate[1]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    const std::uint64_t spawnedAfter = BootTicksNow();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        RunAsAccount(account, *request, vectors, gate[0], report[1]);
    }
    ::close(gate[0]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(gate[1]);
        ::close(report[0]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    bool released = false;
    try {
        if (beforeStart) beforeStart(static_cast<DWORD>(pid));
        released = ::write(gate[1], "g", 1) == 1;
    } catch (...) {
    }
    ::close(gate[1]);
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (!released || got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        SetLastError(!released ? ERROR_ACCESS_DENIED
                     : childError == EPERM || childError == EACCES ? ERROR_ACCESS_DENIED
                                                                  : ErrorOfSpawn(childError));
        return 0;
    }
    ReportStarted(pid, spawnedAfter, lpProcessInformation);
    return 1;
}

std::wstring GetCommandLineW() {
    if (const char* handed = std::getenv(kCommandLineVariable); handed != nullptr) {
        const std::string_view text(handed);
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos && text.substr(0, colon) == std::to_string(::getppid())) {
            return FromUtf8(text.substr(colon + 1));
        }
    }
    std::wstring commandLine;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string argument; std::getline(in, argument, '\0');) {
        const std::wstring wide = FromUtf8(argument);
        if (!commandLine.empty()) commandLine += L' ';
        if (!wide.empty() && wide.find_first_of(L" \t\"") == std::wstring::npos) {
            commandLine += wide;
            continue;
        }
        commandLine += L'"';
        for (wchar_t c : wide) {
            if (c == L'"') commandLine += L'\\';
            commandLine += c;
        }
        commandLine += L'"';
    }
    return commandLine;
}

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (hProcess == kCurrentProcess) {
        *lpExitCode = STILL_ACTIVE;
        return 1;
    }
    if (auto foreign = std::dynamic_pointer_cast<ForeignProcessObject>(LookupHandle(hProcess))) {
        if (!foreign->Running()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        *lpExitCode = STILL_ACTIVE;
        return 1;
    }
    auto process = LookupHandleAs<ProcessObject>(hProcess);
    if (!process) return 0;
    *lpExitCode = process->ExitCode();
    return 1;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    // Ending oneself this way skips every destructor and flush, as Windows' call does.
    if (hProcess == kCurrentProcess) {
        ::kill(::getpid(), SIGKILL);
        return 0;
    }
    auto process = LookupHandleAs<ProcessObject>(hProcess);
    if (!process) return 0;
    return process->Terminate(uExitCode) ? 1 : 0;
}

HANDLE OpenProcess(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, DWORD dwProcessId) {
    const pid_t pid = static_cast<pid_t>(dwProcessId);
    std::error_code ec;
    if (pid <= 0 || !std::filesystem::exists("/proc/" + std::to_string(pid), ec)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return RegisterHandle(std::make_shared<ForeignProcessObject>(pid));
}

DWORD GetProcessId(HANDLE process) {
    if (process == kCurrentProcess) return GetCurrentProcessId();
    if (auto foreign = std::dynamic_pointer_cast<ForeignProcessObject>(LookupHandle(process))) {
        return static_cast<DWORD>(foreign->Pid());
    }
    auto object = LookupHandleAs<ProcessObject>(process);
    return object ? static_cast<DWORD>(object->Pid()) : 0;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD /*dwFlags*/, wchar_t* lpExeName, DWORD* lpdwSize) {
    if (lpExeName == nullptr || lpdwSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    pid_t pid = 0;
    if (hProcess == kCurrentProcess) {
        pid = getpid();
    } else if (auto foreign = std::dynamic_pointer_cast<ForeignProcessObject>(LookupHandle(hProcess))) {
        pid = foreign->Pid();
    } else {
        auto process = LookupHandleAs<ProcessObject>(hProcess);
        if (!process) return 0;
        pid = process->Pid();
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) {
        // A process that has ended (reaped, or a zombie, which keeps no program) has no image:
        // the same error as opening a process that is not there.
        const bool ended = ec.value() == ENOENT || ec.value() == ESRCH;
        SetLastError(ended ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return 0;
    }
    const std::wstring name = UnmapPath(target);
    if (name.size() + 1 > *lpdwSize) {
        *lpdwSize = static_cast<DWORD>(name.size());  // what the caller needs, without terminator
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(name.begin(), name.end(), lpExeName);
    lpExeName[name.size()] = L'\0';
    *lpdwSize = static_cast<DWORD>(name.size());
    return 1;
}

}  // namespace Platform
