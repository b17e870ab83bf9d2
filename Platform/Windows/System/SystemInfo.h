#pragma once
// Facts about this machine with the shape of the Windows calls: the processor architecture of
// the running system, the name of a language, and the memory figures.
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    ULONG_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

// From uname's machine: x86_64 is AMD64, i386-i686 INTEL, aarch64 ARM64, arm* ARM, ia64 IA64;
// anything else UNKNOWN. Processors: those online.
void GetNativeSystemInfo(SYSTEM_INFO* info);

using LCID = DWORD;
using LCTYPE = DWORD;
inline constexpr LCTYPE LOCALE_SLANGUAGE = 0x00000002;

// LOCALE_SLANGUAGE only: the language's English display name, "English (United States)" for
// 1033, through ICU's table of Windows locale ids. Returns the characters written with the
// terminating zero (the size needed when `cchData` is 0); 0 with ERROR_INVALID_PARAMETER for
// an unknown id or type, ERROR_INSUFFICIENT_BUFFER for a short buffer.
int GetLocaleInfoW(LCID locale, LCTYPE type, wchar_t* data, int cchData);

struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
};

// From sysinfo: physical memory, and as the page file physical memory plus swap. `dwLength`
// must be the record's size (else ERROR_INVALID_PARAMETER).
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

}  // namespace Platform
