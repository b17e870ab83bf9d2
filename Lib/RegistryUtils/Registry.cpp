/*
 * Wraps the Win32 registry calls for one machine, with at most one root handle and one open key
 * held at a time. SetMachine decides between local and remote; Open, Create and
 * OpenWithBackupIntent then pass through SetRoot, drop the previously open key and store the new
 * one in m_openKey, from which QueryType and Query read. Most results land in m_lastError, and
 * brief RPC failures are retried inside small helpers. CRegistryEx refreshes the extra access
 * flags before handing Open and Create to the base class.
 */
#include "Lib/RegistryUtils/Registry.h"

#include <chrono>
#include <utility>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVNet/Dns.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/Clock.h"

namespace RegistryUtils {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Core;
using namespace Platform;

// A remote call that failed in passing is tried again, at most this often in all, with this
// pause between tries.
constexpr int kAttempts = 9;
constexpr auto kPause = std::chrono::milliseconds(1);

// Calls `call` until it returns something other than the passing failures `retryOn`.
template <class Call>
LONG WithRetries(Call call, std::initializer_list<LONG> retryOn) {
    LONG result = call();
    // The first call is made above, so the loop adds at most eight more, with a pause of 1 ms
    // before each. If the last one still fails in passing, that error goes back to the caller.
    for (int attempt = 1; attempt < kAttempts; ++attempt) {
        bool passing = false;
        for (const LONG error : retryOn) passing = passing || result == error;
        if (!passing) break;
        GetClock().SleepFor(kPause);
        result = call();
    }
    return result;
}

// Also retries when the server is too busy, which the create, close and connect calls do not.
LONG OpenKey(HKEY root, const wchar_t* subKey, REGSAM access, HKEY* key) {
    return WithRetries([&] { return RegOpenKeyExW(root, subKey, 0, access, key); },
                       {RPC_S_CALL_FAILED, RPC_S_SERVER_TOO_BUSY});
}

LONG CreateKey(HKEY root, const wchar_t* subKey, DWORD options, REGSAM access, HKEY* key) {
    return WithRetries([&] { return RegCreateKeyExW(root, subKey, 0, nullptr, options, access, nullptr, key, nullptr); },
                       {RPC_S_CALL_FAILED});
}

LONG CloseKey(HKEY key) {
    return WithRetries([&] { return RegCloseKey(key); }, {RPC_S_CALL_FAILED});
}

// Handles are traced as the addresses Windows prints for them.
const void* AsPointer(HKEY key) { return static_cast<const void*>(key); }

// Errors that point to a dead connection or root handle instead of a problem with the key itself.
// Open answers them by building the root anew. A missing key or denied access is not among them,
// as reconnecting would not change the answer.
bool IsReconnectable(LONG error) {
    return error == ERROR_INVALID_HANDLE || error == RPC_S_SERVER_UNAVAILABLE || error == RPC_S_SERVER_TOO_BUSY ||
           error == RPC_S_CALL_FAILED || error == RPC_S_CALL_FAILED_DNE;
}

// UTF-16 units of the value buffer: 260 bytes on Windows.
constexpr DWORD kQueryCharacters = 130;

}  // namespace

CRegistry::~CRegistry() {
    // Must run while m_local still has its old value, because Close releases the root handle only
    // for a remote machine.
    Close();
    m_machineName.clear();
    m_local = true;
}

void CRegistry::SetMachine(const std::wstring& name) {
    // Closes under the old m_local setting, before the lines below change it.
    Close();
    // Accepts UNC style names: for "\\SRV1" the search returns 2 and "SRV1" remains. A name that
    // is empty or made only of backslashes selects the local machine.
    const std::size_t start = name.find_first_not_of(L'\\');
    m_machineName = start == std::wstring::npos ? std::wstring() : name.substr(start);
    m_local = true;
    // The machine's own name counts as local too, which avoids a remote connection to itself.
    if (!m_machineName.empty()) m_local = KVNet::CDns::IsLocalMachine(m_machineName.c_str());
}

// Makes m_rootHandle usable for the given root, connecting first if the machine is remote. Every
// method that opens a key calls this before using the handle.
bool CRegistry::SetRoot(HKEY root, bool throwOnError) {
    // RegConnectRegistryW cannot connect to HKEY_CURRENT_USER, so the request is refused before
    // any state changes.
    if (!m_local && root == HKEY_CURRENT_USER) {
        if (throwOnError) {
            KV_THROW(KVWin32::CWin32Exception, m_lastError,
                     KVCore::CString::Format(L"HKEY_CURRENT_USER - SETROOT FAILED, value is 0x%p.", AsPointer(root)));
        }
        KV_TRACE(Core(), TraceEventKind::Error, L"HKEY_CURRENT_USER - SETROOT FAILED, value is 0x%p.", AsPointer(root));
        return false;
    }
    // A different root invalidates the open key and the remote connection, so both go before the
    // new root is remembered.
    if (root != m_root) {
        Close();
        m_root = root;
    }
    if (m_local) {
        // Predefined roots work directly as handles on the local machine, so there is nothing to
        // connect and nothing to close later.
        m_rootHandle = root;
        return true;
    }
    // An existing connection for the same root is reused; only a null handle leads to a new one.
    if (m_rootHandle == nullptr) {
        // Connects into a local variable, so m_rootHandle stays null on failure and the next call
        // tries again.
        HKEY connected = nullptr;
        const LONG error = WithRetries([&] { return RegConnectRegistryW(m_machineName.c_str(), root, &connected); },
                                       {RPC_S_CALL_FAILED});
        m_lastError = static_cast<DWORD>(error);
        if (error != ERROR_SUCCESS) {
            m_rootHandle = nullptr;
            KV_TRACE(Core(), TraceEventKind::Error,
                     L"ERROR: TagFatalRegOpen: %s RegConnect for Machine with a root of 0x%p returned error %ld.",
                     m_machineName.c_str(), AsPointer(root), static_cast<long>(error));
            if (throwOnError) {
                KV_THROW(KVWin32::CWin32Exception, static_cast<DWORD>(error),
                         KVCore::CString::Format(L"%s RegConnect failed for Machine with a root of 0x%p",
                                                 m_machineName.c_str(), AsPointer(root)));
            }
            return false;
        }
        m_rootHandle = connected;
    }
    return true;
}

// Opens a key for reading with Query. If the error suggests a broken connection, it rebuilds the
// root and tries once more; a second failure is then reported like any other.
bool CRegistry::Open(const wchar_t* subKey, HKEY root, bool throwOnError) {
    if (!SetRoot(root, throwOnError)) {
        KV_TRACE(Core(), TraceEventKind::Verbose, L"RegOpen for key %s failed. Setroot", subKey);
        return false;
    }
    CloseOpenKey();
    LONG error = OpenKey(m_rootHandle, subKey, m_extraAccessFlags | m_openAccess, &m_openKey);
    if (IsReconnectable(error)) {
        KV_TRACE(Core(), TraceEventKind::Error, L"Unexpected invalid handle when trying to open a registry key.  Retry 1 time");
        CloseOpenKey();
        // For a remote machine this nulls the root handle, without which SetRoot would keep using
        // the broken connection.
        Close();
        if (!SetRoot(root, false)) {
            KV_TRACE(Core(), TraceEventKind::Error, L"********************RegOpen for key %s failed.  Setroot\n", subKey);
            return false;
        }
        error = OpenKey(m_rootHandle, subKey, m_extraAccessFlags | m_openAccess, &m_openKey);
    }
    m_lastError = static_cast<DWORD>(error);
    if (error == ERROR_SUCCESS) return true;
    // Query and CloseOpenKey take a non-null handle to mean an open key, so a failure must leave
    // null.
    m_openKey = nullptr;
    // A missing key is an ordinary answer: it returns false without a trace, even when
    // throwOnError is set. Callers can tell it apart through m_lastError.
    if (error == ERROR_FILE_NOT_FOUND) return false;
    const std::wstring machine =
        m_local ? KVCore::CEnvironment::GetMachineName(KVWin32::ComputerNameDnsHostname) : m_machineName;
    KV_TRACE(Core(), TraceEventKind::Error, L"TagFatalRegOpen:%s Reg Open *%ld* *0x%p*.", machine.c_str(),
             static_cast<long>(error), AsPointer(m_rootHandle));
    if (throwOnError) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<DWORD>(error),
                 KVCore::CString::Format(L"%s Reg key open %s failed for Machine with a root of 0x%p",
                                         m_machineName.c_str(), subKey, AsPointer(m_rootHandle)));
    }
    return false;
}

bool CRegistry::Create(const wchar_t* subKey, HKEY root) {
    if (!SetRoot(root, false)) return false;
    CloseOpenKey();
    // RegCreateKeyExW opens the key if it already exists, so success does not mean the key is new.
    // Non-volatile keys survive a restart.
    const LONG error = CreateKey(m_rootHandle, subKey, REG_OPTION_NON_VOLATILE, m_extraAccessFlags | KEY_ALL_ACCESS,
                                 &m_openKey);
    m_lastError = static_cast<DWORD>(error);
    if (error == ERROR_SUCCESS) return true;
    m_openKey = nullptr;
    KV_TRACE(Core(), TraceEventKind::Verbose, L"Error creating key %s - Error val is %d", subKey, static_cast<int>(error));
    return false;
}

// Opens a key using the backup or restore privilege, which the calling thread must have enabled.
// With tryNormalOpenFirst, that path is taken only after a plain open was denied.
bool CRegistry::OpenWithBackupIntent(const wchar_t* subKey, HKEY root, bool tryNormalOpenFirst) {
    if (!SetRoot(root, false)) return false;
    CloseOpenKey();
    if (tryNormalOpenFirst) {
        const LONG error = OpenKey(m_rootHandle, subKey, m_openAccess, &m_openKey);
        m_lastError = static_cast<DWORD>(error);
        if (error == ERROR_SUCCESS) return true;
        m_openKey = nullptr;
        // Any other error ends here. A missing key, for example, must not reach the create call
        // below.
        if (error != ERROR_ACCESS_DENIED) return false;
    }
    // With REG_OPTION_BACKUP_RESTORE Windows ignores the requested access, hence the 0.
    const LONG error = CreateKey(m_rootHandle, subKey, REG_OPTION_BACKUP_RESTORE, 0, &m_openKey);
    m_lastError = static_cast<DWORD>(error);
    if (error == ERROR_SUCCESS) return true;
    m_openKey = nullptr;
    return false;
}

// Releases the open key before the connection it came from. A local root is a predefined handle
// and is left alone. Close errors are only traced, so m_lastError keeps the result of the earlier
// operation.
void CRegistry::Close() {
    CloseOpenKey();
    if (m_rootHandle != nullptr && !m_local) {
        const LONG error = CloseKey(m_rootHandle);
        if (error != ERROR_SUCCESS) {
            KV_TRACE(Core(), TraceEventKind::Verbose, L"ERROR: Close() - RegClose returned error %d for key Handle 0x%p.",
                     static_cast<int>(error), AsPointer(m_rootHandle));
        }
        // Cleared even if closing failed, so the handle is not closed twice and SetRoot connects
        // again.
        m_rootHandle = nullptr;
    }
}

void CRegistry::CloseOpenKey() {
    // Makes repeated calls harmless, which Close and the open methods rely on.
    if (m_openKey == nullptr) return;
    const LONG error = CloseKey(m_openKey);
    if (error != ERROR_SUCCESS) {
        KV_TRACE(Core(), TraceEventKind::Verbose,
                 L"ERROR: CloseOpenKey() - RegCloseKey returned error %d for key Handle 0x%p.", static_cast<int>(error),
                 AsPointer(m_openKey));
    }
    m_openKey = nullptr;
}

// Passes neither buffer nor size, so Windows reports the type alone. A missing value or an invalid
// handle returns false without a trace.
bool CRegistry::QueryType(const wchar_t* valueName, DWORD& type) {
    type = 0;
    const LONG error =
        WithRetries([&] { return RegQueryValueExW(m_openKey, valueName, nullptr, &type, nullptr, nullptr); },
                    {RPC_S_CALL_FAILED});
    m_lastError = static_cast<DWORD>(error);
    if (error == ERROR_SUCCESS) return true;
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_INVALID_HANDLE) {
        KV_TRACE(Core(), TraceEventKind::Verbose, L"ERROR: QueryType for %s Err = %ld", valueName, static_cast<long>(error));
    }
    return false;
}

// Reads the SystemRoot value of the open key as text. The argument is assigned only on success, so
// a caller's earlier content survives a failure. Text that does not fit the fixed buffer counts as
// a failure.
bool CRegistry::Query(std::wstring& value) {
    const wchar_t* const name = L"SystemRoot";
    if (m_openKey == nullptr) {
        KV_TRACE(Core(), TraceEventKind::Verbose, L"Query(1) for %s NO open key", name);
        return false;
    }
    DWORD type = 0;
    if (!QueryType(name, type)) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
        KV_TRACE(Core(), TraceEventKind::Verbose, L"!!!!****   Invalid type %lu.", static_cast<unsigned long>(type));
        return false;
    }
    wchar_t buffer[kQueryCharacters] = {};
    DWORD size = sizeof buffer;
    const LONG error = WithRetries(
        [&] {
            // RegQueryValueExW overwrites the size, so each retry has to start from the full
            // buffer size again.
            size = sizeof buffer;
            return RegQueryValueExW(m_openKey, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        },
        {RPC_S_CALL_FAILED});
    m_lastError = static_cast<DWORD>(error);
    if (error == ERROR_SUCCESS) {
        // The size comes back in bytes and includes any stored terminator: "C:\Windows" gives 22
        // bytes on Windows, hence 11 characters.
        const DWORD characters = size / sizeof(wchar_t);
        // The count is tested first because an empty value would make the index wrap around.
        if (characters > 0 && buffer[characters - 1] != L'\0') {
            KV_TRACE(Core(), TraceEventKind::Verbose, L"ERROR2:   Debug QA Info Value not null terminated for %s\n", name);
        }
        value.assign(buffer, characters);
        // Cuts at the first null, not the last, so of a REG_MULTI_SZ holding "a" and "b" only "a"
        // is returned. The search cannot fail, since the last character is known to be null.
        if (!value.empty() && value.back() == L'\0') value.resize(value.find(L'\0'));
        return true;
    }
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_INVALID_HANDLE) {
        KV_TRACE(Core(), TraceEventKind::Verbose, L"ERROR: Query(2) for %s Err = %ld.", name, static_cast<long>(error));
    }
    return false;
}

CRegistryEx::CRegistryEx(const std::wstring& machineName) { SetMachine(machineName); }

// No view flag is requested, so keys open in the registry view that is the default for the
// process.
REGSAM CRegistryEx::GetViewFlags() const { return 0; }

bool CRegistryEx::Open(const wchar_t* subKey, HKEY root, bool throwOnError) {
    // Must be set before the base call, which combines these flags with the access it requests.
    m_extraAccessFlags = GetViewFlags();
    return CRegistry::Open(subKey, root, throwOnError);
}

bool CRegistryEx::Create(const wchar_t* subKey, HKEY root) {
    m_extraAccessFlags = GetViewFlags();
    return CRegistry::Create(subKey, root);
}

}  // namespace RegistryUtils
