#pragma once
// Loaded modules, with the shape of the Windows calls, over dlopen.
//
// - LoadLibraryW takes a Windows path (mapped onto the platform root, found ignoring case) or
//   a POSIX path; a bare name is looked for beside the executable, in the current directory,
//   and then by the system's own library search. A missing file gives ERROR_MOD_NOT_FOUND, a
//   file that is not a library of this platform ERROR_BAD_EXE_FORMAT, in words that say what it
//   is: no library image, one built for another processor (its ELF machine), a program, or one
//   cut short (its headers or a loadable segment reach past its end, which the loader would map
//   and die of). Descriptors running out anywhere on the way give ERROR_TOO_MANY_OPEN_FILES.
// - A library file that a handle of this process holds open for execution (CreateFileW with
//   execute access, as a caller that checks a library before loading it opens it) is loaded
//   from the sealed copy the handle reads (LoadedFiles.h): what runs is what was checked
//   through the handle, whatever has been renamed over its path or written into its file since,
//   as the open handle guarantees on Windows, on every file system. The libraries its RUNPATH
//   (or RPATH) finds beside it through $ORIGIN were sealed with it, at its check, and are loaded
//   from those copies: the loader is given the library and them as links to their copies in a
//   private folder, at their files' paths, so that it finds each where $ORIGIN says, by its
//   file name whether or not it has a DT_SONAME. Each of those copies is judged as the library
//   is, and refused in the same words. A dependency the loader would take from outside them
//   (LD_LIBRARY_PATH, a folder of the search path without $ORIGIN, a library preloaded by its
//   name) is refused unless it is the system's own, as is a search path that climbs above "/" or
//   a dynamic segment past the bounds of what a library may name (FileApi.cpp, SealNeighbours).
//   The private folders lie in the root's ".loaded"; those that runs of the account which are
//   gone left are swept at the first load. The refusal words are read from the copy.
//   A library on a noexec mount is refused as the system loader refuses it. A library whose
//   held handles hold two different files is refused with ERROR_FILE_INVALID, and any call that
//   fails on the way fails the load with its own error: a held library is never loaded by its
//   path. A library loaded from a copy keeps one descriptor of it, however many loads and frees
//   it sees; a later load of the same bytes from the same path is handed the library the loader
//   still holds. Without such a handle the library is loaded by its path. A dependency that
//   cannot be found gives ERROR_MOD_NOT_FOUND, a symbol nothing defines ERROR_PROC_NOT_FOUND.
// - GetModuleHandleW(null) is the executable; a name finds a module already loaded by its file
//   name (ignoring case). The Windows system libraries every Windows process has loaded
//   ("kernel32.dll", "ntdll.dll", "advapi32.dll", "user32.dll") stand for the process's own
//   symbols, where an optional Windows function is simply not found.
// - A module's file name comes from GetModuleFileNameW of the file layer (FileApi.h), which
//   takes null for the executable; the executable's handle here is IsExecutableModule's.
#include <string>

#include "Platform/Windows/Files/LoadedFiles.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using HMODULE = void*;
using FARPROC = void*;

HMODULE LoadLibraryW(const wchar_t* lpLibFileName);
// Why the calling thread's last LoadLibraryW failed, in words (the call that failed and the
// system's reason, or the loader's own text); empty after a success. No Windows counterpart:
// the codes alone would leave a missing dependency or an exhausted descriptor table unsaid.
std::wstring GetLastLoadFailureText();
BOOL FreeLibrary(HMODULE hLibModule);
HMODULE GetModuleHandleW(const wchar_t* lpModuleName);
// Null with ERROR_PROC_NOT_FOUND when the module has no such export.
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);
// True for the handle GetModuleHandleW(null) gives (the executable's own).
bool IsExecutableModule(HMODULE hModule);

}  // namespace Platform
