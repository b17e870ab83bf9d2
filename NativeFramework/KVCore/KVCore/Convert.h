#pragma once
// Conversions between bytes and their hexadecimal or Base64 text, and between numbers and
// decimal text.
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

namespace KVCore {

class CConvert {
public:
    // Upper-case hexadecimal, two digits a byte. Null data with a non-zero length throws
    // CArgumentNullException ("value").
    static std::wstring ToHexString(const std::uint8_t* data, std::size_t length);
    static std::wstring ToHexString(const std::uint8_t* begin, const std::uint8_t* end) {
        return ToHexString(begin, static_cast<std::size_t>(end - begin));
    }
    static std::wstring ToHexString(const std::vector<std::uint8_t>& data) { return ToHexString(data.data(), data.size()); }
    // Pairs of hexadecimal digits in either case; an odd length or any other character throws
    // CFormatException ("Invalid base 16 string").
    static std::vector<std::uint8_t> FromHexString(const wchar_t* text);
    // Standard Base64; white space is skipped anywhere. A bad character or an incomplete last
    // group throws CFormatException ("Invalid base 64 string").
    static std::vector<std::uint8_t> FromBase64String(const wchar_t* text);
    static std::vector<std::uint8_t> FromBase64String(const std::wstring& text) { return FromBase64String(text.c_str()); }

    // Decimal text: leading white space and a sign are accepted, nothing may follow the digits.
    // Null text throws CArgumentNullException ("value"); empty, malformed or out-of-range text
    // throws CArgumentException ("value").
    static std::int32_t ToInt32(const wchar_t* text);
    static std::int64_t ToInt64(const wchar_t* text);
    static std::uint32_t ToUInt32(const wchar_t* text);
    static std::int32_t ToInt32(const std::wstring& text) { return ToInt32(text.c_str()); }
    static std::int64_t ToInt64(const std::wstring& text) { return ToInt64(text.c_str()); }
    static std::uint32_t ToUInt32(const std::wstring& text) { return ToUInt32(text.c_str()); }

    // Plain decimal text; a byte is written as a number, not as a character.
    template <std::integral T>
    static std::wstring ToString(T value) {
        if constexpr (std::is_signed_v<T>) {
            return std::to_wstring(static_cast<long long>(value));
        } else {
            return std::to_wstring(static_cast<unsigned long long>(value));
        }
    }
};

}  // namespace KVCore
