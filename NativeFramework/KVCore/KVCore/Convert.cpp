/*
 * Converts hexadecimal, Base64 and decimal text to bytes or integers, and bytes to hexadecimal.
 * The CConvert methods check for null and empty text, then pass the work to the helpers above
 * them. The hexadecimal and integer helpers report bad input through their result and CConvert
 * throws, while the Base64 helpers throw themselves. Nothing is kept between calls, and a failed
 * conversion gives no partial result.
 */
#include "NativeFramework/KVCore/KVCore/Convert.h"

#include <cwchar>
#include <limits>
#include <optional>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore {

// Named helpers, so that their failures carry these names.
class CBase16 {
public:
    // Gives the digit's value, 0 to 15, in either case. On false the output is left unchanged.
    static bool HexToByte(wchar_t c, std::uint8_t& value);
};

class CBase64 {
public:
    static bool IsInBase64(wchar_t c);
    // Narrower than IsCrtSpace below: vertical tab and form feed are not skipped, and so count as
    // bad characters in Base64.
    static bool IsWhiteSpace(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }
    static std::uint8_t Value(wchar_t c);
    static std::vector<std::uint8_t> Decode(std::wstring_view text);
};

namespace {

// Reads a decimal number as the C run-time's wcstol family does (leading white space, one
// sign, digits) into a magnitude; false when the magnitude does not fit 64 bits.
struct ParsedInteger {
    // Also set for "-0", so users must look at the magnitude as well.
    bool negative = false;
    std::uint64_t magnitude = 0;
    // Once set it stays set, and the magnitude no longer means anything.
    bool overflow = false;
    std::size_t consumed = 0;  // 0 when no digit was read
};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool IsCrtSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

ParsedInteger ReadDecimal(std::wstring_view text) {
    ParsedInteger result;
    std::size_t i = 0;
    while (i < text.size() && IsCrtSpace(text[i])) ++i;
    // At most one sign is taken. In "+-5" the minus is not a digit, so nothing is read and
    // consumed is 0.
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) result.negative = text[i++] == L'-';
    const std::size_t digitsStart = i;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
        const unsigned digit = static_cast<unsigned>(text[i] - L'0');
        // Tests before multiplying, since the product itself could wrap. With 1844674407370955161
        // read so far, a digit 5 just reaches the 64-bit maximum and a 6 overflows. Scanning goes
        // on either way, so that consumed covers the whole number.
        if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) result.overflow = true;
        else result.magnitude = result.magnitude * 10 + digit;
        ++i;
    }
    result.consumed = i == digitsStart ? 0 : i;
    return result;
}

// The whole text as a T: nothing when characters are left after the number, no digit was
// read, or the value lies outside T. A value outside T is refused rather than clamped: a
// clamped count or size would pass on silently as a different number.
template <class T>
std::optional<T> ParseWhole(std::wstring_view text) {
    const ParsedInteger parsed = ReadDecimal(text);
    // Blank text or a lone sign has consumed 0 but a size above 0, and is refused. Empty text
    // would pass as 0, because both are 0, so callers must reject it first.
    if (parsed.consumed != text.size() || parsed.overflow) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        // The negative side reaches one further: for 32 bits, 2147483647 but -2147483648.
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (parsed.negative ? 1 : 0);
        if (parsed.magnitude > limit) return std::nullopt;
        // Negates in unsigned arithmetic, where the minimum does not overflow: 0 - 2147483648
        // wraps, and its low 32 bits are -2147483648.
        return parsed.negative ? static_cast<T>(0 - parsed.magnitude) : static_cast<T>(parsed.magnitude);
    } else {
        // "-0" is accepted as 0, while "-1" is refused instead of wrapping to 4294967295.
        if (parsed.magnitude > std::numeric_limits<T>::max() || (parsed.negative && parsed.magnitude != 0)) {
            return std::nullopt;
        }
        return static_cast<T>(parsed.magnitude);
    }
}

std::wstring InvalidIntegerMessage(const wchar_t* text) {
    return CString::Format(CResources::GetString(ResourceId::InvalidInteger).c_str(), text);
}

}  // namespace

bool CBase16::HexToByte(wchar_t c, std::uint8_t& value) {
    if (c >= L'0' && c <= L'9') value = static_cast<std::uint8_t>(c - L'0');
    else if (c >= L'a' && c <= L'f') value = static_cast<std::uint8_t>(c - L'a' + 10);
    else if (c >= L'A' && c <= L'F') value = static_cast<std::uint8_t>(c - L'A' + 10);
    else return false;
    return true;
}

// Returns true or throws, which is why Decode ignores the result.
bool CBase64::IsInBase64(wchar_t c) {
    const bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'+' ||
                    c == L'/' || c == L'=';
    if (!ok) KV_THROW(CFormatException, CResources::GetString(ResourceId::InvalidBase64));
    return ok;
}

// Expects a character that IsInBase64 has accepted; anything else would silently become 0.
std::uint8_t CBase64::Value(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return static_cast<std::uint8_t>(c - L'A');
    if (c >= L'a' && c <= L'z') return static_cast<std::uint8_t>(c - L'a' + 26);
    if (c >= L'0' && c <= L'9') return static_cast<std::uint8_t>(c - L'0' + 52);
    if (c == L'+') return 62;
    if (c == L'/') return 63;
    // "=" outside the padding places of a group counts as zero bits.
    return 0;
}

std::vector<std::uint8_t> CBase64::Decode(std::wstring_view text) {
    std::size_t length = text.size();
    while (length > 0 && IsWhiteSpace(text[length - 1])) --length;
    std::vector<std::uint8_t> bytes;
    // An upper bound of three bytes for each group begun; padding and inner white space make the
    // real count smaller.
    bytes.reserve((length + 3) / 4 * 3);
    wchar_t group[4];
    int filled = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        if (IsWhiteSpace(c)) continue;
        IsInBase64(c);
        group[filled++] = c;
        if (filled < 4) continue;
        filled = 0;
        // Joins four 6-bit values into 24 bits: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E and
        // the bytes 4D 61 6E.
        const std::uint32_t bits = (static_cast<std::uint32_t>(Value(group[0])) << 18) |
                                   (static_cast<std::uint32_t>(Value(group[1])) << 12) |
                                   (static_cast<std::uint32_t>(Value(group[2])) << 6) | Value(group[3]);
        bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
        // Padding shortens the group: "TWE=" gives two bytes and "TQ==" one. It is looked at in
        // each group, so further groups may follow a padded one.
        if (group[3] == L'=') {
            if (group[2] != L'=') bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
        } else {
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
            bytes.push_back(static_cast<std::uint8_t>(bits));
        }
    }
    // One to three characters are left over. Padding is therefore required: "TQ" throws where
    // "TQ==" decodes.
    if (filled != 0) KV_THROW(CFormatException, CResources::GetString(ResourceId::InvalidBase64));
    return bytes;
}

std::wstring CConvert::ToHexString(const std::uint8_t* data, std::size_t length) {
    std::wstring text;
    // Comes before the null check because an empty vector may have a null data pointer, and must
    // give empty text.
    if (length == 0) return text;
    if (data == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    text.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        text += L"0123456789ABCDEF"[data[i] >> 4];
        text += L"0123456789ABCDEF"[data[i] & 0xF];
    }
    return text;
}

std::vector<std::uint8_t> CConvert::FromHexString(const wchar_t* text) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    const std::wstring_view view(text);
    std::vector<std::uint8_t> bytes;
    if (view.empty()) return bytes;
    // With an even length, view[i + 1] in the loop stays inside the text.
    if (view.size() % 2 != 0) KV_THROW(CFormatException, CResources::GetString(ResourceId::InvalidBase16));
    bytes.reserve(view.size() / 2);
    for (std::size_t i = 0; i < view.size(); i += 2) {
        std::uint8_t high = 0, low = 0;
        // White space and a "0x" prefix are refused too, since only digits count.
        if (!CBase16::HexToByte(view[i], high) || !CBase16::HexToByte(view[i + 1], low)) {
            KV_THROW(CFormatException, CResources::GetString(ResourceId::InvalidBase16));
        }
        // The first digit is the high half: "4a" gives 4 and 10, hence 0x4A.
        bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return bytes;
}

std::vector<std::uint8_t> CConvert::FromBase64String(const wchar_t* text) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    if (*text == L'\0') return {};
    return CBase64::Decode(text);
}

std::int32_t CConvert::ToInt32(const wchar_t* text) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    // Needed before ParseWhole, which would read empty text as 0.
    if (*text == L'\0') KV_THROW(CArgumentException, L"value", CResources::GetString(ResourceId::CannotBeEmpty));
    const std::optional<std::int32_t> value = ParseWhole<std::int32_t>(text);
    if (!value) KV_THROW(CArgumentException, L"value", InvalidIntegerMessage(text));
    return *value;
}

std::int64_t CConvert::ToInt64(const wchar_t* text) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    if (*text == L'\0') KV_THROW(CArgumentException, L"value", CResources::GetString(ResourceId::CannotBeEmpty));
    // Accepts -9223372036854775808 but refuses 9223372036854775808, which is one above the
    // maximum.
    const std::optional<std::int64_t> value = ParseWhole<std::int64_t>(text);
    if (!value) KV_THROW(CArgumentException, L"value", InvalidIntegerMessage(text));
    return *value;
}

std::uint32_t CConvert::ToUInt32(const wchar_t* text) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    if (*text == L'\0') KV_THROW(CArgumentException, L"value", CResources::GetString(ResourceId::CannotBeEmpty));
    // The largest value accepted is 4294967295; 4294967296 throws and is not reduced to 0.
    const std::optional<std::uint32_t> value = ParseWhole<std::uint32_t>(text);
    if (!value) KV_THROW(CArgumentException, L"value", InvalidIntegerMessage(text));
    return *value;
}

}  // namespace KVCore
