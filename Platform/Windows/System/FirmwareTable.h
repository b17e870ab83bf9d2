#pragma once
// The firmware tables of the machine, with the shape of GetSystemFirmwareTable. Only the
// SMBIOS provider exists here.
//
// The SMBIOS table comes, in the layout Windows gives it (an 8-byte header, then the table):
// - from the fixture file <root>/firmware/smbios.bin, which holds that same layout, when the
//   machine has one (tests and demonstrations describe their machine's hardware there);
// - else from the kernel's copy of the firmware table (/sys/firmware/dmi/tables:
//   smbios_entry_point for the version, DMI for the structures), when it can be read;
// - else the call fails with ERROR_NOT_FOUND.
#include <cstddef>
#include <filesystem>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// Provider signatures read as big-endian four-character numbers: 'RSMB' is the SMBIOS table.
inline constexpr DWORD kFirmwareProviderRsmb = 0x52534D42;

// The header of the SMBIOS table as Windows returns it; the structure table follows it.
// `used20CallingMethod` is 0 here (the table was found through an entry point, not the old
// BIOS calling method); `dmiRevision` is the entry point's document revision (SMBIOS 3) or its
// BCD revision (SMBIOS 2).
#pragma pack(push, 1)
struct RawSmbiosHeader {
    BYTE used20CallingMethod;
    BYTE majorVersion;
    BYTE minorVersion;
    BYTE dmiRevision;
    DWORD length;  // bytes of structure table after the header
};
#pragma pack(pop)
static_assert(sizeof(RawSmbiosHeader) == 8);
static_assert(offsetof(RawSmbiosHeader, length) == 4);

// Copies the table of `provider` into `buffer` and returns its size in bytes. When `buffer` is
// null or `bufferSize` too small, returns the size needed and copies nothing. On failure
// returns 0 with the last error set: ERROR_INVALID_PARAMETER for another provider,
// ERROR_NOT_FOUND when the machine has no table, ERROR_INVALID_DATA for an unreadable one.
UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD bufferSize);

// Where a machine's SMBIOS fixture lives: <root>/firmware/smbios.bin.
std::filesystem::path SmbiosFixturePath();

// Tests: read the kernel's tables from `folder` instead of /sys/firmware/dmi/tables (an empty
// path restores it), so that a test never sees the real machine's firmware.
void SetSmbiosKernelTablesFolder(std::filesystem::path folder);

}  // namespace Platform
