#pragma once
// Process-memory protection with the shape of the Windows data-protection calls
// CryptProtectMemory and CryptUnprotectMemory.
//
// How this machine does it: the buffer is encrypted in place with AES-256-CBC under a key made
// of random bytes once per process. The key lives in a page of its own that is locked in
// memory (never swapped out), left out of core dumps and wiped at exit; it never leaves the
// process, so a protected buffer can be unprotected only by the process that protected it,
// which is what CRYPTPROTECTMEMORY_SAME_PROCESS promises. The other two scopes (cross-process,
// same logon) would need a key shared between processes and are refused.
//
// As on Windows: the size must be a multiple of CRYPTPROTECTMEMORY_BLOCK_SIZE, the same bytes
// protect to the same bytes within one process, and failures return FALSE with the reason in
// the last error (ERROR_INVALID_PARAMETER for a bad size or buffer, ERROR_NOT_SUPPORTED for
// another scope).
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr DWORD CRYPTPROTECTMEMORY_BLOCK_SIZE = 16;
inline constexpr DWORD CRYPTPROTECTMEMORY_SAME_PROCESS = 0x00;
inline constexpr DWORD CRYPTPROTECTMEMORY_CROSS_PROCESS = 0x01;
inline constexpr DWORD CRYPTPROTECTMEMORY_SAME_LOGON = 0x02;

BOOL CryptProtectMemory(void* pDataIn, DWORD cbDataIn, DWORD dwFlags);
BOOL CryptUnprotectMemory(void* pDataIn, DWORD cbDataIn, DWORD dwFlags);

}  // namespace Platform
