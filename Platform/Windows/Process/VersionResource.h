#pragma once
// File version resources, with the shape of the Windows calls.
//
// A Windows program (a PE file) is read for its RT_VERSION resource, returned as the
// VS_VERSIONINFO block Windows returns. An ELF file of this platform is read for the version
// note of VersionNote.h, returned as an equivalent block whose fixed file information holds
// that version as the file and product version. A PE file without resource section gives
// ERROR_RESOURCE_DATA_NOT_FOUND, one without version resource (and an ELF file without the
// note) ERROR_RESOURCE_TYPE_NOT_FOUND; a file that is neither kind gives
// ERROR_RESOURCE_DATA_NOT_FOUND too, and so does a version resource too short for its own header
// or shorter than that header says. A missing file gives ERROR_FILE_NOT_FOUND.
#include <cstdint>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// The size of the file's version block, or 0 with the reason in the last error. lpdwHandle
// (ignored, may be null) is set to 0.
DWORD GetFileVersionInfoSizeW(const wchar_t* lptstrFilename, DWORD* lpdwHandle);
BOOL GetFileVersionInfoW(const wchar_t* lptstrFilename, DWORD dwHandle, DWORD dwLen, void* lpData);
// Only the root block "\" (the VS_FIXEDFILEINFO) can be queried. pBlock is a block that
// GetFileVersionInfoW filled: its header's length bounds every read.
BOOL VerQueryValueW(const void* pBlock, const wchar_t* lpSubBlock, void** lplpBuffer, UINT* puLen);

}  // namespace Platform
