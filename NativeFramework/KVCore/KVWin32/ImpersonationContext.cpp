/*
 * Runs a thread under another account and puts its earlier identity back afterwards, and splits
 * and resolves account names. The constructor logs the account on, puts aside a token the thread
 * already carries, then impersonates; the destructor goes through the same Restore that the
 * constructor uses when its last step fails. Both tokens live in Impl, whose handles close after
 * the thread has been put back. CWindowsAccount supplies the name splitting for the logon, and
 * builds on it to turn a "." domain into the real one.
 */
#include "NativeFramework/KVCore/KVWin32/ImpersonationContext.h"

#include <cstdlib>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/Accounts.h"
#include "Platform/Windows/Process/ExitStatus.h"

namespace KVWin32 {
namespace {

// Ends the process through _Exit, so no destructors or atexit handlers run under the wrong
// identity. An error of 0 is passed on as 1, so that the exit is not reported as a success.
[[noreturn]] void QuitProcess(const wchar_t* format, DWORD error) {
    // The process ends either way.
    KV_TRACE_NOTHROW(KVCore::Diagnostics::TraceSources::Core(), KVCore::Diagnostics::TraceEventKind::Critical, format,
                     error);
    std::_Exit(Platform::PrepareExit(error != 0 ? error : 1));
}

}  // namespace

struct CImpersonationContext::Impl {
    CHandle logonToken;
    CHandle previousToken;  // empty when the thread impersonated nobody

    // Back to the thread as it was; ends the process when that cannot be done.
    void Restore() noexcept {
        // The order matters: RevertToSelf drops the thread to the process identity, and only then
        // is the earlier token set again. The other way round, the revert would remove the token
        // just restored.
        if (!Platform::RevertToSelf()) {
            QuitProcess(L"Cannot revert thread impersonation, quitting process: %lu.", Platform::GetLastError());
        }
        if (previousToken && !Platform::SetThreadToken(nullptr, previousToken.Get())) {
            QuitProcess(L"Cannot restore thread impersonation, quitting process: %lu.", Platform::GetLastError());
        }
    }
};

CImpersonationContext::CImpersonationContext(const std::wstring& userName,
                                             const KVCore::Security::Cryptography::CProtectedString& password,
                                             DWORD logonType)
    : m_impl(std::make_unique<Impl>()) {
    // A throw from here on skips the destructor, since the object is not complete, but m_impl is
    // already built and closes the handles it holds.
    if (userName.empty()) KV_THROW(KVCore::CArgumentException, L"userName", nullptr);
    std::wstring domain;
    std::wstring user;
    CWindowsAccount::SplitAccountName(userName, domain, user);

    std::wstring plain;
    password.GetValue(plain);
    Platform::HANDLE token = nullptr;
    const Platform::BOOL loggedOn = Platform::LogonUserW(user.c_str(), domain.c_str(), plain.c_str(), logonType,
                                               Platform::LOGON32_PROVIDER_WINNT50, &token);
    // The error is read before the wipe so that no later call can replace it, and the wipe comes
    // before the throw so that the plain password is cleared after a failed logon too.
    const DWORD logonError = Platform::GetLastError();
    KVCore::Security::Cryptography::SecureZero(plain.data(), plain.size() * sizeof(wchar_t));
    if (!loggedOn) KV_THROW(CWin32Exception, logonError, nullptr);
    m_impl->logonToken.Attach(token);

    Platform::HANDLE previous = nullptr;
    // The 1 opens the token with the rights of the process, not those of the account being
    // impersonated, which might not be allowed to. TOKEN_IMPERSONATE is what SetThreadToken needs
    // to put the token back later.
    if (Platform::OpenThreadToken(Platform::GetCurrentThread(), Platform::TOKEN_IMPERSONATE | Platform::TOKEN_QUERY, 1,
                                  &previous)) {
        m_impl->previousToken.Attach(previous);
        // Clears the earlier impersonation, so that the new one starts from the process identity.
        if (!Platform::SetThreadToken(nullptr, nullptr)) KV_THROW_LAST_ERROR();
    } else if (Platform::GetLastError() != static_cast<std::uint32_t>(Platform::ERROR_NO_TOKEN)) {
        KV_THROW_LAST_ERROR();
    }

    if (!Platform::ImpersonateLoggedOnUser(m_impl->logonToken.Get())) {
        const DWORD error = Platform::GetLastError();
        // The destructor will not run for this throw, so the earlier token has to be put back
        // here. The error is saved first, because Restore makes system calls of its own.
        m_impl->Restore();
        KV_THROW(CWin32Exception, error, nullptr);
    }
}

CImpersonationContext::~CImpersonationContext() { m_impl->Restore(); }

void CWindowsAccount::SplitAccountName(const std::wstring& accountName, std::wstring& domain, std::wstring& user) {
    // The outputs are cleared before the name is read, so neither may be the same string as
    // accountName. The at sign wins over the backslash: "a\b@c" gives user "a\b" and domain "c".
    domain.clear();
    user.clear();
    const std::size_t at = accountName.find(L'@');
    if (at != std::wstring::npos) {
        user = accountName.substr(0, at);
        domain = accountName.substr(at + 1);
        return;
    }
    const std::size_t slash = accountName.find(L'\\');
    if (slash != std::wstring::npos) {
        domain = accountName.substr(0, slash);
        user = accountName.substr(slash + 1);
        return;
    }
    user = accountName;
}

std::wstring CWindowsAccount::NormalizeLocalAccount(const std::wstring& accountName) {
    if (accountName.empty()) return accountName;
    std::wstring domain;
    std::wstring user;
    SplitAccountName(accountName, domain, user);
    // Only a domain of exactly "." goes on to the lookups, so an unqualified "user" comes back as
    // it is.
    if (domain != L".") return accountName;

    std::vector<std::uint8_t> sid(68);
    DWORD sidSize = static_cast<DWORD>(sid.size());
    std::vector<wchar_t> sidDomain(256);
    DWORD sidDomainSize = static_cast<DWORD>(sidDomain.size());
    Platform::SID_NAME_USE use{};
    // The name is resolved to its SID and the SID back to a name, which yields the domain and
    // spelling the system itself uses. The null first argument starts the lookup on the local
    // machine.
    bool found = Platform::LookupAccountNameW(nullptr, user.c_str(), sid.data(), &sidSize, sidDomain.data(),
                                              &sidDomainSize, &use) != 0;
    // A call that finds a buffer too short writes the needed sizes into its size arguments, so one
    // retry with those sizes is enough. The SID lookup below works the same way.
    if (!found && Platform::GetLastError() == static_cast<std::uint32_t>(Platform::ERROR_INSUFFICIENT_BUFFER)) {
        sid.resize(sidSize);
        sidDomain.resize(sidDomainSize);
        found = Platform::LookupAccountNameW(nullptr, user.c_str(), sid.data(), &sidSize, sidDomain.data(),
                                             &sidDomainSize, &use) != 0;
    }
    if (found) {
        std::vector<wchar_t> name(256);
        DWORD nameSize = static_cast<DWORD>(name.size());
        std::vector<wchar_t> nameDomain(256);
        DWORD nameDomainSize = static_cast<DWORD>(nameDomain.size());
        found = Platform::LookupAccountSidW(nullptr, sid.data(), name.data(), &nameSize, nameDomain.data(),
                                            &nameDomainSize, &use) != 0;
        if (!found && Platform::GetLastError() == static_cast<std::uint32_t>(Platform::ERROR_INSUFFICIENT_BUFFER)) {
            name.resize(nameSize);
            nameDomain.resize(nameDomainSize);
            found = Platform::LookupAccountSidW(nullptr, sid.data(), name.data(), &nameSize, nameDomain.data(),
                                                &nameDomainSize, &use) != 0;
        }
        if (found) return KVCore::CString::Format(L"%s\\%s", nameDomain.data(), name.data());
    }
    const DWORD error = Platform::GetLastError();
    KV_TRACE_NOTHROW(KVCore::Diagnostics::TraceSources::Core(), KVCore::Diagnostics::TraceEventKind::Warning,
                     L"Unable to load account: %lu.", error);
    return accountName;
}

}  // namespace KVWin32
