// Windows path texts as packages and configuration files carry them: the first line is a path,
// the second a search pattern. Parsing, the path texts and matching must never crash, and a
// full path must read back as itself.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/ShellPath.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Files/Wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t newline = input.find('\n');
    std::wstring path = Platform::FromUtf8(input.substr(0, newline));
    std::wstring pattern = newline == std::string::npos ? L"*" : Platform::FromUtf8(input.substr(newline + 1));
    path.erase(std::remove(path.begin(), path.end(), L'\0'), path.end());

    Platform::FullPath full;
    if (Platform::ParseFullPath(path, full) == 0) {
        std::wstring text = full.Text(true);
        Platform::FullPath again;
        if (Platform::ParseFullPath(text, again) != 0 || again.Text(true) != text) std::abort();
    }
    wchar_t small[8];
    Platform::GetFullPathNameW(path.c_str(), 8, small, nullptr);
    std::wstring editable = path;
    Platform::PathRemoveFileSpecW(editable.data());
    Platform::PathIsUNCServerShareW(path.c_str());
    Platform::MatchesSearchPattern(pattern, path);
    return 0;
}
