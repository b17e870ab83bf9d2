#pragma once
// The way back from this machine's paths to Windows paths: a folder below the platform root's
// "drive_c" is "C:\...", one below "unc/<host>/<share>" is "\\host\share\...". Paths outside
// the root stay POSIX paths.
#include <filesystem>
#include <string>

namespace KVWin32 {

std::wstring ToWindowsPath(const std::filesystem::path& path);

}  // namespace KVWin32
