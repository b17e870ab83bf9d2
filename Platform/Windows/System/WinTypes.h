#pragma once
// The Windows integer and record types that the platform calls take and return, with the
// widths Windows gives them. Our own declarations; shared by every platform facility.
#include <cstdint>

namespace Platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using LSTATUS = LONG;
using ULONGLONG = std::uint64_t;

// A time stamp in 100-ns ticks since 1601-01-01 UTC, split into two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

// --- File and handle types ---

using BOOL = int;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using HANDLE = void*;

// The standard access right to delete an object, shared by files and registry keys.
inline constexpr DWORD DELETE = 0x00010000;

// The value of a failed CreateFileW or FindFirstFileW; every other call refuses it.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// A signed 64-bit value that can also be read as its two halves.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// Security attributes are accepted and passed on; this machine keeps no Windows ACLs.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// Only the offset fields are used: every file handle works synchronously, and the offset
// tells ReadFile, WriteFile and LockFileEx where to start.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        void* Pointer;
    };
    HANDLE hEvent;
};

}  // namespace Platform
