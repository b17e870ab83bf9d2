/*
 * Wraps Win32 file and directory calls so that failures surface as exceptions carrying the system
 * error code and a message naming the path. The existence checks share one attribute lookup and
 * differ only in how they test the directory bit. Operations that change the disk reject null or
 * empty paths before calling the system, while both listing methods go through one finder-based
 * helper. No state is kept between calls, so an existence answer can be outdated by the time a
 * later call acts on it.
 */
#include "NativeFramework/KVCore/KVCore/IO/File.h"

#include <optional>

#include "NativeFramework/KVCore/KVCore/IO/FindFile.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/ShellPath.h"

namespace KVCore::IO {
namespace {

void ThrowIfNullOrEmpty(CTextRef value, const wchar_t* name) {
    if (value.IsNull()) KV_THROW(CArgumentNullException, name, nullptr);
    if (value.IsEmpty()) KV_THROW(CArgumentException, name, CResources::GetString(ResourceId::CannotBeEmpty));
}

// The attributes of an existing path; nullopt for the not-found answers.
std::optional<Platform::DWORD> Attributes(CTextRef path, const wchar_t* name) {
    // Null is a caller error and throws, but an empty path just counts as not existing, unlike in
    // ThrowIfNullOrEmpty.
    if (path.IsNull()) KV_THROW(CArgumentNullException, name, nullptr);
    if (path.IsEmpty()) return std::nullopt;
    Platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Platform::GetFileAttributesExW(path.String().c_str(), Platform::GetFileExInfoStandard, &data)) {
        const Platform::DWORD error = Platform::GetLastError();
        // A drive without media reports ERROR_NOT_READY and is treated as absent. Other errors,
        // such as access denied, throw, so the existence checks can throw too.
        if (error == Platform::ERROR_FILE_NOT_FOUND || error == Platform::ERROR_PATH_NOT_FOUND ||
            error == Platform::ERROR_NOT_READY) {
            return std::nullopt;
        }
        KV_THROW(KVWin32::CWin32Exception, error,
                 CString::Format(CResources::GetString(ResourceId::CannotReadAttributes).c_str(), path.String()));
    }
    // This value has all bits set, so letting it through would make the directory test succeed.
    if (data.dwFileAttributes == Platform::INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return data.dwFileAttributes;
}

std::vector<std::wstring> Enumerate(CTextRef directory, CTextRef pattern, bool directories) {
    std::vector<std::wstring> paths;
    // The two flags are opposites, so one call asks for either directories or files, not both.
    CFindFile finder(directory, pattern, directories, !directories);
    for (auto it = finder.begin(); it != finder.end(); ++it) paths.push_back(*it);
    return paths;
}

}  // namespace

bool CFile::Exists(CTextRef filePath) {
    const auto attributes = Attributes(filePath, L"filePath");
    // A missing path and an existing directory both give false.
    return attributes && (*attributes & Platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void CFile::Copy(CTextRef source, CTextRef destination) {
    ThrowIfNullOrEmpty(source, L"source");
    ThrowIfNullOrEmpty(destination, L"destination");
    // The final 1 makes the copy fail if the destination already exists, which then throws.
    if (!Platform::CopyFileW(source.String().c_str(), destination.String().c_str(), 1)) {
        // Read the error code before building the message, since later calls may overwrite it.
        const Platform::DWORD error = Platform::GetLastError();
        KV_THROW(KVWin32::CWin32Exception, error,
                 CString::Format(CResources::GetString(ResourceId::CannotCopyFile).c_str(), source.String(),
                                 destination.String()));
    }
}

void CFile::Move(CTextRef source, CTextRef destination) {
    ThrowIfNullOrEmpty(source, L"source");
    ThrowIfNullOrEmpty(destination, L"destination");
    // Without the replace and copy flags, an existing destination or a file move to another volume
    // fails.
    if (!Platform::MoveFileExW(source.String().c_str(), destination.String().c_str(), Platform::MOVEFILE_WRITE_THROUGH)) {
        const Platform::DWORD error = Platform::GetLastError();
        KV_THROW(KVWin32::CWin32Exception, error,
                 CString::Format(CResources::GetString(ResourceId::CannotMoveFile).c_str(), source.String(),
                                 destination.String()));
    }
}

void CFile::Delete(CTextRef filePath, bool failIfMissing) {
    ThrowIfNullOrEmpty(filePath, L"filePath");
    if (Platform::DeleteFileW(filePath.String().c_str())) return;
    const Platform::DWORD error = Platform::GetLastError();
    const bool missing = error == Platform::ERROR_FILE_NOT_FOUND || error == Platform::ERROR_PATH_NOT_FOUND;
    // Only absence is forgiven; a locked or read-only file throws even when failIfMissing is
    // false.
    if (missing && !failIfMissing) return;
    KV_THROW(KVWin32::CWin32Exception, error,
             CString::Format(CResources::GetString(ResourceId::CannotDeleteFile).c_str(), filePath.String()));
}

bool CDirectory::Exists(CTextRef directoryPath) {
    const auto attributes = Attributes(directoryPath, L"directoryPath");
    return attributes && (*attributes & Platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates each missing level from the root down, because CreateDirectoryW makes only the last
// component of a path. The security attributes go to every directory created here, and existing
// ones keep their own. A failure midway leaves the levels already created in place.
void CDirectory::Create(CTextRef directoryPath, Platform::SECURITY_ATTRIBUTES* securityAttributes) {
    ThrowIfNullOrEmpty(directoryPath, L"directoryPath");
    const std::wstring path = directoryPath.String();
    if (Platform::PathIsUNCServerW(path.c_str())) {
        KV_THROW(CArgumentException, L"directoryPath", CResources::GetString(ResourceId::MalformedUncPath));
    }
    // A bare server and share has no directory below it to create.
    if (Platform::PathIsUNCServerShareW(path.c_str())) return;

    const std::vector<std::wstring> parts = CString::Split(path, L"\\/");
    std::wstring prefix;
    std::size_t first = 0;
    if (parts[0].find(L':') != std::wstring::npos) {
        prefix = parts[0] + L"\\";
        first = 1;
    } else if (Platform::PathIsUNCW(path.c_str()) && parts.size() >= 4) {
        // The indices count the empty pieces before the two leading backslashes: \\srv\share\x has
        // srv at 2, share at 3 and its first directory at 4.
        prefix = L"\\\\" + parts[2] + L"\\" + parts[3] + L"\\";
        first = 4;
    }
    for (std::size_t i = first; i < parts.size(); ++i) {
        prefix += parts[i];
        prefix += L'\\';
        if (!Platform::CreateDirectoryW(prefix.c_str(), securityAttributes)) {
            const Platform::DWORD error = Platform::GetLastError();
            // Existing levels are expected, so repeating the call for the same path succeeds.
            if (error == Platform::ERROR_ALREADY_EXISTS) continue;
            KV_THROW(KVWin32::CWin32Exception, error,
                     CString::Format(CResources::GetString(ResourceId::CannotCreateDirectoryPart).c_str(), prefix,
                                     path));
        }
    }
}

std::vector<std::wstring> CDirectory::GetFiles(CTextRef directory, CTextRef pattern) {
    return Enumerate(directory, pattern, false);
}

std::vector<std::wstring> CDirectory::GetDirectories(CTextRef directory, CTextRef pattern) {
    return Enumerate(directory, pattern, true);
}

}  // namespace KVCore::IO
