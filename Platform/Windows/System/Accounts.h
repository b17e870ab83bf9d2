#pragma once
// Logons, thread impersonation and local account names, with the shape of the Windows calls.
//
// How this machine stands in for Windows:
// - Accounts are this machine's users (the password database); their domain is the machine's
//   NetBIOS name (the host name's first label in capitals, at most 15 characters). An account
//   name matches its user exactly, else ignoring case. Each account has a security identifier
//   of the form S-1-5-21-<three numbers of this machine>-<1000 + user id>.
// - LogonUserW knows the new-credentials logon (LOGON32_LOGON_NEW_CREDENTIALS): the thread
//   keeps its own identity and the credentials are for network access only, so, as on
//   Windows, they are not checked at logon. The token keeps the user and domain, and the
//   password in protected memory for the file shares that check it (Files/ShareAccess.h).
//   Other logon types would need the machine's password checks and fail with
//   ERROR_NOT_SUPPORTED.
// - Every thread has its own impersonation token (none at first); OpenThreadToken gives
//   ERROR_NO_TOKEN for a thread that impersonates nobody.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using PSID = void*;

enum SID_NAME_USE : int {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
};

inline constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr DWORD LOGON32_LOGON_NETWORK = 3;
inline constexpr DWORD LOGON32_LOGON_BATCH = 4;
inline constexpr DWORD LOGON32_LOGON_NEW_CREDENTIALS = 9;
inline constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;
inline constexpr DWORD LOGON32_PROVIDER_WINNT50 = 3;

inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;

BOOL LogonUserW(const wchar_t* lpszUsername, const wchar_t* lpszDomain, const wchar_t* lpszPassword,
                DWORD dwLogonType, DWORD dwLogonProvider, HANDLE* phToken);

// The pseudo handle of the calling thread; it needs no closing.
HANDLE GetCurrentThread();
// A new handle to the thread's impersonation token. Only the calling thread's.
BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, HANDLE* TokenHandle);
// Makes the calling thread (Thread null or the current thread's pseudo handle) impersonate
// Token, or stop impersonating for a null Token.
BOOL SetThreadToken(HANDLE* Thread, HANDLE Token);
BOOL ImpersonateLoggedOnUser(HANDLE hToken);
BOOL RevertToSelf();
// The user and domain the calling thread acts as on the network: the impersonated token's
// credentials, or nothing (false) when the thread impersonates nobody.
bool GetThreadNetworkIdentity(std::wstring& user, std::wstring& domain);
// Hands the password of the thread's network identity (UTF-8) to `check` for the call only;
// false when the thread impersonates nobody or `check` says false.
bool CheckThreadNetworkPassword(const std::function<bool(std::string_view)>& check);

// Account lookups; lpSystemName must be null or this machine. Buffers follow the Windows
// protocol: too small gives ERROR_INSUFFICIENT_BUFFER with the sizes needed (characters with
// the terminator for names). An unknown account gives ERROR_NONE_MAPPED.
BOOL LookupAccountNameW(const wchar_t* lpSystemName, const wchar_t* lpAccountName, PSID Sid, DWORD* cbSid,
                        wchar_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse);
BOOL LookupAccountSidW(const wchar_t* lpSystemName, PSID Sid, wchar_t* Name, DWORD* cchName,
                       wchar_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse);
DWORD GetLengthSid(PSID pSid);

}  // namespace Platform
