#pragma once
// The path model behind the file calls: Windows path text made full and canonical, mapped
// onto the platform root, and existing names found ignoring case. Other stand-ins that take
// Windows paths (process creation, libraries) use it too, so every facility agrees on where a
// path lies and how it reads back.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

enum class PathKind {
    Drive,  // "C:\a\b"
    Unc,    // "\\host\share\a"
    Local,  // "/a/b": a path of this machine outside the drives and shares
};

// A full path: its root and its components, with "." and ".." already resolved.
struct FullPath {
    PathKind kind = PathKind::Local;
    wchar_t drive = 0;  // upper-case drive letter
    std::wstring host;
    std::wstring share;
    std::vector<std::wstring> parts;
    bool trailingSeparator = false;  // the text ended with a separator
    bool longPrefix = false;         // the text had the "\\?\" prefix

    // "C:\a\b", "\\host\share\a", "/a/b"; a root reads "C:\", "\\host\share", "/". The trailing
    // separator and the long-path prefix come back when `asGiven` is set.
    std::wstring Text(bool asGiven = false) const;
    // The folder that holds this path (the root holds itself).
    FullPath Parent() const;
    bool IsRoot() const { return parts.empty(); }
    // Drives and shares are the volumes of this machine; a move between two of them copies.
    std::wstring VolumeKey() const;
};

// Makes `text` a full path: relative paths start at the current directory, "X:rel" at the
// current directory when it lies on drive X (else at X's root), "\rel" at the current
// directory's root. Components lose trailing dots and blanks (not on Local paths); ".." never
// climbs above a root. A Local path below the platform root's drive or share folders becomes
// that drive or share path. Returns 0 or the Windows error.
DWORD ParseFullPath(std::wstring_view text, FullPath& out);

// What a path is on this machine's file system.
struct FileInfo {
    bool isDirectory = false;
    mode_t mode = 0;
    std::uint64_t size = 0;
    FILETIME creationTime{};
    FILETIME lastAccessTime{};
    FILETIME lastWriteTime{};
    dev_t device = 0;
    ino_t inode = 0;

    // FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY (files without an owner-write bit), or
    // FILE_ATTRIBUTE_NORMAL for a file without either.
    DWORD Attributes() const;
    bool ReadOnly() const { return !isDirectory && (mode & 0200) == 0; }
};

// Reads what the file system knows of `host` (following links). False when it does not exist;
// errno tells why.
bool StatPath(const std::filesystem::path& host, FileInfo& info);
bool StatDescriptor(int fd, FileInfo& info);

// A path mapped onto this machine.
struct ResolvedPath {
    FullPath full;
    std::filesystem::path host;  // existing components with their spelling on disk, the rest as given
    bool exists = false;
    bool parentExists = false;   // the folder that would hold the path exists
    FileInfo info;               // valid when `exists`
};

// Parses `text` and finds it below the root. Fails (returns the Windows error) for a name
// Windows refuses (ERROR_INVALID_NAME), a drive that does not exist (ERROR_PATH_NOT_FOUND) or
// is not ready (ERROR_NOT_READY), an unknown host (ERROR_BAD_NETPATH) or share
// (ERROR_BAD_NET_NAME). A missing file is no failure here: see `exists` and `parentExists`.
// With `allowWildcards`, '*' and '?' pass the name check (for searches).
DWORD ResolvePath(std::wstring_view text, ResolvedPath& out, bool allowWildcards = false);
DWORD ResolveFullPath(const FullPath& path, ResolvedPath& out, bool allowWildcards = false);

// The Windows text of a path of this machine: "C:\x" for <root>/drive_c/x, "\\h\s\x" for
// <root>/unc/h/s/x, the path itself otherwise.
std::wstring UnmapPath(const std::filesystem::path& host);

// The process's current directory as a full path, and setting it (the folder must exist).
FullPath CurrentDirectory();
DWORD SetCurrentDirectory(const FullPath& path);

// The file under the root whose presence makes drive `letter` "not ready".
std::filesystem::path DriveNotReadyMarker(wchar_t letter);

// The Windows error for an errno value of a file operation.
DWORD ErrorFromErrno(int error);

// The FILETIME of a POSIX time.
FILETIME ToFileTime(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace Platform
