#include "Lib/FileUtilities/FileUtilities.h"

#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/SplitPath.h"

namespace FileUtilities {
namespace {

// The splitter's buffer sizes, terminator included: a drive letter with its colon, and the
// run time's longest directory, name and extension.
constexpr std::size_t kDriveSize = 3;
constexpr std::size_t kPartSize = 256;

}  // namespace

void splitPathEx(const std::wstring& path, std::wstring& drive, std::wstring& directory, std::wstring& fileName,
                 std::wstring& extension) {
    wchar_t driveBuffer[kDriveSize];
    wchar_t directoryBuffer[kPartSize];
    wchar_t nameBuffer[kPartSize];
    wchar_t extensionBuffer[kPartSize];
    if (Platform::_wsplitpath_s(path.c_str(), driveBuffer, kDriveSize, directoryBuffer, kPartSize, nameBuffer, kPartSize,
                                extensionBuffer, kPartSize) != 0) {
        KV_THROW(KVWin32::CWin32Exception, Platform::ERROR_INVALID_PARAMETER, L"");
    }
    drive = driveBuffer;
    directory = directoryBuffer;
    fileName = nameBuffer;
    extension = extensionBuffer;
}

}  // namespace FileUtilities
