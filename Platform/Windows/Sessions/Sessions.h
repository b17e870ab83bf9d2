#pragma once
// User sessions, with the shape of the Windows terminal-services calls.
//
// How this machine stands in for Windows (see SessionTable.h for where sessions come from):
// - WTSEnumerateSessionsW lists session 0 ("Services", disconnected) and every user session
//   ("Console" for the first, "RDP-Tcp#<id>" for the others), all active.
// - WTSQuerySessionInformationW answers WTSUserName (the session's user name, else the account
//   name of its user id, else empty) and WTSSessionId.
// - ProcessIdToSessionId gives what the launcher or logind recorded, never the process's claim.
// - WTSQueryUserToken needs the service's privilege (here: root; else ERROR_PRIVILEGE_NOT_HELD)
//   and gives ERROR_NO_TOKEN for a session without a user. CreateProcessAsUserW starts a
//   program as the token's user (its groups, home, name and the session's display in the
//   environment), never through a shell, and records the new process in the token's session
//   before it runs.
#include <cstdint>

#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;

enum WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit,
};

enum WTS_INFO_CLASS {
    WTSInitialProgram = 0,
    WTSApplicationName = 1,
    WTSWorkingDirectory = 2,
    WTSOEMId = 3,
    WTSSessionId = 4,
    WTSUserName = 5,
    WTSWinStationName = 6,
    WTSDomainName = 7,
    WTSConnectState = 8,
};

struct WTS_SESSION_INFOW {
    DWORD SessionId;
    wchar_t* pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
};

// hServer must be WTS_CURRENT_SERVER_HANDLE, Version 1. Free the list with WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version, WTS_SESSION_INFOW** ppSessionInfo,
                           DWORD* pCount);
// Texts come back as zero-terminated wide texts, numbers as a DWORD; *pBytesReturned counts
// the bytes with the terminator. An unknown session gives ERROR_FILE_NOT_FOUND, another class
// ERROR_NOT_SUPPORTED.
BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass, wchar_t** ppBuffer,
                                 DWORD* pBytesReturned);
void WTSFreeMemory(void* pMemory);

// A process that does not exist gives ERROR_INVALID_PARAMETER.
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

BOOL WTSQueryUserToken(DWORD SessionId, HANDLE* phToken);

// The environment a program started as the token's user gets (this process's own, with the
// user's home, name and the session's display), as a CREATE_UNICODE_ENVIRONMENT block that
// the caller may extend and gives back through DestroyEnvironmentBlock. `bInherit` false: the
// machine's variables (its PLATFORM_ROOT, PATH, locale, time zone) and the user's alone.
BOOL CreateEnvironmentBlock(void** lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL DestroyEnvironmentBlock(void* lpEnvironment);

BOOL CreateProcessAsUserW(HANDLE hToken, const wchar_t* lpApplicationName, wchar_t* lpCommandLine,
                          const SECURITY_ATTRIBUTES* lpProcessAttributes, const SECURITY_ATTRIBUTES* lpThreadAttributes,
                          BOOL bInheritHandles, DWORD dwCreationFlags, void* lpEnvironment,
                          const wchar_t* lpCurrentDirectory, const STARTUPINFOW* lpStartupInfo,
                          PROCESS_INFORMATION* lpProcessInformation);

}  // namespace Platform
