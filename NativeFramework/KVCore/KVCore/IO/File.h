#pragma once
// Files and directories by name, over the Win32 calls. Failures throw CWin32Exception with the
// last error, except the not-found answers that callers treat as normal.
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/Windows/System/WinTypes.h"

namespace KVCore::IO {

class CFile {
public:
    // False for an empty path, a missing file or folder, a drive that is not ready, and a
    // directory.
    static bool Exists(CTextRef filePath);
    // Never overwrites an existing destination.
    static void Copy(CTextRef source, CTextRef destination);
    // Within one volume only, never replacing an existing destination; written through.
    static void Move(CTextRef source, CTextRef destination);
    // A missing file (or folder above it) is no failure unless `failIfMissing` is set.
    static void Delete(CTextRef filePath, bool failIfMissing);
};

class CDirectory {
public:
    // True only for an existing directory.
    static bool Exists(CTextRef directoryPath);
    // Creates the directory and every missing one above it; existing levels are no error and
    // keep their security. Levels made before a failure stay.
    static void Create(CTextRef directoryPath, Platform::SECURITY_ATTRIBUTES* securityAttributes);
    // Full paths of the files (not directories) in `directory` whose names match the wildcard
    // `pattern`, in the order the file system gives them; not recursive.
    static std::vector<std::wstring> GetFiles(CTextRef directory, CTextRef pattern);
    // The same for sub-directories; "." and ".." never appear.
    static std::vector<std::wstring> GetDirectories(CTextRef directory, CTextRef pattern);
};

}  // namespace KVCore::IO
