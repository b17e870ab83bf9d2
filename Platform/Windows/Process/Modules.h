#pragma once
// Loaded modules, with the shape of the Windows calls, over dlopen.
//
// - LoadLibraryW takes a Windows path (mapped onto the platform root, found ignoring case) or
//   a POSIX path; a bare name is looked for beside the executable, in the current directory,
//   and then by the system's own library search. A missing file gives ERROR_MOD_NOT_FOUND, a
//   file that is not a library of this platform ERROR_BAD_EXE_FORMAT.
// - A library file that a handle of this process holds open for execution (CreateFileW with
//   execute access, as a caller that checks a library before loading it opens it) is mapped
//   through that handle's descriptor: what is loaded is the file that was opened, even when
//   another file has been renamed over its path since, as the open handle guarantees on
//   Windows, on every file system. A library the loader already holds is taken only when it is
//   that same file; when no descriptor name free of other libraries is found the call fails
//   with ERROR_FILE_INVALID. Without such a handle the library is loaded by its path.
// - GetModuleHandleW(null) is the executable; a name finds a module already loaded by its file
//   name (ignoring case). The Windows system libraries every Windows process has loaded
//   ("kernel32.dll", "ntdll.dll", "advapi32.dll", "user32.dll") stand for the process's own
//   symbols, where an optional Windows function is simply not found.
// - A module's file name comes from GetModuleFileNameW of the file layer (FileApi.h), which
//   takes null for the executable; the executable's handle here is IsExecutableModule's.
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using HMODULE = void*;
using FARPROC = void*;

// "The volume for a file has been externally altered so that the opened file is no longer
// valid": a library held open for execution that cannot be mapped as the file the handle holds.
inline constexpr LONG ERROR_FILE_INVALID = 1006;

HMODULE LoadLibraryW(const wchar_t* lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
HMODULE GetModuleHandleW(const wchar_t* lpModuleName);
// Null with ERROR_PROC_NOT_FOUND when the module has no such export.
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);
// True for the handle GetModuleHandleW(null) gives (the executable's own).
bool IsExecutableModule(HMODULE hModule);

}  // namespace Platform
