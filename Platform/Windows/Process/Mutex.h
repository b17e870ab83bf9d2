#pragma once
// Named mutexes shared by the processes of one machine (one platform root), with the shape of
// the Windows calls. Each name is a pair of lock files under <root>/machine/mutexes (0600 in a
// 0700 folder): one every opener holds shared, so a later opener sees that the mutex already
// exists, and one the owner holds exclusively, with an owner record (process id and start
// time) that is cleared on release. A record left by a process that no longer runs makes the
// next wait return WAIT_ABANDONED. Ownership is per thread and re-entrant, as on Windows.
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr LONG ERROR_NOT_OWNER = 288;

// Named mutexes only: a null or empty name gives ERROR_NOT_SUPPORTED. The last error is
// ERROR_ALREADY_EXISTS when this or another process already had the name open; initial
// ownership is then not granted. Security attributes are accepted and not kept.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* lpMutexAttributes, BOOL bInitialOwner, const wchar_t* lpName);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE hMutex);

}  // namespace Platform
