/*
 * Answers Windows-style questions about the process and its machine from POSIX calls: the
 * environment block, the working directory, the host name and the machine type. The environment
 * methods hold one shared lock while they search or change the block, and the helpers they call
 * expect that lock to be held already. Where a system call fails, a Win32 code is stored as the
 * last error right before the throw macro that reports it.
 */
#include "NativeFramework/KVCore/KVCore/Environment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <optional>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/PathMapping.h"
#include "NativeFramework/KVCore/KVWin32/SystemSettings.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/PlatformRoot.h"

// The C library's null-terminated array of "NAME=value" pointers. setenv and unsetenv may move or
// rewrite it, so pointers taken from it must not be kept after the lock is released.
extern char** environ;

namespace KVCore {
namespace {

// Every change and read of the environment block by these services goes through this lock,
// so that a reader never sees a block another thread is rewriting.
std::mutex& EnvironmentLock() {
    // The mutex is not recursive: code that holds it has to call Lookup, since
    // GetEnvironmentVariableW would lock it a second time.
    static std::mutex lock;
    return lock;
}

// Compares character by character through towupper, so what counts as equal beyond ASCII depends
// on the C locale in force.
bool NamesEqual(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    }
    return true;
}

// The names of the variables whose names equal `name` ignoring case; the exact spelling first.
std::vector<std::string> MatchingNames(const std::wstring& name) {
    // The names are copied out of the block, which lets SetEnvironmentVariableW unset them one
    // after another while the block changes underneath.
    std::vector<std::string> names;
    const std::string exact = CString::ToMultiByte(name);
    if (std::getenv(exact.c_str()) != nullptr) names.push_back(exact);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The search starts at index 1 so that a leading "=" stays part of the name: "=C:=x" gives
        // the name "=C:". Entries without a later "=" are skipped.
        const std::size_t equals = text.find('=', 1);
        if (equals == std::string_view::npos) continue;
        const std::string candidate(text.substr(0, equals));
        if (candidate != exact && NamesEqual(CString::FromUtf8(candidate), name)) names.push_back(candidate);
    }
    return names;
}

// Keeps a missing variable (no value) apart from one set to an empty text.
// ExpandEnvironmentVariables needs the difference to decide whether to throw. The caller holds
// EnvironmentLock.
std::optional<std::wstring> Lookup(const std::wstring& name) {
    const std::vector<std::string> names = MatchingNames(name);
    if (names.empty()) return std::nullopt;
    return CString::FromUtf8(std::getenv(names.front().c_str()));
}

KVWin32::DWORD Win32ErrorOf(int error, const std::filesystem::path& path) {
    switch (error) {
        // ENOENT covers two Windows errors, told apart by the parent directory: for "/a/b" the
        // result is "file not found" if "/a" exists, else "path not found". An empty path has no
        // existing parent and gives "path not found". The error_code overload keeps this check
        // from throwing.
        case ENOENT: {
            std::error_code ignored;
            return std::filesystem::exists(path.parent_path(), ignored) ? KVWin32::ERROR_FILE_NOT_FOUND
                                                                        : KVWin32::ERROR_PATH_NOT_FOUND;
        }
        case ENOTDIR: return KVWin32::ERROR_DIRECTORY;
        case EACCES:
        case EPERM: return KVWin32::ERROR_ACCESS_DENIED;
        case ENOMEM: return KVWin32::ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG: return KVWin32::ERROR_FILENAME_EXCED_RANGE;
        default: return KVWin32::ERROR_INVALID_PARAMETER;
    }
}

KVWin32::WORD ArchitectureOf(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return KVWin32::PROCESSOR_ARCHITECTURE_AMD64;
    if (machine == "aarch64" || machine == "arm64") return KVWin32::PROCESSOR_ARCHITECTURE_ARM64;
    if (machine == "ia64") return KVWin32::PROCESSOR_ARCHITECTURE_IA64;
    // Matches "i386" up to "i686": the second character is left open and the rest must be "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return KVWin32::PROCESSOR_ARCHITECTURE_INTEL;
    return KVWin32::PROCESSOR_ARCHITECTURE_UNKNOWN;
}

}  // namespace

void CEnvironment::SetEnvironmentVariableW(const wchar_t* name, const std::wstring& value) {
    if (name == nullptr) KV_THROW(CArgumentNullException, L"name", nullptr);
    if (*name == L'\0') KV_THROW(CArgumentException, L"name", nullptr);
    const std::wstring wideName(name);
    const std::string narrowName = CString::ToMultiByte(wideName);
    // Checked before the lock and the removal, so a refused name leaves the block as it was.
    if (wideName.find(L'=') != std::wstring::npos) {
        Platform::SetLastError(KVWin32::ERROR_INVALID_PARAMETER);
        KV_THROW_LAST_ERROR();
    }
    std::lock_guard<std::mutex> lock(EnvironmentLock());
    // One variable per name ignoring case, spelled as it was set last.
    for (const std::string& existing : MatchingNames(wideName)) unsetenv(existing.c_str());
    // The loop above has already removed every spelling, which is all that an empty value asks
    // for.
    if (value.empty()) return;
    if (setenv(narrowName.c_str(), CString::ToMultiByte(value).c_str(), 1) != 0) {
        Platform::SetLastError(errno == ENOMEM ? KVWin32::ERROR_NOT_ENOUGH_MEMORY : KVWin32::ERROR_INVALID_PARAMETER);
        KV_THROW_LAST_ERROR();
    }
}

std::wstring CEnvironment::GetEnvironmentVariableW(const wchar_t* name) {
    if (name == nullptr) KV_THROW(CArgumentNullException, L"name", nullptr);
    std::lock_guard<std::mutex> lock(EnvironmentLock());
    // Flattens the missing case to an empty text, so callers cannot tell a missing variable from
    // an empty one.
    return Lookup(name).value_or(std::wstring());
}

std::vector<std::wstring> CEnvironment::GetEnvironmentStrings() {
    std::lock_guard<std::mutex> lock(EnvironmentLock());
    std::vector<std::wstring> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.push_back(CString::FromUtf8(*entry));
    }
    return entries;
}

std::wstring CEnvironment::ExpandEnvironmentVariables(const wchar_t* toExpand) {
    if (toExpand == nullptr) KV_THROW(CArgumentNullException, L"toExpand", nullptr);
    std::wstring text(toExpand);
    if (text.empty()) return text;
    std::lock_guard<std::mutex> lock(EnvironmentLock());
    // References are "%" + one or more characters other than "%" + "%". The search goes on after
    // each inserted value and never into it, so a value that holds a reference (also to itself)
    // is put in as it is.
    std::size_t from = 0;
    while (true) {
        const std::size_t open = text.find(L'%', from);
        if (open == std::wstring::npos) break;
        const std::size_t close = text.find(L'%', open + 1);
        if (close == std::wstring::npos) break;
        if (close == open + 1) {
            // "%%" holds no name; its second "%" may open a reference.
            from = open + 1;
            continue;
        }
        // With A set to "x%B%" and B to "y", "%A%-%B%" first becomes "x%B%-%B%" with the search
        // going on at index 4, and ends as "x%B%-y".
        const std::wstring name = text.substr(open + 1, close - open - 1);
        const std::optional<std::wstring> value = Lookup(name);
        if (!value) {
            KV_THROW(CArgumentException, L"toExpand",
                     CString::Format(L"A string to expand has a reference to non-existent environment variable '%s'", name));
        }
        text.replace(open, close - open + 1, *value);
        from = open + value->size();
    }
    return text;
}

std::wstring CEnvironment::GetCurrentDirectoryW() {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error) {
        // No path is known here, so a working directory that has been deleted (ENOENT) is reported
        // as "path not found".
        Platform::SetLastError(Win32ErrorOf(error.value(), {}));
        KV_THROW_LAST_ERROR();
    }
    return KVWin32::ToWindowsPath(current);
}

void CEnvironment::SetCurrentDirectoryW(CTextRef path) {
    if (path.IsNull()) KV_THROW(CArgumentNullException, L"path", nullptr);
    if (path.IsEmpty()) KV_THROW(CArgumentException, L"path", nullptr);
    const std::filesystem::path target = Platform::FindCaseInsensitive(Platform::MapPath(path.View()));
    if (chdir(target.c_str()) != 0) {
        // errno is passed by value, so the file system check inside Win32ErrorOf cannot disturb
        // the code it is translating.
        Platform::SetLastError(Win32ErrorOf(errno, target));
        KV_THROW_LAST_ERROR();
    }
}

std::wstring CEnvironment::GetMachineName(KVWin32::COMPUTER_NAME_FORMAT format) {
    char buffer[256] = {};
    // One byte less than the buffer is offered, so the last zero byte still ends the text if a
    // long name is cut without a terminator.
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
        Platform::SetLastError(KVWin32::ERROR_INVALID_PARAMETER);
        KV_THROW_LAST_ERROR();
    }
    const std::wstring full = CString::FromUtf8(buffer);
    const std::size_t dot = full.find(L'.');
    // Without a dot, substr takes the whole name as host and the domain stays empty. "a.b.c"
    // splits into host "a" and domain "b.c".
    const std::wstring host = full.substr(0, dot);
    const std::wstring domain = dot == std::wstring::npos ? std::wstring() : full.substr(dot + 1);
    switch (format) {
        case KVWin32::ComputerNameNetBIOS:
        case KVWin32::ComputerNamePhysicalNetBIOS: {
            // NetBIOS names are upper case and at most 15 characters long.
            std::wstring netbios = host.substr(0, 15);
            for (wchar_t& c : netbios) c = static_cast<wchar_t>(std::towupper(c));
            return netbios;
        }
        case KVWin32::ComputerNameDnsHostname:
        case KVWin32::ComputerNamePhysicalDnsHostname:
            return host;
        case KVWin32::ComputerNameDnsDomain:
        case KVWin32::ComputerNamePhysicalDnsDomain:
            return domain;
        case KVWin32::ComputerNameDnsFullyQualified:
        case KVWin32::ComputerNamePhysicalDnsFullyQualified:
            return full;
        default:
            Platform::SetLastError(KVWin32::ERROR_INVALID_PARAMETER);
            KV_THROW_LAST_ERROR();
    }
}

KVWin32::WORD CEnvironment::GetProcessorArchitecture() {
    // The static is initialised once even when threads race for it. A failed uname is remembered
    // as well, as the unknown architecture.
    static const KVWin32::WORD architecture = [] {
        utsname name{};
        return uname(&name) == 0 ? ArchitectureOf(name.machine) : KVWin32::PROCESSOR_ARCHITECTURE_UNKNOWN;
    }();
    return architecture;
}

bool CEnvironment::IsUserAdministrator() {
    const std::optional<KVWin32::SystemSettings> settings = KVWin32::ReadSystemSettings();
    // Settings that cannot be read are an error, while settings that merely leave the
    // administrator entry out fall back to the effective user id.
    if (!settings) KV_THROW_LAST_ERROR();
    return settings->administrator.value_or(geteuid() == 0);
}

}  // namespace KVCore
