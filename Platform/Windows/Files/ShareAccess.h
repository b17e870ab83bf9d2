#pragma once
// Access rules of this machine's file shares (`\\host\share` is <root>/unc/host/share).
//
// A share may carry a rule in the file "<share>.access" beside its folder: the one account
// it accepts and a salted SHA-256 digest of that account's password. Every open of a file
// below such a share checks the calling thread's network identity (the new-credentials logon
// it impersonates, System/Accounts.h): none, or a wrong password, gives ERROR_LOGON_FAILURE
// (1326); another account gives ERROR_ACCESS_DENIED. A share without a rule is open to all.
#include <string>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// Writes the rule of `\\host\share` with a fresh salt (the administrator's side); the share
// folder is created when missing. The account is compared without case, as "user" or
// "domain\user".
void SetShareAccessRule(const std::wstring& host, const std::wstring& share, const std::wstring& account,
                        const std::wstring& password);

// 0 when the calling thread may open files of `\\host\share`, else the error above.
DWORD CheckShareAccess(const std::wstring& host, const std::wstring& share);

}  // namespace Platform
