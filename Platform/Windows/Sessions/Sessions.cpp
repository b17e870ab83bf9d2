/*
 * Implements the Windows session, user token and environment block calls on top of the session
 * table and the process layer. A session's user is wrapped in a token handle, and that token later
 * supplies the account, the environment and the session number for a new process. Starting the
 * process also records its session, which is what ProcessIdToSessionId reads back. Buffers handed
 * to callers come from malloc, so the matching free calls can release them without knowing their
 * type.
 */
#include "Platform/Windows/Sessions/Sessions.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

extern char** environ;

namespace Platform {
namespace {

// The user of a session, as WTSQueryUserToken hands it out.
class SessionToken final : public HandleObject {
public:
    explicit SessionToken(Sessions::SessionEntry session) : session(std::move(session)) {}
    // A copy made when the token is created: later changes to the session table do not alter the
    // user or display of a token already handed out.
    const Sessions::SessionEntry session;
};

std::string UserNameOf(const Sessions::SessionEntry& session) {
    return !session.userName.empty() ? session.userName : Sessions::AccountName(session.userId);
}

// Memory the caller gives back through WTSFreeMemory.
template <typename T>
T* Allocate(std::size_t bytes) {
    // malloc may return null for a size of zero, which would look like a failure, so at least one
    // byte is requested.
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
}

// The account's groups, home and name, or the bare user id for one without an account.
SpawnAccount AccountOf(std::uint32_t uid, std::vector<std::string>& environment, const std::string& display) {
    // Besides returning the account, this rewrites the caller's environment list to fit the user;
    // CreateEnvironmentBlock calls it for that effect alone.
    SpawnAccount account;
    account.uid = uid;
    // Without an account entry the user id doubles as the group id.
    account.gid = uid;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    std::string home;
    std::string name;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        account.gid = found->pw_gid;
        home = found->pw_dir;
        name = found->pw_name;
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        // When the array is too small, getgrouplist returns a negative value and sets count to the
        // number needed. For a user in 70 groups the first call fails with room for 64, the list
        // grows to 70 and the second call fills it.
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
        }
        // After a successful call count is the number of groups found, so this cuts off the unused
        // places.
        groups.resize(static_cast<std::size_t>(count));
        account.groups = groups;
    }
    // Covers a user without an account: the list then holds just the user's own group id.
    if (account.groups.empty()) account.groups.push_back(account.gid);

    const auto replaced = [&](const std::string& variable) {
        return std::erase_if(environment, [&](const std::string& item) { return item.starts_with(variable + "="); });
    };
    // The old values go first, even when there is nothing to put in their place: a user without an
    // account gets no HOME, and a session without a display no DISPLAY, instead of those of the
    // calling process.
    for (const char* variable : {"HOME", "USER", "LOGNAME", "DISPLAY"}) replaced(variable);
    if (!home.empty()) environment.push_back("HOME=" + home);
    if (!name.empty()) {
        environment.push_back("USER=" + name);
        environment.push_back("LOGNAME=" + name);
    }
    if (!display.empty()) environment.push_back("DISPLAY=" + display);
    return account;
}

bool IsMachineVariable(std::string_view name) {
    // Names must match in full apart from the LC_ family, so LC_ALL passes but PATHEXT does not
    // pass as PATH.
    if (name == "PATH" || name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.starts_with("LC_")) return true;
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build's programs report as the machine's settings say, whoever starts them.
    if (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS") return true;
#endif
    return false;
}

// What every program of this machine gets whoever starts it, as Windows gives its system
// variables: the machine itself (its platform root, named even where this process found it by
// default, so a program with another home lands on the same machine), the program search path
// and the locale and time zone. Nothing else of this process's own.
std::vector<std::string> MachineEnvironment() {
    std::vector<std::string> environment{std::string(kPlatformRootVariable) + "=" + Root().string()};
    for (char** item = environ; *item != nullptr; ++item) {
        const std::string_view entry(*item);
        if (IsMachineVariable(entry.substr(0, entry.find('=')))) environment.emplace_back(entry);
    }
    return environment;
}

// An environment block of "NAME=value" wide texts, as CREATE_UNICODE_ENVIRONMENT takes it.
std::wstring EnvironmentBlock(const std::vector<std::string>& environment) {
    std::wstring block;
    for (const auto& item : environment) {
        block += FromUtf8(item);
        block.push_back(L'\0');
    }
    // The extra null marks the end of the block: "A=1" and "B=2" become "A=1\0B=2\0\0", nine
    // characters in all.
    block.push_back(L'\0');
    return block;
}

}  // namespace

BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD /*Reserved*/, DWORD Version, WTS_SESSION_INFOW** ppSessionInfo,
                           DWORD* pCount) {
    if (hServer != WTS_CURRENT_SERVER_HANDLE || Version != 1 || ppSessionInfo == nullptr || pCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct Item {
        DWORD id;
        std::wstring station;
        WTS_CONNECTSTATE_CLASS state;
    };
    // Session 0 is not among the user sessions, so it is added here and stands first, even on a
    // machine without users.
    std::vector<Item> items{{0, L"Services", WTSDisconnected}};
    bool first = true;
    for (const auto& session : Sessions::UserSessions()) {
        // The first user session counts as the console and the others as remote ones: sessions 2
        // and 5 are named "Console" and "RDP-Tcp#5".
        items.push_back({session.id, first ? L"Console" : L"RDP-Tcp#" + std::to_wstring(session.id), WTSActive});
        first = false;
    }
    // One block: the records, then their station names.
    std::size_t bytes = items.size() * sizeof(WTS_SESSION_INFOW);
    // Each name needs room for its null: "Services" and "Console" take 9 + 8 = 17 characters after
    // the two records.
    for (const auto& item : items) bytes += (item.station.size() + 1) * sizeof(wchar_t);
    // The names share the records' allocation so that a single WTSFreeMemory releases everything;
    // the name pointers in the records are valid until then. The records come first because they
    // need the stricter alignment.
    auto* records = Allocate<WTS_SESSION_INFOW>(bytes);
    auto* text = reinterpret_cast<wchar_t*>(records + items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::wmemcpy(text, items[i].station.c_str(), items[i].station.size() + 1);
        records[i] = WTS_SESSION_INFOW{items[i].id, text, items[i].state};
        text += items[i].station.size() + 1;
    }
    *ppSessionInfo = records;
    *pCount = static_cast<DWORD>(items.size());
    return 1;
}

BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass, wchar_t** ppBuffer,
                                 DWORD* pBytesReturned) {
    if (hServer != WTS_CURRENT_SERVER_HANDLE || ppBuffer == nullptr || pBytesReturned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring userName;
    // Session 0 has no entry to find and no user, so its user name is answered as empty text.
    if (SessionId != 0) {
        const auto session = Sessions::FindSession(SessionId);
        if (!session) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        userName = FromUtf8(UserNameOf(*session));
    }
    // Comes after the lookup, so even a query for the id fails when the session does not exist.
    // The buffer then holds a DWORD, although the parameter's type says text.
    if (WTSInfoClass == WTSSessionId) {
        auto* number = Allocate<DWORD>(sizeof(DWORD));
        *number = SessionId;
        *ppBuffer = reinterpret_cast<wchar_t*>(number);
        *pBytesReturned = sizeof(DWORD);
        return 1;
    }
    if (WTSInfoClass != WTSUserName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    // The size is in bytes and includes the null: a name of four letters gives 5 *
    // sizeof(wchar_t).
    const std::size_t bytes = (userName.size() + 1) * sizeof(wchar_t);
    auto* text = Allocate<wchar_t>(bytes);
    std::wmemcpy(text, userName.c_str(), userName.size() + 1);
    *ppBuffer = text;
    *pBytesReturned = static_cast<DWORD>(bytes);
    return 1;
}

void WTSFreeMemory(void* pMemory) { std::free(pMemory); }

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    if (pSessionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // An id above the range of pid_t turns negative in the cast; SessionOfProcess refuses it like
    // 0 or a process that does not exist, and the caller gets the same error.
    const auto session = Sessions::SessionOfProcess(static_cast<pid_t>(dwProcessId));
    if (!session) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *pSessionId = *session;
    return 1;
}

BOOL WTSQueryUserToken(DWORD SessionId, HANDLE* phToken) {
    if (phToken == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Checked before the session is looked up, so a caller without root gets this error whether or
    // not the session exists.
    if (::geteuid() != 0) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return 0;
    }
    // Session 0 has no user to hand out, so it ends in the same error as an unknown session.
    const auto session = SessionId == 0 ? std::nullopt : Sessions::FindSession(SessionId);
    if (!session) {
        SetLastError(ERROR_NO_TOKEN);
        return 0;
    }
    *phToken = RegisterHandle(std::make_shared<SessionToken>(*session));
    return 1;
}

BOOL CreateEnvironmentBlock(void** lpEnvironment, HANDLE hToken, BOOL bInherit) {
    if (lpEnvironment == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto token = LookupHandleAs<SessionToken>(hToken);
    if (!token) return 0;
    std::vector<std::string> environment;
    // Inheriting starts from all of this process's variables, otherwise from the machine's few. In
    // both cases AccountOf then replaces the user's own variables with those of the token's user.
    if (bInherit) {
        for (char** item = environ; *item != nullptr; ++item) environment.emplace_back(*item);
    } else {
        environment = MachineEnvironment();
    }
    (void)AccountOf(token->session.userId, environment, token->session.display);
    const std::wstring block = EnvironmentBlock(environment);
    auto* copy = Allocate<wchar_t>(block.size() * sizeof(wchar_t));
    // Copied by length because the block has nulls inside it; a string copy would stop after the
    // first variable.
    std::wmemcpy(copy, block.data(), block.size());
    *lpEnvironment = copy;
    return 1;
}

BOOL DestroyEnvironmentBlock(void* lpEnvironment) {
    // Matches the malloc in Allocate; a null pointer is accepted and does nothing.
    std::free(lpEnvironment);
    return 1;
}

BOOL CreateProcessAsUserW(HANDLE hToken, const wchar_t* lpApplicationName, wchar_t* lpCommandLine,
                          const SECURITY_ATTRIBUTES* /*lpProcessAttributes*/, const SECURITY_ATTRIBUTES* /*lpThreadAttributes*/,
                          BOOL /*bInheritHandles*/, DWORD dwCreationFlags, void* lpEnvironment,
                          const wchar_t* lpCurrentDirectory, const STARTUPINFOW* lpStartupInfo,
                          PROCESS_INFORMATION* lpProcessInformation) {
    const auto token = LookupHandleAs<SessionToken>(hToken);
    if (!token) return 0;
    std::vector<std::string> environment;
    for (char** item = environ; *item != nullptr; ++item) environment.emplace_back(*item);
    // The account is needed in any case, but the adjusted environment is used just when the caller
    // passes no block. A block from the caller goes through unchanged, so HOME or DISPLAY are then
    // the caller's responsibility.
    const SpawnAccount account = AccountOf(token->session.userId, environment, token->session.display);
    std::wstring block;
    if (lpEnvironment == nullptr) {
        block = EnvironmentBlock(environment);
        // Points into block, which therefore has to stay alive and unchanged until the process has
        // been created.
        lpEnvironment = block.data();
        // The block built here is wide text, so the flag must say so whatever the caller passed.
        dwCreationFlags |= CREATE_UNICODE_ENVIRONMENT;
    }
    const std::uint32_t session = token->session.id;
    // The callback receives the new process's id and stores the token's session for it. Without
    // that record SessionOfProcess would have to fall back on logind or session 0.
    return CreateProcessAsAccountW(
        account, [session](DWORD pid) { Sessions::RecordProcessSession(static_cast<pid_t>(pid), session); },
        lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment, lpCurrentDirectory, lpStartupInfo,
        lpProcessInformation);
}

}  // namespace Platform
