#pragma once
// Text operations of the orchestrator. Text is std::wstring, one wchar_t per code point on this
// platform; where a file, a record, a hash or a socket counts UTF-16 units, convert with
// ToUtf16/FromUtf16 (or ToMultiByte for UTF-8) at that boundary.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Format.h"

namespace KVCore {

class CString {
public:
    // printf-style formatting in the Windows wide dialect (see Format.h). A null format throws
    // CArgumentNullException ("format"); an empty one gives an empty text; a format that does
    // not fit its arguments throws CArgumentException ("format").
    template <class... Args>
    static std::wstring Format(const wchar_t* format, const Args&... args) {
        const std::array<CFormatArg, sizeof...(Args)> packed{CFormatArg(args)...};
        return FormatV(format, std::span<const CFormatArg>(packed.data(), packed.size()));
    }
    static std::wstring FormatV(const wchar_t* format, std::span<const CFormatArg> args);

    // Replaces every occurrence of `pattern`, left to right; inserted text is not searched again.
    static std::wstring Replace(const std::wstring& text, const std::wstring& pattern, const std::wstring& replacement);
    // Splits at every character of `separators`; n separators give n + 1 pieces.
    static std::vector<std::wstring> Split(const std::wstring& text, const wchar_t* separators);
    static std::wstring Trim(const std::wstring& text, const std::wstring& characters);
    static std::wstring TrimEnd(const std::wstring& text, const std::wstring& characters);

    // Wide text to UTF-8. `length` counts wide characters; a negative length means "up to the
    // terminator" (the terminator itself is not converted).
    static std::string ToMultiByte(const wchar_t* text, int length = -1);
    static std::string ToMultiByte(const std::wstring& text) { return ToMultiByte(text.c_str(), static_cast<int>(text.size())); }
    // Bytes of a code page (CP_UTF8, CP_UTF7, CP_ACP and 1252, 28591, 20127) to wide text. A negative
    // length means "up to the terminator". An unknown code page throws CWin32Exception (87).
    static std::wstring ToWideChar(const char* bytes, int length, unsigned codePage);
    static std::wstring FromUtf8(const char* text);
    static std::wstring FromUtf8(std::string_view text);

    // UTF-16 code units, for every boundary that counts them.
    static std::u16string ToUtf16(std::wstring_view text);
    static std::wstring FromUtf16(std::u16string_view text);
};

}  // namespace KVCore
