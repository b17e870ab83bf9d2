/*
 * Splits a path into four views of the caller's text and copies them out once each is known to
 * fit. The drive is taken off first, then the directory, and what remains is divided at its last
 * dot. Failures clear the buffers through one helper.
 */
#include "Platform/Windows/Files/SplitPath.h"

#include <cwchar>
#include <string_view>

namespace Platform {
namespace {

struct Part {
    wchar_t* buffer;
    std::size_t size;
    std::wstring_view text;
};

void Clear(const Part (&parts)[4]) {
    for (const Part& part : parts) {
        if (part.buffer != nullptr && part.size > 0) part.buffer[0] = L'\0';
    }
}

}  // namespace

int _wsplitpath_s(const wchar_t* path, wchar_t* drive, std::size_t driveSize, wchar_t* dir, std::size_t dirSize,
                  wchar_t* fname, std::size_t fnameSize, wchar_t* ext, std::size_t extSize) {
    Part parts[4] = {{drive, driveSize, {}}, {dir, dirSize, {}}, {fname, fnameSize, {}}, {ext, extSize, {}}};
    for (const Part& part : parts) {
        if (part.buffer == nullptr && part.size != 0) {
            Clear(parts);
            return SPLITPATH_EINVAL;
        }
    }
    if (path == nullptr) {
        Clear(parts);
        return SPLITPATH_EINVAL;
    }
    std::wstring_view rest(path);
    if (rest.size() >= 2 && rest[1] == L':') {
        parts[0].text = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    const std::size_t slash = rest.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) {
        parts[1].text = rest.substr(0, slash + 1);
        rest.remove_prefix(slash + 1);
    }
    const std::size_t dot = rest.rfind(L'.');
    // Without a dot, rfind gives npos and the name takes the whole rest. The directory is already
    // gone, so "C:\a.b\c" has the name "c" and no extension.
    parts[2].text = rest.substr(0, dot);
    if (dot != std::wstring_view::npos) parts[3].text = rest.substr(dot);

    for (const Part& part : parts) {
        // The extra one is the terminator: ".txt" needs a size of 5. Checking the four parts
        // before copying keeps a late failure from leaving some buffers filled.
        if (part.buffer != nullptr && part.text.size() + 1 > part.size) {
            Clear(parts);
            return SPLITPATH_ERANGE;
        }
    }
    for (const Part& part : parts) {
        if (part.buffer == nullptr) continue;
        std::wmemcpy(part.buffer, part.text.data(), part.text.size());
        part.buffer[part.text.size()] = L'\0';
    }
    return 0;
}

}  // namespace Platform
