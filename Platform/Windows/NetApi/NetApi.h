#pragma once
// The network management calls the orchestrator uses, with the shape of the Windows calls:
// a machine's time of day and its shares.
//
// How this machine stands in for Windows:
// - A server name (with or without leading backslashes) names the machine <root>/unc/<host>;
//   none, or this machine's own name, names this machine. A host without a folder fails with
//   ERROR_BAD_NETPATH.
// - NetRemoteTOD answers with the platform clock's time; its fields are UTC, as on Windows,
//   and tod_timezone is the machine's offset in minutes west of UTC at that instant. A machine's
//   zone is the zone name (as TZ takes it, "Asia/Kolkata", "UTC-5:30") in the file
//   <machine>/machine/timezone, else this process's TZ.
// - Shares: a machine's drive X is the folder <machine>/X$ (this machine's: <root>/drive_x),
//   its administrative share "X$" with the path "X:\". Shares added with NetShareAdd are kept
//   in the table <machine>/machine/shares.txt and reach the folder they name (a link below the
//   machine's folder); NetShareDel removes both. Only levels 2 and 502 are supported (ERROR_INVALID_LEVEL, 124,
//   otherwise).
// - Buffers are freed with NetApiBufferFree.
#include <cstdint>

#include "Platform/Windows/System/WinError.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using NET_API_STATUS = DWORD;
inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr NET_API_STATUS NERR_UnknownDevDir = 2116;
inline constexpr NET_API_STATUS NERR_DuplicateShare = 2118;
inline constexpr NET_API_STATUS NERR_NetNameNotFound = 2310;
inline constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;
inline constexpr DWORD STYPE_DISKTREE = 0;
inline constexpr DWORD STYPE_SPECIAL = 0x80000000;

struct TIME_OF_DAY_INFO {
    DWORD tod_elapsedt;  // seconds since 1970-01-01 00:00 UTC
    DWORD tod_msecs;
    DWORD tod_hours;
    DWORD tod_mins;
    DWORD tod_secs;
    DWORD tod_hunds;
    LONG tod_timezone;  // minutes west of UTC
    DWORD tod_tinterval;
    DWORD tod_day;
    DWORD tod_month;
    DWORD tod_year;
    DWORD tod_weekday;
};

struct SHARE_INFO_2 {
    wchar_t* shi2_netname;
    DWORD shi2_type;
    wchar_t* shi2_remark;
    DWORD shi2_permissions;
    DWORD shi2_max_uses;
    DWORD shi2_current_uses;
    wchar_t* shi2_path;
    wchar_t* shi2_passwd;
};

struct SHARE_INFO_502 {
    wchar_t* shi502_netname;
    DWORD shi502_type;
    wchar_t* shi502_remark;
    DWORD shi502_permissions;
    DWORD shi502_max_uses;
    DWORD shi502_current_uses;
    wchar_t* shi502_path;
    wchar_t* shi502_passwd;
    DWORD shi502_reserved;
    void* shi502_security_descriptor;
};

NET_API_STATUS NetRemoteTOD(const wchar_t* UncServerName, BYTE** BufferPtr);
NET_API_STATUS NetApiBufferFree(void* Buffer);

// Every share at once; `resume_handle` may be null.
NET_API_STATUS NetShareEnum(const wchar_t* servername, DWORD level, BYTE** bufptr, DWORD prefmaxlen, DWORD* entriesread,
                            DWORD* totalentries, DWORD* resume_handle);
// The path must name an existing folder of that machine (NERR_UnknownDevDir); a name in use
// gives NERR_DuplicateShare.
NET_API_STATUS NetShareAdd(const wchar_t* servername, DWORD level, const BYTE* buf, DWORD* parm_err);
NET_API_STATUS NetShareDel(const wchar_t* servername, const wchar_t* netname, DWORD reserved);

}  // namespace Platform
