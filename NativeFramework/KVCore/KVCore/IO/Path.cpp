/*
 * Joins, splits and converts Windows path text, returning new strings and leaving the arguments
 * unchanged. The conversions that ask the platform add the long-path prefix, call through
 * CallWithBuffer and take the prefix off again, so callers get back the form they passed in.
 * Combining and splitting work on the text alone and do not look at the disk.
 */
#include "NativeFramework/KVCore/KVCore/IO/Path.h"

#include <vector>

#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/ShellPath.h"

namespace KVCore::IO {
namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
// Begins with kLongPrefix, so a single comparison with the shorter prefix recognises both forms as
// already prefixed.
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

void ThrowIfNull(CTextRef value, const wchar_t* name) {
    if (value.IsNull()) KV_THROW(CArgumentNullException, name, nullptr);
}

// Calls a path-text function by the Windows size protocol: a 260-character buffer first, then
// one of the size it reports. 0 throws with the last error.
template <class Call>
std::wstring CallWithBuffer(Call call) {
    std::vector<wchar_t> buffer(Platform::MAX_PATH);
    Platform::DWORD length = call(buffer.data(), static_cast<Platform::DWORD>(buffer.size()));
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed, terminator included. A 300-character path reports 301 first, then returns 300 from a
    // buffer of 301.
    if (length >= buffer.size()) {
        buffer.resize(length);
        length = call(buffer.data(), static_cast<Platform::DWORD>(buffer.size()));
    }
    // There is no third attempt: a result that outgrew the reported size between the two calls
    // also ends in a throw.
    if (length == 0 || length >= buffer.size()) KV_THROW_LAST_ERROR();
    return std::wstring(buffer.data(), length);
}

// Undoes what AddLongPathPrefix added.
std::wstring RemoveLongPathPrefix(std::wstring path, const CPath::LongPath& added) {
    // A prefix that the caller passed in was not added here, so it stays in the result.
    if (!added.prefixed) return path;
    if (added.unc) {
        // Erases six characters after the two backslashes: "\\?\UNC\server\share" becomes
        // "\\server\share".
        if (path.compare(0, kLongUncPrefix.size(), kLongUncPrefix) == 0) path.erase(2, kLongUncPrefix.size() - 2);
    } else if (path.compare(0, kLongPrefix.size(), kLongPrefix) == 0) {
        path.erase(0, kLongPrefix.size());
    }
    return path;
}

}  // namespace

std::wstring CPath::AddBackslash(CTextRef path) {
    ThrowIfNull(path, L"path");
    std::wstring result = path.String();
    if (!result.empty() && result.back() != L'\\') result += L'\\';
    return result;
}

std::wstring CPath::Combine(CTextRef path1, CTextRef path2) {
    ThrowIfNull(path1, L"path1");
    ThrowIfNull(path2, L"path2");
    const std::wstring_view first = path1.View();
    const std::wstring_view second = path2.View();
    if (first.empty()) return std::wstring(second);
    if (second.empty()) return std::wstring(first);
    // A rooted second path replaces the first altogether, drive included: "C:\a" with "\b" gives
    // "\b".
    if (second[0] == L'\\' || second[0] == L'/' || (second.size() > 1 && second[1] == L':')) {
        return std::wstring(second);
    }
    std::wstring result(first);
    const wchar_t last = first.back();
    // No backslash goes after a colon: "C:" with "x" gives "C:x", relative to the drive's current
    // folder, while "C:\x" would start at its root.
    if (last != L'\\' && last != L'/' && last != L':') result += L'\\';
    result += second;
    return result;
}

std::wstring CPath::GetDirectoryName(CTextRef path) {
    ThrowIfNull(path, L"path");
    std::wstring copy = path.String();
    Platform::PathRemoveFileSpecW(copy.data());
    // The platform call shortens the text in place by writing a terminator, which the string's own
    // length does not follow; without the resize the result would keep the old tail.
    copy.resize(std::wcslen(copy.c_str()));
    return copy;
}

std::wstring CPath::GetFileName(CTextRef path) {
    ThrowIfNull(path, L"path");
    const std::wstring_view text = path.View();
    const std::size_t cut = text.find_last_of(L"\\/:");
    // "C:file" gives "file", and a path ending in a separator gives an empty name.
    return std::wstring(cut == std::wstring_view::npos ? text : text.substr(cut + 1));
}

std::wstring CPath::GetFullPath(CTextRef path) {
    ThrowIfNull(path, L"path");
    const LongPath prefixed = AddLongPathPrefix(path.String());
    std::wstring full = CallWithBuffer([&](wchar_t* buffer, Platform::DWORD size) {
        // This function takes the size before the buffer, GetLongPathNameW below the buffer before
        // the size.
        return Platform::GetFullPathNameW(prefixed.path.c_str(), size, buffer, nullptr);
    });
    return RemoveLongPathPrefix(std::move(full), prefixed);
}

std::wstring CPath::NormalizePath(CTextRef path) {
    ThrowIfNull(path, L"path");
    const LongPath prefixed = AddLongPathPrefix(path.String());
    std::wstring normal = CallWithBuffer([&](wchar_t* buffer, Platform::DWORD size) {
        return Platform::GetLongPathNameW(prefixed.path.c_str(), buffer, size);
    });
    return RemoveLongPathPrefix(std::move(normal), prefixed);
}

std::wstring CPath::GetTempPathW() {
    // A temporary folder longer than the first buffer is read again with the size reported.
    const std::wstring temp =
        CallWithBuffer([](wchar_t* buffer, Platform::DWORD size) { return Platform::GetTempPathW(size, buffer); });
    // The temporary folder may be reported with short 8.3 components, which this expands. The
    // folder must exist, or the call throws.
    return NormalizePath(temp);
}

CPath::LongPath CPath::AddLongPathPrefix(const std::wstring& path) {
    LongPath result{path, false, false};
    if (Platform::PathIsRelativeW(path.c_str()) || path.compare(0, kLongPrefix.size(), kLongPrefix) == 0) {
        return result;
    }
    if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') {
        // "\\server\share" becomes "\\?\UNC\server\share", while "C:\a" takes the other branch and
        // becomes "\\?\C:\a".
        result.path = std::wstring(kLongUncPrefix) + path.substr(2);
        result.prefixed = true;
        result.unc = true;
    } else {
        result.path = std::wstring(kLongPrefix) + path;
        result.prefixed = true;
    }
    return result;
}

CPath::SplitPath CPath::SplitAtLastSeparator(const std::wstring& path) {
    const std::size_t cut = path.rfind(L'\\');
    if (cut == std::wstring::npos) return {path, std::wstring()};
    // "C:\a\b" gives "b" and "C:\a\"; a path ending in a backslash gives an empty component.
    return {path.substr(cut + 1), path.substr(0, cut + 1)};
}

std::wstring CPath::MakeUncHostName(CTextRef host) {
    std::wstring name = host.String();
    // The colon marks an IPv6 literal, since a colon cannot stand in a UNC server name:
    // "fe80::1%4" becomes "fe80--1s4.ipv6-literal.net".
    if (name.find(L':') == std::wstring::npos) return name;
    for (wchar_t& c : name) {
        if (c == L':') c = L'-';
        if (c == L'%') c = L's';
    }
    return name + L".ipv6-literal.net";
}

}  // namespace KVCore::IO
