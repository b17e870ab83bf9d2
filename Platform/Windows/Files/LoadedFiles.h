#pragma once
// What the process layer's module loading (Modules.h) asks of the file layer (no Windows
// counterpart).
//
// On Windows an open handle that does not share deletion pins its file: whoever opens a library
// and then loads it by its path loads what was opened. Here the sharing records bind only this
// layer's callers, so the loader maps such a file through the open descriptor instead.
#include <filesystem>
#include <string>

namespace Platform {

// A close-on-exec duplicate of the descriptor of the most recently opened handle of this
// process that is still open for execution (GENERIC_EXECUTE or FILE_EXECUTE, no write access)
// on the file at `host`; -1 when there is none; kReplacedWhileHeld when two such handles on that
// path hold different files (the path was renamed over while the process held it).
inline constexpr int kReplacedWhileHeld = -2;
int DuplicateExecutionDescriptor(const std::filesystem::path& host);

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
