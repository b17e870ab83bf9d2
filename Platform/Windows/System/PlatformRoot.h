#pragma once
// The platform root: one folder that stands for one whole machine. Drives, shares, the
// registry, the stores and the task scheduler of the platform layer all live below it, so a
// test that makes a fresh root gets a fresh machine.
#include <filesystem>
#include <string>
#include <string_view>

namespace Platform {

// Name of the environment variable that selects the root.
inline constexpr const char* kPlatformRootVariable = "PLATFORM_ROOT";

// The root folder: $PLATFORM_ROOT when set and not empty, else $HOME/.orvena/platform, else
// /var/tmp/orvena-platform. It is read on every call, so a process that changes the variable
// moves to another machine at once. A root's first use in a process seeds it as a fresh
// installation (SeedFreshMachine in Machine.h).
std::filesystem::path Root();

// Maps a Windows path onto the root: "C:\x\y" to <root>/drive_c/x/y, "\\host\share\x" to
// <root>/unc/host/share/x. A POSIX absolute path is taken as it is; a relative path keeps
// being relative with its backslashes turned into separators. "." and ".." elements are kept
// for the caller's own path logic, except that ".." never climbs above a drive or share.
std::filesystem::path MapPath(std::wstring_view windowsPath);
std::filesystem::path MapPath(std::string_view windowsPath);

// The path of an existing file or folder whose elements match `path` case-insensitively, as
// Windows file names do; `path` itself when it exists as spelled or nothing matches.
std::filesystem::path FindCaseInsensitive(const std::filesystem::path& path);

}  // namespace Platform
