#pragma once
// What the process layer's module loading (Modules.h) asks of the file layer (no Windows
// counterpart).
//
// On Windows an open handle that shares neither writing nor deletion pins its file: whoever
// opens a library and then loads it by its path loads the bytes that were opened. Here the
// sharing records bind only this layer's callers, so a handle held for execution reads, and the
// loader maps, a sealed copy of the file made at the first read through any handle that holds it
// (FileApi.cpp, ExecutionHandles).
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// "The volume for a file has been externally altered so that the opened file is no longer
// valid": a library held open for execution that cannot be mapped as the file the handle holds.
inline constexpr LONG ERROR_FILE_INVALID = 1006;

// A library that a held library finds beside it, sealed when the held one was.
struct HeldNeighbour {
    std::filesystem::path host;  // where the system loader would find it, without "." or ".."
    int descriptor = -1;         // close-on-exec, of its sealed copy; the caller's to close
    bool noExec = false;         // it lay on a mount that forbids running it
};

// The sealed copy of a file held for execution, as the loader takes it.
struct HeldImage {
    // A close-on-exec descriptor of the copy, the caller's to close; -1 when no handle holds the
    // file or on failure.
    int descriptor = -1;
    // The file lay on a mount that forbids running it (noexec).
    bool noExec = false;
    // With `withNeighbours`: the libraries that the copy's RUNPATH (or RPATH) finds beside it
    // through $ORIGIN, and theirs in turn, each the copy made when the file's own was (at the
    // first read through a handle that holds it). Their descriptors are the caller's to close.
    // A dependency the loader would take from elsewhere, unless the system's own (a folder
    // outside the set, a subfolder it searches first such as glibc-hwcaps, a search entry with a
    // substitution other than a leading $ORIGIN), one that is not a regular file, a dynamic
    // segment past the bounds of ElfImage.h, or a set past the size it may have together fails
    // the load (`error`, ERROR_BAD_EXE_FORMAT). Two names of one file share one copy.
    std::vector<HeldNeighbour> neighbours;
    // 0, or the Windows error of the call that failed (ERROR_FILE_INVALID when two handles held
    // on the path hold different files: it was renamed over while the process held it).
    DWORD error = 0;
    // The failed call and the system's reason, in words.
    std::string failure;
};

// The copy of the file at `host` that the most recently opened handle of this process still
// open for execution (GENERIC_EXECUTE or FILE_EXECUTE, no write access) holds, made now when none
// of the handles on that file has read it yet. Only a regular file is copied, at most the size
// it had when its copy began (ERROR_BAD_EXE_FORMAT for a device or a folder). With
// `withNeighbours`, the copies of its neighbours too, and the error of one that could not be
// copied.
HeldImage DuplicateExecutionImage(const std::filesystem::path& host, bool withNeighbours = false);

// The loader knows a library mapped through a descriptor only by the descriptor's name: each
// such load records the path it stands for, which GetModuleFileNameW answers, and each free
// takes one record away again.
void RecordModuleFileName(void* module, const std::filesystem::path& host);
void ForgetModuleFileName(void* module);
// The recorded path of `module`; empty when it has none.
std::filesystem::path RecordedModuleFileName(void* module);
// The loaded module recorded under a path whose file name is `fileName` (without case); null
// when none is.
void* FindRecordedModule(const std::wstring& fileName);

}  // namespace Platform
