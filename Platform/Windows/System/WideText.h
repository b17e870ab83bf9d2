#pragma once
// Wide text of the Windows calls against the UTF-8 names of this machine's file system, and
// the case-insensitive name comparison Windows file names follow.
#include <string>
#include <string_view>

namespace Platform {

// UTF-8 from wide text. A byte that is not valid UTF-8 on the way in (below) comes back as
// the same byte, so a name read from the disk always opens the same file again.
std::string ToUtf8(std::wstring_view text);

// Wide text from UTF-8. Bytes that are not valid UTF-8 become the code points U+DC80..U+DCFF,
// one for each byte, and ToUtf8 turns them back into the same bytes.
std::wstring FromUtf8(std::string_view text);

// Upper-cases one character with the Unicode case mapping, as Windows compares file names.
wchar_t UpcaseChar(wchar_t c);

// True when two file names are equal ignoring case, the way Windows file names compare.
bool FileNamesEqual(std::wstring_view a, std::wstring_view b);
bool FileNamesEqual(std::string_view utf8A, std::string_view utf8B);

}  // namespace Platform
