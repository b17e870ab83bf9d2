#pragma once
// The cabinet iterator of the setup library, with the shape of the Windows call.
//
// How this machine stands in for Windows:
// - Cabinets are read with libmspack: stored, MSZIP, Quantum and LZX folders, data checksums
//   checked. The cabinet and every target are Windows paths on the platform root (or POSIX
//   paths), found ignoring case; a target's missing folders are made.
// - Notifications come as on Windows, one file after the other in cabinet order:
//   SPFILENOTIFY_FILEINCABINET (Param1: FILE_IN_CABINET_INFO_W, Param2: the cabinet's path),
//   answered with FILEOP_DOIT after filling FullTargetName, FILEOP_SKIP, or FILEOP_ABORT
//   (the iteration ends, failing with the callback's last error);
//   SPFILENOTIFY_FILEEXTRACTED (Param1: FILEPATHS_W, its Win32Error the extraction's result;
//   a file that failed is removed first), answered with NO_ERROR to go on or an error that ends
//   the iteration; SPFILENOTIFY_NEEDNEWCABINET (Param1: CABINET_INFO_W, Param2: a MAX_PATH
//   buffer for the next cabinet's folder) after the files of a cabinet whose header says that it
//   continues in another file. Cabinet sets are not read here: an answer of NO_ERROR to it ends
//   the iteration with ERROR_NOT_SUPPORTED, any other answer with that answer.
// - Failures: a cabinet that is missing gives ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for a
//   missing folder), one that is no cabinet or is damaged ERROR_INVALID_DATA; a file whose data
//   is damaged reports ERROR_INVALID_DATA in FILEPATHS_W::Win32Error, one that cannot be
//   written ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND or ERROR_DISK_FULL.
// - Names in the cabinet are handed over as they are stored ("sub\file.txt"): what a name may
//   say about its target is the callback's to check.
#include <cstdint>

#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr UINT SPFILENOTIFY_FILEINCABINET = 0x00000011;
inline constexpr UINT SPFILENOTIFY_NEEDNEWCABINET = 0x00000012;
inline constexpr UINT SPFILENOTIFY_FILEEXTRACTED = 0x00000013;

inline constexpr UINT FILEOP_ABORT = 0;
inline constexpr UINT FILEOP_DOIT = 1;
inline constexpr UINT FILEOP_SKIP = 2;
inline constexpr UINT NO_ERROR = 0;

struct FILE_IN_CABINET_INFO_W {
    const wchar_t* NameInCabinet;
    DWORD FileSize;
    DWORD Win32Error;
    WORD DosDate;
    WORD DosTime;
    WORD DosAttribs;
    wchar_t FullTargetName[MAX_PATH];
};

struct FILEPATHS_W {
    const wchar_t* Target;
    const wchar_t* Source;
    UINT Win32Error;
    DWORD Flags;
};

struct CABINET_INFO_W {
    const wchar_t* CabinetPath;
    const wchar_t* CabinetFile;
    const wchar_t* DiskName;
    std::uint16_t SetId;
    std::uint16_t CabinetNumber;
};

using PSP_FILE_CALLBACK_W = UINT (*)(void* Context, UINT Notification, std::uintptr_t Param1, std::uintptr_t Param2);

// Iterates the cabinet, extracting what the callback asks for. TRUE when the cabinet was
// iterated to its end; FALSE with the last error otherwise. `Reserved` must be 0.
BOOL SetupIterateCabinetW(const wchar_t* CabinetFile, DWORD Reserved, PSP_FILE_CALLBACK_W MsgHandler, void* Context);

}  // namespace Platform
