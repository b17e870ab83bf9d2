/*
 * Answers shell-style questions about the form of a path and cuts its last component in place,
 * working on the characters alone. Most calls view the path as a string_view and build on the same
 * small helpers for separators, the doubled leading separator and the "\\?\" prefix. No state is
 * kept, and a null path gives 0 except in the relative test, which gives 1.
 */
#include "Platform/Windows/Files/ShellPath.h"

#include <cwchar>
#include <string_view>

namespace Platform {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool StartsUnc(std::wstring_view path) { return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]); }

bool IsLongPrefixed(std::wstring_view path) { return path.size() >= 4 && path.substr(0, 4) == L"\\\\?\\"; }

// The number of separators in `text`.
size_t Separators(std::wstring_view text) {
    size_t count = 0;
    for (wchar_t c : text)
        if (IsSeparator(c)) ++count;
    return count;
}

}  // namespace

BOOL PathIsRelativeW(const wchar_t* pszPath) {
    if (pszPath == nullptr || *pszPath == L'\0') return 1;
    if (pszPath[0] == L'\\') return 0;
    // Index 1 can be read because the first character is not the terminator; for "a" it is the
    // terminator itself.
    if (pszPath[1] == L':') return 0;
    return 1;
}

BOOL PathRemoveFileSpecW(wchar_t* pszPath) {
    if (pszPath == nullptr) return 0;
    std::wstring_view path(pszPath);
    size_t rootLength = 0;
    if (path.size() >= 2 && path[1] == L':') {
        rootLength = (path.size() >= 3 && IsSeparator(path[2])) ? 3 : 2;
    } else if (StartsUnc(path)) {
        rootLength = 2;
    } else if (!path.empty() && IsSeparator(path[0])) {
        rootLength = 1;
    }
    size_t cut = rootLength;
    for (size_t i = path.size(); i-- > rootLength;) {
        if (IsSeparator(path[i])) {
            cut = i;
            break;
        }
    }
    // "C:\a\b" is cut at index 4 to "C:\a", then at the root length 3 to "C:\"; there the cut
    // equals the length, so nothing changes and 0 is returned.
    if (cut >= path.size()) return 0;
    pszPath[cut] = L'\0';
    return 1;
}

BOOL PathIsUNCW(const wchar_t* pszPath) {
    if (pszPath == nullptr) return 0;
    std::wstring_view path(pszPath);
    // This must come before the plain test, since "\\?\C:\x" also starts with two separators but
    // names a drive.
    if (IsLongPrefixed(path)) return path.size() >= 8 && (path.substr(4, 4) == L"UNC\\" || path.substr(4, 4) == L"unc\\");
    return StartsUnc(path);
}

BOOL PathIsUNCServerW(const wchar_t* pszPath) {
    if (pszPath == nullptr) return 0;
    std::wstring_view path(pszPath);
    if (!StartsUnc(path) || IsLongPrefixed(path)) return 0;
    return Separators(path.substr(2)) == 0;
}

BOOL PathIsUNCServerShareW(const wchar_t* pszPath) {
    if (pszPath == nullptr) return 0;
    std::wstring_view path(pszPath);
    if (!StartsUnc(path) || IsLongPrefixed(path)) return 0;
    std::wstring_view rest = path.substr(2);
    size_t separator = rest.find_first_of(L"\\/");
    // A server name of no characters is refused, as in "\\\share".
    if (separator == std::wstring_view::npos || separator == 0) return 0;
    std::wstring_view share = rest.substr(separator + 1);
    return !share.empty() && Separators(share) == 0;
}

}  // namespace Platform
