/*
 * Splits a path by string search alone. The drive is cut off first, then the folder up to the last
 * separator, and what remains is parted at its last point. The parts stay in locals until all four
 * pass the length check, so a throw leaves the caller's strings as they were.
 */
#include "Lib/FileUtilities/SplitPath.h"

#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/WinError.h"

namespace FileUtilities {

namespace {

// Buffer sizes of the secure splitter, terminator included.
constexpr std::size_t kDriveBuffer = 3;
constexpr std::size_t kDirectoryBuffer = 256;
constexpr std::size_t kFileNameBuffer = 256;
constexpr std::size_t kExtensionBuffer = 256;

// The terminator needs a place too, so a part as long as `buffer` already fails: 255 characters
// fit in 256, 256 do not.
void CheckFits(const std::wstring& part, std::size_t buffer) {
    if (part.size() >= buffer) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::ERROR_INVALID_PARAMETER), nullptr);
    }
}

}  // namespace

void splitPathEx(const std::wstring& path, std::wstring& drive, std::wstring& directory, std::wstring& fileName,
                 std::wstring& extension) {
    std::wstring_view rest(path);
    std::wstring newDrive;
    if (rest.size() >= 2 && rest[1] == L':') {
        newDrive = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    const std::size_t lastSeparator = rest.find_last_of(L"\\/");
    std::wstring newDirectory;
    if (lastSeparator != std::wstring_view::npos) {
        newDirectory = rest.substr(0, lastSeparator + 1);
        rest.remove_prefix(lastSeparator + 1);
    }
    // The folder is already gone here, so the point in "dir.d\file" cannot pass for an extension.
    // Without a point, substr with npos takes the whole rest as the name.
    const std::size_t lastPoint = rest.find_last_of(L'.');
    const std::wstring newFileName(rest.substr(0, lastPoint));
    const std::wstring newExtension(lastPoint == std::wstring_view::npos ? std::wstring_view() : rest.substr(lastPoint));
    CheckFits(newDrive, kDriveBuffer);
    CheckFits(newDirectory, kDirectoryBuffer);
    CheckFits(newFileName, kFileNameBuffer);
    CheckFits(newExtension, kExtensionBuffer);
    drive = std::move(newDrive);
    directory = std::move(newDirectory);
    fileName = newFileName;
    extension = newExtension;
}

}  // namespace FileUtilities
