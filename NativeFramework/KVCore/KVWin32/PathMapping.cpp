/*
 * Resolves the platform root and the given path, then rebuilds the part below the root with
 * backslashes; whatever fits neither layout comes back as the resolved POSIX path.
 */
#include "NativeFramework/KVCore/KVWin32/PathMapping.h"

#include <cwctype>
#include <system_error>

#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVWin32 {

std::wstring ToWindowsPath(const std::filesystem::path& path) {
    std::error_code error;
    // Both paths are resolved the same way, so links and ".." cannot hide that one lies below the
    // other; the tail of a path need not exist.
    const std::filesystem::path root = std::filesystem::weakly_canonical(Platform::Root(), error);
    const std::filesystem::path full = std::filesystem::weakly_canonical(path, error);
    const std::wstring posix = KVCore::CString::FromUtf8(full.native());
    if (root.empty()) return posix;
    const std::filesystem::path relative = full.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return posix;

    std::vector<std::wstring> parts;
    for (const auto& element : relative) {
        if (!element.empty() && element != ".") parts.push_back(KVCore::CString::FromUtf8(element.native()));
    }
    std::wstring windows;
    std::size_t next = 0;
    // "drive_c/Temp/a.txt" gives "C:\Temp\a.txt", and "drive_c" alone gives "C:\".
    if (!parts.empty() && parts[0].size() == 7 && parts[0].starts_with(L"drive_") && std::iswalpha(parts[0][6])) {
        windows = std::wstring(1, static_cast<wchar_t>(std::towupper(parts[0][6]))) + L":\\";
        next = 1;
    } else if (parts.size() >= 3 && parts[0] == L"unc") {
        windows = L"\\\\" + parts[1] + L"\\" + parts[2];
        next = 3;
        // A bare share ends without a backslash; one is added only before further parts.
        if (next < parts.size()) windows += L"\\";
    } else {
        return posix;
    }
    for (std::size_t i = next; i < parts.size(); ++i) {
        windows += parts[i];
        if (i + 1 < parts.size()) windows += L"\\";
    }
    return windows;
}

}  // namespace KVWin32
