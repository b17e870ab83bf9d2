/*
 * Answers Windows queries about the processor, language names and memory from Linux and ICU
 * sources. The three calls are independent and keep no state between them. GetLocaleInfoW and
 * GlobalMemoryStatusEx return 0 with the last error set on failure, while GetNativeSystemInfo
 * returns nothing and reports an unknown architecture when uname fails.
 */
#include "Platform/Windows/System/SystemInfo.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

WORD ArchitectureOf(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") return PROCESSOR_ARCHITECTURE_AMD64;
    // Matches "i386" to "i686" by skipping the digit in second place.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return PROCESSOR_ARCHITECTURE_INTEL;
    if (machine == "aarch64" || machine == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
    // Must follow the ARM64 test, because "arm64" also starts with "arm".
    if (machine.starts_with("arm")) return PROCESSOR_ARCHITECTURE_ARM;
    if (machine == "ia64") return PROCESSOR_ARCHITECTURE_IA64;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

}  // namespace

void GetNativeSystemInfo(SYSTEM_INFO* info) {
    // Clears the fields that are not filled in below; info must point to a real structure.
    std::memset(info, 0, sizeof(*info));
    utsname name{};
    info->wProcessorArchitecture = ::uname(&name) == 0 ? ArchitectureOf(name.machine) : PROCESSOR_ARCHITECTURE_UNKNOWN;
    info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
    info->dwAllocationGranularity = 64 * 1024;
    info->dwNumberOfProcessors = static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN));
}

// Handles one query, the English name of a language. The locale id becomes an ICU locale name,
// then a display name, then wide text: 0x0409 gives "English (United States)", 23 characters, so
// 24 is returned with the terminator.
int GetLocaleInfoW(LCID locale, LCTYPE type, wchar_t* data, int cchData) {
    char icuLocale[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    if (type != LOCALE_SLANGUAGE || cchData < 0 ||
        uloc_getLocaleForLCID(locale, icuLocale, sizeof(icuLocale), &status) <= 0 || U_FAILURE(status)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UChar display[256];
    status = U_ZERO_ERROR;
    const int32_t length = uloc_getDisplayName(icuLocale, "en", display, 256, &status);
    if (U_FAILURE(status) || length <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string utf16(reinterpret_cast<const char16_t*>(display), static_cast<std::size_t>(length));
    std::wstring text;
    // Language names are in the basic plane; a surrogate pair is kept as one character.
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // Joins a surrogate pair into one code point and steps past its second half: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
        text += static_cast<wchar_t>(c);
    }
    const int needed = static_cast<int>(text.size()) + 1;
    // A size of 0 asks only for the length, so data may be null here.
    if (cchData == 0) return needed;
    if (data == nullptr || cchData < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(data, text.c_str(), static_cast<std::size_t>(needed));
    return needed;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    // The caller must set dwLength before the call, as on Windows.
    if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct sysinfo facts{};
    if (::sysinfo(&facts) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    // The kernel counts memory in blocks of mem_unit bytes; the 64-bit type keeps the products
    // below from being cut to 32 bits.
    const ULONGLONG unit = facts.mem_unit;
    status->ullTotalPhys = facts.totalram * unit;
    // Windows counts the standby cache as available; the kernel's estimate of the same is
    // MemAvailable (sysinfo has only free and buffer memory).
    status->ullAvailPhys = (facts.freeram + facts.bufferram) * unit;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        unsigned long long kilobytes = 0;
        // Replaces the estimate above when the line is found, and that estimate stays if the file
        // cannot be read or lacks the line.
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kilobytes) == 1) status->ullAvailPhys = kilobytes * 1024;
    }
    status->ullTotalPageFile = (facts.totalram + facts.totalswap) * unit;
    status->ullAvailPageFile = (facts.freeram + facts.bufferram + facts.freeswap) * unit;
    // A 64-bit process's user address space: 128 TiB.
    status->ullTotalVirtual = 1ull << 47;
    status->ullAvailVirtual = status->ullTotalVirtual;
    status->ullAvailExtendedVirtual = 0;
    // With 16 GiB in total and 4 GiB available, this is 100 - 25 = 75. The division rounds the
    // available share down, so the load rounds up: a third available gives 67. The zero test
    // avoids dividing by zero.
    status->dwMemoryLoad = status->ullTotalPhys == 0
                               ? 0
                               : static_cast<DWORD>(100 - status->ullAvailPhys * 100 / status->ullTotalPhys);
    return 1;
}

}  // namespace Platform
