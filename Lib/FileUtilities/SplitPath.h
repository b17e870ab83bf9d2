#pragma once
// A path split into drive, folder, file name and extension, with the limits of the C run
// time's secure splitter.
#include <string>

namespace FileUtilities {

// "C:\dir\sub\name.ext" gives "C:", "\dir\sub\", "name" and ".ext": the drive with its colon,
// the folder with its leading and trailing separators (backslash or slash), the name without
// extension, and the extension from the last point of the name with that point. A part that
// does not fit its buffer (3, 256, 256 and 256 characters, terminator included) throws
// KVWin32::CWin32Exception with error 87 (invalid parameter).
void splitPathEx(const std::wstring& path, std::wstring& drive, std::wstring& directory, std::wstring& fileName,
                 std::wstring& extension);

}  // namespace FileUtilities
