#pragma once
// Small file-path helpers of the deployment libraries.
#include <string>

namespace FileUtilities {

// Splits `path` into drive ("C:"), directory (with its leading and trailing backslashes), file
// name and extension (with its dot), through the run time's secure splitter with buffers of 3,
// 256, 256 and 256 characters (terminator included). A part that does not fit its buffer
// throws KVWin32::CWin32Exception 87 (invalid parameter), and the out strings keep their
// values.
void splitPathEx(const std::wstring& path, std::wstring& drive, std::wstring& directory, std::wstring& fileName,
                 std::wstring& extension);

}  // namespace FileUtilities
