/*
 * Answers who runs on this machine from two sources, the platform's session calls and the /proc
 * tree, and starts programs from a stored command line. GetOpenedSessions asks GetUserNameFromId
 * about each active session, and GetRunningUserProcesses finds the processes whose executable link
 * equals that of this process. An Execute object holds the command line and the variables given to
 * SetEnvironmentVariable; these must be set before RunInSession, which merges them into the user's
 * environment block, while Run does not use them. Failures come back as null, false, an empty or
 * shorter result or an error code.
 */
#include "Platform/AgentCommon/UserSessions.h"

#include <signal.h>
#include <unistd.h>

#include <cwchar>
#include <filesystem>
#include <limits>

#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/Sessions/Sessions.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::Common {
namespace {

namespace fs = std::filesystem;

// The program of a command line whose first token names no folder: the file beside the
// running executable, when one lies there.
std::wstring ProgramBesideExecutable(const std::wstring& commandLine) {
    // Only a bare name is looked up: `tray.exe -q` gives the first token `tray.exe`, while
    // `bin/tray.exe` or `C:\tray.exe` returns empty, since a separator or a colon already says
    // where the program is.
    const auto arguments = Platform::CommandLineToArgv(commandLine);
    if (arguments.empty() || arguments[0].find_first_of(L"\\/:") != std::wstring::npos) return {};
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const fs::path beside = self.parent_path() / Platform::ToUtf8(arguments[0]);
    return fs::is_regular_file(beside, error) ? Platform::FromUtf8(beside.string()) : std::wstring();
}

// The folder of the program a process is started with, or empty when its name has none.
std::wstring ProgramFolder(const std::wstring& program, const std::wstring& commandLine) {
    fs::path file;
    if (!program.empty()) {
        file = Platform::ToUtf8(program);
    } else {
        const auto arguments = Platform::CommandLineToArgv(commandLine);
        if (arguments.empty()) return {};
        file = Platform::ToUtf8(arguments[0]);
    }
    // With `/opt/a/tray -q` and no program the folder is `/opt/a`; a relative first token gives
    // empty, and RunInSession then passes no folder.
    return file.is_absolute() ? Platform::FromUtf8(file.parent_path().string()) : std::wstring();
}

// `block` (a CREATE_UNICODE_ENVIRONMENT block) with `variables` set in it.
std::wstring EnvironmentWith(const wchar_t* block, const std::vector<std::pair<std::string, std::string>>& variables) {
    // A block is a run of `NAME=value` texts, each ended by a null, with one more null after the
    // last. For example, A=0 and AB=2 with the variable A set to 1 become AB=2, A=1: the old entry
    // is dropped and the new ones follow at the end.
    std::wstring result;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text(entry);
        bool replaced = false;
        // The `=` belongs to the prefix, so that setting A does not drop AB.
        for (const auto& [name, value] : variables) replaced = replaced || text.starts_with(Platform::FromUtf8(name + "="));
        if (replaced) continue;
        result += text;
        result.push_back(L'\0');
    }
    for (const auto& [name, value] : variables) {
        result += Platform::FromUtf8(name + "=" + value);
        result.push_back(L'\0');
    }
    result.push_back(L'\0');
    return result;
}

}  // namespace

std::uint64_t GetSID() {
    Platform::DWORD session = 0;
    return Platform::ProcessIdToSessionId(static_cast<Platform::DWORD>(::getpid()), &session) ? session : 0;
}

std::uint64_t GetPID() { return static_cast<std::uint64_t>(::getpid()); }

std::unique_ptr<std::string> GetPath(std::uint64_t processId) {
    if (processId == 0 || processId > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return nullptr;
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(processId) + "/exe", error);
    if (error) return nullptr;
    return std::make_unique<std::string>(target.string());
}

std::unique_ptr<std::string> GetUserNameFromId(std::uint64_t sessionId) {
    // Session ids are 32 bits wide: without this check 4294967296 would be cut to 0 and the name
    // of session 0 returned.
    if (sessionId > std::numeric_limits<Platform::DWORD>::max()) return nullptr;
    wchar_t* buffer = nullptr;
    Platform::DWORD bytes = 0;
    if (!Platform::WTSQuerySessionInformationW(Platform::WTS_CURRENT_SERVER_HANDLE,
                                               static_cast<Platform::DWORD>(sessionId), Platform::WTSUserName,
                                               &buffer, &bytes)) {
        return nullptr;
    }
    const std::string name = Platform::ToUtf8(buffer);
    Platform::WTSFreeMemory(buffer);
    if (name.empty()) return nullptr;
    return std::make_unique<std::string>(name);
}

std::map<std::string, SessionInfo> GetOpenedSessions() {
    std::map<std::string, SessionInfo> opened;
    Platform::WTS_SESSION_INFOW* sessions = nullptr;
    Platform::DWORD count = 0;
    if (!Platform::WTSEnumerateSessionsW(Platform::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return opened;
    for (Platform::DWORD i = 0; i < count; ++i) {
        if (sessions[i].State != Platform::WTSActive) continue;
        SessionInfo info;
        info.sessionId = sessions[i].SessionId;
        // A session that is not found here, or has no user name, still gets an entry, with number2
        // or text1 left as SessionInfo initialises it.
        if (const auto session = Platform::Sessions::FindSession(sessions[i].SessionId)) info.number2 = session->userId;
        if (auto name = GetUserNameFromId(sessions[i].SessionId)) info.text1 = *name;
        info.text2 = Platform::ToUtf8(sessions[i].pWinStationName);
        // Keys are text, so the map orders them as text: session 10 comes before session 2.
        opened.emplace(std::to_string(sessions[i].SessionId), std::move(info));
    }
    Platform::WTSFreeMemory(sessions);
    return opened;
}

bool KillProcess(std::uint64_t processId) {
    // The range matters here: kill takes 0 as the caller's own process group and negative numbers
    // as groups too, and 4294967295 cast to pid_t would be -1, which means every process the
    // caller may signal.
    if (processId == 0 || processId > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    return ::kill(static_cast<pid_t>(processId), SIGKILL) == 0;
}

std::vector<ProcessItem> ProcessInformation::GetRunningUserProcesses() {
    std::vector<ProcessItem> processes;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return processes;
    // Processes start and end during the walk. An error while advancing stops it, and the
    // processes found so far are returned.
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        // Names made of digits alone are processes; entries such as `self` or `meminfo` are
        // skipped, which also keeps std::stol from throwing on text.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        std::error_code linkError;
        // A process that ended, or whose link may not be read, is skipped. Its error goes to a
        // variable of its own, because `error` is the loop's condition and would stop the walk.
        if (fs::read_symlink(entry.path() / "exe", linkError) != self || linkError) continue;
        if (pid != ::getpid() && !Platform::Sessions::OnThisMachine(pid)) continue;
        Platform::DWORD session = 0;
        if (!Platform::ProcessIdToSessionId(static_cast<Platform::DWORD>(pid), &session)) continue;  // it ended
        ProcessItem item;
        item.processId = pid;
        item.processName = self.filename().string();
        item.sessionId = session;
        processes.push_back(std::move(item));
    }
    return processes;
}

Execute::Execute(std::wstring commandLine) : _commandLine(std::move(commandLine)) {}

void Execute::SetEnvironmentVariable(const std::string& name, const std::string& value) {
    // Setting a name again replaces its value, so `_environment` holds each name once.
    std::erase_if(_environment, [&](const auto& variable) { return variable.first == name; });
    _environment.emplace_back(name, value);
}

int Execute::Run(const std::wstring& arguments) {
    // A copy, because CreateProcessW takes a writable buffer; the stored command line stays as it
    // was for the next start.
    std::wstring commandLine = _commandLine;
    if (!arguments.empty()) commandLine += L' ' + arguments;
    if (commandLine.empty()) return Platform::ERROR_INVALID_PARAMETER;
    Platform::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Platform::PROCESS_INFORMATION started{};
    // Detached: whatever stops this process (and its process group) must not take the program
    // with it; an installer started here typically stops this very process.
    if (!Platform::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, 0,
                                  Platform::DETACHED_PROCESS | Platform::CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                  &started)) {
        return static_cast<int>(Platform::GetLastError());
    }
    // Closing the handles of a running process leaves its reaping to the process layer.
    Platform::CloseHandle(started.hThread);
    Platform::CloseHandle(started.hProcess);
    return 0;
}

int Execute::RunInSession(const std::uint64_t* sessionId, bool hidden) {
    if (sessionId == nullptr || *sessionId > std::numeric_limits<Platform::DWORD>::max()) {
        return Platform::ERROR_INVALID_PARAMETER;
    }
    Platform::HANDLE token = nullptr;
    if (!Platform::WTSQueryUserToken(static_cast<Platform::DWORD>(*sessionId), &token)) {
        return static_cast<int>(Platform::GetLastError());
    }
    Platform::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (hidden) {
        startup.dwFlags = Platform::STARTF_USESHOWWINDOW;
        startup.wShowWindow = Platform::SW_HIDE;
    }
    const std::wstring program = ProgramBesideExecutable(_commandLine);
    std::wstring commandLine = _commandLine;
    // The user's own environment, as a logon gives it, never the service's: the service's
    // variables are its own business (and may hold what its user must not read).
    void* block = nullptr;
    if (!Platform::CreateEnvironmentBlock(&block, token, 0)) {
        // The error is read before CloseHandle, which could overwrite it.
        const int error = static_cast<int>(Platform::GetLastError());
        Platform::CloseHandle(token);
        return error;
    }
    // The merged block is a copy owned by `environment`, so the original can be destroyed right
    // after this line, but not before it.
    std::wstring environment = EnvironmentWith(static_cast<const wchar_t*>(block), _environment);
    Platform::DestroyEnvironmentBlock(block);
    // Not the service's own current folder: the program opens its data files by bare name.
    const std::wstring folder = ProgramFolder(program, _commandLine);
    Platform::PROCESS_INFORMATION started{};
    const bool ok = Platform::CreateProcessAsUserW(
                        token, program.empty() ? nullptr : program.c_str(), commandLine.data(), nullptr, nullptr, 0,
                        Platform::CREATE_UNICODE_ENVIRONMENT, environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup,
                        &started) != 0;
    const int result = ok ? 0 : static_cast<int>(Platform::GetLastError());
    Platform::CloseHandle(token);
    if (ok) {
        Platform::CloseHandle(started.hThread);
        Platform::CloseHandle(started.hProcess);
    }
    return result;
}

}  // namespace Orvena::Common
