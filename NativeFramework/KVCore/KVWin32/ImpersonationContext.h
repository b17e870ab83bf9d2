#pragma once
// The calling thread acts as another account for the life of the object.
#include <memory>
#include <string>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/ProtectedMemory.h"
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVWin32 {

class CImpersonationContext {
public:
    // Logs the account on (user name as "user", "domain\user" or "user@domain") with the
    // logon type (9: new credentials, the system's only use) and impersonates it on the calling
    // thread; an impersonation the thread had is put aside and comes back at the end. An empty
    // user name throws CArgumentException ("userName"); a failed logon or impersonation
    // CWin32Exception, with the thread unchanged.
    CImpersonationContext(const std::wstring& userName, const KVCore::Security::Cryptography::CProtectedString& password,
                          DWORD logonType);
    // Puts the thread back as it was. This cannot fail towards the caller: a thread that cannot
    // be put back would run as the wrong account, so the process ends (after a Critical trace).
    // Must run on the thread that made the object.
    ~CImpersonationContext();
    CImpersonationContext(const CImpersonationContext&) = delete;
    CImpersonationContext& operator=(const CImpersonationContext&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class CWindowsAccount {
public:
    // "user@domain" splits at the first at sign, else "domain\user" at the first backslash,
    // else the whole name is the user; both outputs start empty.
    static void SplitAccountName(const std::wstring& accountName, std::wstring& domain, std::wstring& user);
    // ".\user" (or "user@.") becomes the local account's real domain and name; any other name
    // comes back unchanged, as does one whose account cannot be found (Warning on "KVN.Core").
    static std::wstring NormalizeLocalAccount(const std::wstring& accountName);
};

}  // namespace KVWin32
