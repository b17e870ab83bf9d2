/*
 * Implements the string helpers: formatting, replacing, splitting, trimming, and conversion
 * between wide strings, UTF-8, UTF-16 and a few code pages. Wide strings hold one character per
 * element, so surrogate pairs are joined on the way in. The Unicode conversions append to a result
 * through the Text functions, while UTF-7 and the single-byte code pages are decoded here. Null
 * pointers raise CArgumentNullException with the parameter's name, and empty input gives an empty
 * result, except that Split returns one empty piece.
 */
#include "NativeFramework/KVCore/KVCore/String.h"

#include <cstring>
#include <cwchar>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Unicode.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVCore {
namespace {

// Windows-1252 in 0x80 to 0x9F; its other bytes are the Latin-1 code points. Bytes that the
// code page leaves unassigned map to the C1 control of the same value, as Windows maps them.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// UTF-7 (RFC 2152): plain characters stand for themselves; "+" opens a run of modified base64
// holding UTF-16 code units, which ends at the first character outside the alphabet (a "-"
// there is swallowed); "+-" is a plus sign. Bits left over at the end of a run are dropped.
void AppendUtf7AsWide(std::wstring& out, std::string_view text) {
    // Gives the 6-bit value of a base64 character, or -1 for one outside the alphabet, which is
    // what ends a run. Inside a run "+" is the digit 62 and does not open another run.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '+') {
            // Going through unsigned char keeps bytes from 0x80 up from turning negative and
            // widening to a huge value: 0xE9 becomes U+00E9.
            out += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '-') {
            out += L'+';
            ++i;
            continue;
        }
        std::uint32_t bits = 0;
        int count = 0;
        for (++i; i < text.size() && value(text[i]) >= 0; ++i) {
            // Each character adds 6 bits, and a unit is taken once 16 are there. For "+AKM-" the
            // values 0, 10 and 12 make 652 with count 18; shifting right by 2 gives 163, or
            // U+00A3, and the last 2 bits are dropped. Older bits stay above count and are masked
            // off when a unit is read.
            bits = (bits << 6) | static_cast<std::uint32_t>(value(text[i]));
            count += 6;
            if (count >= 16) {
                count -= 16;
                const auto unit = static_cast<wchar_t>((bits >> count) & 0xFFFF);
                // A pair of surrogates is one character in a wide string.
                if (unit >= 0xDC00 && unit <= 0xDFFF && !out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF) {
                    // The high half was already appended as a unit of its own and is now replaced
                    // by the whole character. D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200
                    // = 0x1F600. This needs a wchar_t wider than 16 bits.
                    out.back() = static_cast<wchar_t>(0x10000 + ((out.back() - 0xD800) << 10) + (unit - 0xDC00));
                } else {
                    out += unit;
                }
            }
        }
        // The outer loop steps on by itself, so a character that ended the run is stepped back to
        // and handled as plain text. A "-" is not, which swallows it.
        if (i < text.size() && text[i] != '-') --i;
    }
}

}  // namespace

std::wstring CString::FormatV(const wchar_t* format, std::span<const CFormatArg> args) {
    if (format == nullptr) KV_THROW(CArgumentNullException, L"format", nullptr);
    std::wstring result;
    // An empty format returns at once, without looking at the arguments.
    if (*format == L'\0') return result;
    if (!Text::Format(result, format, args)) KV_THROW(CArgumentException, L"format", L"");
    return result;
}

std::wstring CString::Replace(const std::wstring& text, const std::wstring& pattern, const std::wstring& replacement) {
    // An empty pattern would be found at every position and the loop below would never end.
    if (pattern.empty()) KV_THROW(CArgumentException, L"patternToBeReplaced", L"Empty replace pattern not allowed");
    std::wstring result = text;
    if (result.size() < pattern.size()) return result;
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" turns "aba" into "aabaa".
    for (std::size_t at = result.find(pattern); at != std::wstring::npos;
         at = result.find(pattern, at + replacement.size())) {
        result.replace(at, pattern.size(), replacement);
    }
    return result;
}

// Each character of separators splits by itself; the string is not matched as a whole. Empty
// pieces are kept, so "a,,b" split at "," gives "a", "" and "b". An empty set of separators gives
// the whole text as one piece.
std::vector<std::wstring> CString::Split(const std::wstring& text, const wchar_t* separators) {
    if (separators == nullptr) KV_THROW(CArgumentNullException, L"separator", nullptr);
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    if (*separators != L'\0') {
        for (std::size_t at = text.find_first_of(separators); at != std::wstring::npos;
             at = text.find_first_of(separators, start)) {
            pieces.emplace_back(text, start, at - start);
            start = at + 1;
        }
    }
    // After a separator at the very end, start equals the text's size, which the constructor
    // accepts, giving an empty last piece.
    pieces.emplace_back(text, start);
    return pieces;
}

std::wstring CString::Trim(const std::wstring& text, const std::wstring& characters) {
    if (text.empty()) return text;
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::wstring::npos) return {};
    // Cannot fail, because the search from the front already found a character to keep.
    const std::size_t last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

std::wstring CString::TrimEnd(const std::wstring& text, const std::wstring& characters) {
    if (text.empty()) return text;
    const std::size_t last = text.find_last_not_of(characters);
    if (last == std::wstring::npos) return {};
    return text.substr(0, last + 1);
}

std::string CString::ToMultiByte(const wchar_t* text, int length) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    std::string result;
    // The first character is read before length is looked at, so text must point to a readable
    // character even when length is 0. A negative length means up to the terminator.
    if (*text == L'\0') return result;
    const std::wstring_view view = length < 0 ? std::wstring_view(text) : std::wstring_view(text, length);
    result.reserve(view.size());
    Text::AppendWideAsUtf8(result, view);
    return result;
}

std::wstring CString::ToWideChar(const char* bytes, int length, unsigned codePage) {
    if (bytes == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    std::wstring result;
    // Empty input returns before the code page is looked at, so an unknown code page raises
    // nothing here.
    if (*bytes == '\0') return result;
    const std::string_view view = length < 0 ? std::string_view(bytes) : std::string_view(bytes, length);
    switch (codePage) {
        case KVWin32::CP_UTF8:
            result.reserve(view.size());
            Text::AppendUtf8AsWide(result, view);
            break;
        case KVWin32::CP_UTF7:
            AppendUtf7AsWide(result, view);
            break;
        case KVWin32::CP_ACP:
        case KVWin32::CP_WINDOWS_1252:
        case KVWin32::CP_LATIN1:
            result.reserve(view.size());
            for (char c : view) {
                const auto byte = static_cast<unsigned char>(c);
                // Latin-1 skips the table: byte 0x80 becomes U+20AC under Windows-1252, and under
                // CP_ACP, which is treated the same, but U+0080 under Latin-1.
                if (codePage != KVWin32::CP_LATIN1 && byte >= 0x80 && byte <= 0x9F) {
                    result += static_cast<wchar_t>(kWindows1252High[byte - 0x80]);
                } else {
                    result += static_cast<wchar_t>(byte);
                }
            }
            break;
        default:
            // Sets the last error to the same code that the exception carries.
            Platform::SetLastError(KVWin32::ERROR_INVALID_PARAMETER);
            KV_THROW(KVWin32::CWin32Exception, KVWin32::ERROR_INVALID_PARAMETER, nullptr);
    }
    return result;
}

std::wstring CString::FromUtf8(const char* text) {
    // The check has to come first, since building a string_view from a null pointer is undefined.
    if (text == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    return FromUtf8(std::string_view(text));
}

std::wstring CString::FromUtf8(std::string_view text) {
    std::wstring result;
    result.reserve(text.size());
    Text::AppendUtf8AsWide(result, text);
    return result;
}

std::u16string CString::ToUtf16(std::wstring_view text) {
    std::u16string result;
    // Only a starting size: a character above 0xFFFF takes two UTF-16 units, so the result may
    // grow beyond it.
    result.reserve(text.size());
    Text::AppendWideAsUtf16(result, text);
    return result;
}

std::wstring CString::FromUtf16(std::u16string_view text) {
    std::wstring result;
    result.reserve(text.size());
    Text::AppendUtf16AsWide(result, text);
    return result;
}

}  // namespace KVCore
