/*
 * Gives the framework Windows value types, error codes and flags under their usual names without
 * the Windows headers. Names the platform layer has are brought in by using declarations, so both
 * layers share one type or constant, and the rest are defined here with fixed widths. The few
 * functions are constexpr conversions: between FILETIME and a 64-bit count, and from a Win32 error
 * to an HRESULT.
 */
#pragma once
// The Windows value types, codes and flags the orchestrator's framework works with, declared
// by us with the widths Windows gives them, so that the framework's code reads as it does on
// Windows while running on this platform's own services. Types and codes that the platform
// layer declares are the same entities here.
#include <cstdint>

#include "Platform/Windows/System/WinError.h"
#include "Platform/Windows/System/WinTypes.h"

namespace KVWin32 {

using Platform::BYTE;
using Platform::DWORD;
using Platform::FILETIME;
using Platform::LONG;
using Platform::WORD;
using HRESULT = std::int32_t;
using LCID = std::uint32_t;
using LANGID = std::uint16_t;

// Eight 16-bit fields in the Windows order, which the size check below holds to 16 bytes. A
// default object is all zero, and with month and day 0 it is not a valid date.
struct SYSTEMTIME {
    WORD wYear = 0;
    WORD wMonth = 0;
    WORD wDayOfWeek = 0;
    WORD wDay = 0;
    WORD wHour = 0;
    WORD wMinute = 0;
    WORD wSecond = 0;
    WORD wMilliseconds = 0;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes without padding. The first three are integers in
// the machine's byte order, so on a little-endian machine their bytes in memory run opposite to
// the written form.
struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
};
static_assert(sizeof(GUID) == 16);

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 2 give 0x100000002.
inline constexpr std::uint64_t ToUInt64(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
// The inverse of ToUInt64. The initialiser relies on FILETIME declaring its low half first.
inline constexpr FILETIME ToFileTime(std::uint64_t value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// HRESULTs.
inline constexpr HRESULT S_OK = 0;
// The failure codes have the top bit set, so as a signed HRESULT each is negative and a test for
// less than zero finds them.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// This and the next two equal HRESULT_FROM_WIN32 of the Win32 errors 5, 14 and 87, so a converted
// error compares equal to them.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Zero stays S_OK, and a value with the top bit set is taken as an HRESULT already and returned
// unchanged, so converting twice does no harm. Otherwise the low 16 bits go under 0x8007:
// ERROR_NOT_READY, 21, becomes 0x80070015.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
    return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                            : static_cast<HRESULT>((error & 0x0000FFFFu) | 0x80070000u);
}

// Win32 error codes the framework itself raises or tells apart.
using Platform::ERROR_ACCESS_DENIED;
using Platform::ERROR_FILE_NOT_FOUND;
using Platform::ERROR_INSUFFICIENT_BUFFER;
using Platform::ERROR_INVALID_DATA;
using Platform::ERROR_INVALID_HANDLE;
using Platform::ERROR_INVALID_PARAMETER;
using Platform::ERROR_MORE_DATA;
using Platform::ERROR_NOT_ENOUGH_MEMORY;
using Platform::ERROR_PATH_NOT_FOUND;
using Platform::ERROR_SUCCESS;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD RPC_S_UUID_NO_ADDRESS = 1739;
inline constexpr DWORD RPC_S_UUID_LOCAL_ONLY = 1824;

// Code pages.
inline constexpr unsigned CP_ACP = 0;
// Like CP_ACP, a selector for a configured code page and not the number of one, unlike the values
// below.
inline constexpr unsigned CP_OEMCP = 1;
inline constexpr unsigned CP_WINDOWS_1252 = 1252;
inline constexpr unsigned CP_LATIN1 = 28591;
inline constexpr unsigned CP_US_ASCII = 20127;
inline constexpr unsigned CP_UTF7 = 65000;
inline constexpr unsigned CP_UTF8 = 65001;

// Locale identifiers.
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
// The low ten bits hold the language and the bits above them the sublanguage: 0x09 with 1 << 10
// makes 0x0409.
inline constexpr LCID LOCALE_EN_US = 0x0409;

// Date and time format flags.
inline constexpr DWORD DATE_SHORTDATE = 0x00000001;
inline constexpr DWORD DATE_LONGDATE = 0x00000002;
// Has the same value as DATE_LONGDATE, so date flags and time flags must not be mixed in one
// argument.
inline constexpr DWORD TIME_NOSECONDS = 0x00000002;

// Computer name formats.
enum COMPUTER_NAME_FORMAT : int {
    ComputerNameNetBIOS = 0,
    ComputerNameDnsHostname = 1,
    ComputerNameDnsDomain = 2,
    ComputerNameDnsFullyQualified = 3,
    // The physical names repeat the four kinds above in the same order, each 4 higher.
    ComputerNamePhysicalNetBIOS = 4,
    ComputerNamePhysicalDnsHostname = 5,
    ComputerNamePhysicalDnsDomain = 6,
    ComputerNamePhysicalDnsFullyQualified = 7,
};

// Processor architectures.
inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

// Operating-system product types and platform.
inline constexpr std::uint8_t VER_NT_WORKSTATION = 1;
// The product types run from 1 to 3 without a gap, and the settings reader's range check on
// numeric product types depends on that.
inline constexpr std::uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr std::uint8_t VER_NT_SERVER = 3;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

}  // namespace KVWin32
