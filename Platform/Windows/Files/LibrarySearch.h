#pragma once
// Where the system loader would take a library a held library needs from, as the sealing of its
// dependencies asks it (no Windows counterpart): the library search path the loader fixed at the
// start of this process, the libraries it holds already, and which files are the system's own.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The folders of LD_LIBRARY_PATH as the loader read it when this process started (the value in
// its starting environment; none in a secure start), in its order; an empty entry is the
// current folder.
const std::vector<std::string>& LibraryPathAtStart();

// The folders of the program's own RPATH, in its order, as the loader searches them for what a
// library without a RUNPATH needs, after the RPATHs of that library and of those that need it: a
// leading $ORIGIN (or ${ORIGIN}) component is the program's folder; any other "$" is left as
// written, for the caller to refuse. None when the program has no RPATH, or has a RUNPATH (the
// loader then ignores its RPATH, and its RUNPATH serves only its own needs).
const std::vector<std::string>& ProgramRpath();

// The subfolders the loader looks in before a folder of its search path itself, whatever it
// finds there (glibc-hwcaps, with a folder per level of this processor, and the legacy ones: tls,
// the platform's name, the names of processor features): their entry names under the folder.
const std::vector<std::string>& SubfoldersSearchedFirst();

// The file of the library this process holds already that the loader would hand for a needed
// `name` (one whose DT_SONAME or file name it is) instead of searching; nothing when it holds
// none. The program itself answers as an empty path. As the loader matches: by its DT_SONAME, or
// by its file name unless it was preloaded by a path (LD_PRELOAD, /etc/ld.so.preload), which is
// then the only name the loader knows it by.
std::optional<std::filesystem::path> LoadedLibraryNamed(const std::string& name);

// The library this process holds that the loader would hand for a needed `name` without
// looking for any file, as it matches names to what it holds: the name it was loaded by exactly,
// or its DT_SONAME; nothing when it holds none. The program itself answers as an empty path.
std::optional<std::filesystem::path> LoadedLibraryMatching(const std::string& name);

// Whether the file at `path` is the system's own: it lies, links resolved, in a folder the
// system loader searches by default (/lib, /usr/lib, /lib64, /usr/lib64, and one level below
// them), and only root can change it or any folder above it.
bool IsSystemLibrary(const std::filesystem::path& path);

// `path` (absolute) with "." and ".." taken away as written, never by what a link points at;
// nothing when a ".." would climb above "/", where resolving stops: a folder that repeats the
// path under its own would climb out of itself there.
std::optional<std::filesystem::path> WithinRoot(const std::string& path);

}  // namespace Platform
