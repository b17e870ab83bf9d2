#pragma once
// Wide text of the Windows calls against the UTF-8 names of this machine's file system, and
// the case-insensitive name comparison Windows file names follow.
#include <string>
#include <string_view>

namespace Platform {

// What a conversion does with text that is not valid UTF-8 or UTF-16/UTF-32. The platform has
// one coder; each mode is what some stored data relies on.
enum class InvalidText {
    // Bytes that are not UTF-8 become the code points U+DC80..U+DCFF, one for each byte, and
    // turn back into the same bytes, so a name read from the disk always opens the same file
    // again. Other lone surrogates are written as U+FFFD.
    KeepBytes,
    // Lone surrogates are written as three-byte sequences and read back as they were (a
    // surrogate pair in wide text stays two code points): the registry file stores its names
    // this way, and they must keep reading back the same. Other invalid bytes read as U+FFFD.
    KeepSurrogates,
    // Whatever is not valid becomes U+FFFD.
    Replace,
};

// UTF-8 from wide text.
std::string ToUtf8(std::wstring_view text, InvalidText invalid = InvalidText::KeepBytes);

// Wide text from UTF-8.
std::wstring FromUtf8(std::string_view text, InvalidText invalid = InvalidText::KeepBytes);

// Upper-cases one character with the Unicode case mapping, as Windows compares file names.
wchar_t UpcaseChar(wchar_t c);

// True when two file names are equal ignoring case, the way Windows file names compare.
bool FileNamesEqual(std::wstring_view a, std::wstring_view b);
bool FileNamesEqual(std::string_view utf8A, std::string_view utf8B);

}  // namespace Platform
