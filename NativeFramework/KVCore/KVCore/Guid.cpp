/*
 * Creates random GUIDs, reads them from text and writes them back in four forms. Parsing and
 * generation both fill 16 bytes in the order of the text's digits, then assemble the integer
 * fields from them by shifts, so the result does not depend on the host's byte order. Formatting
 * builds the hyphenated form first and derives the others from it.
 */
#include "NativeFramework/KVCore/KVCore/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cwctype>
#include <optional>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVCore {
namespace {

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// The 36-character hyphenated form, as the RPC run-time converts it; nothing else.
std::optional<KVWin32::GUID> FromString(std::wstring_view text) {
    // The exact length also keeps the reads of text[i + 1] below in range: the last pair is at 34
    // and 35.
    if (text.size() != 36) return std::nullopt;
    std::uint8_t bytes[16];
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        // Each group between hyphens has an even number of digits, so a pair never straddles a
        // hyphen and exactly 16 bytes are filled.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != L'-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[b++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    KVWin32::GUID guid;
    // The first byte is the most significant: "00112233" gives Data1 = 0x00112233.
    guid.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                 static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int k = 0; k < 8; ++k) guid.Data4[k] = bytes[8 + k];
    return guid;
}

}  // namespace

CGuid CGuid::NewGuid() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled.
    while (filled < sizeof(bytes)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            KV_THROW(KVWin32::CWin32Exception, KVWin32::RPC_S_UUID_NO_ADDRESS, nullptr);
        }
        filled += static_cast<std::size_t>(got);
    }
    KVWin32::GUID guid;
    guid.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                 static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 (random) in the high bits of Data3, the RFC 4122 variant in Data4[0].
    guid.Data3 = static_cast<std::uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
    // Keeps six random bits and sets the top two to 10: 0xFF becomes 0xBF, so the fourth group
    // starts with 8, 9, a or b.
    guid.Data4[0] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    for (int k = 1; k < 8; ++k) guid.Data4[k] = bytes[8 + k];
    return CGuid(guid);
}

CGuid CGuid::Parse(const wchar_t* text) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"guid", nullptr);
    if (*text == L'\0') KV_THROW(CArgumentException, L"guid", nullptr);
    std::wstring_view view(text);
    // The empty check above makes front() valid. substr cuts at the end of the text, so a short
    // text after "{" reaches FromString and fails its length check.
    if (view.front() == L'{') view = view.substr(1, 36);
    const std::optional<KVWin32::GUID> guid = FromString(view);
    if (!guid) KV_THROW(CArgumentException, L"guid", CString::Format(L"Invalid GUID string '%s'", text));
    return CGuid(*guid);
}

std::wstring CGuid::ToString(const wchar_t* format) const {
    wchar_t form = L'D';
    if (format != nullptr && *format != L'\0') {
        form = static_cast<wchar_t>(std::towupper(*format));
        // Only a single letter passes; "DD" is rejected by its second character.
        if (format[1] != L'\0' || (form != L'B' && form != L'D' && form != L'N' && form != L'P')) {
            KV_THROW(CArgumentOutOfRangeException, L"format", format, nullptr);
        }
    }
    // The zero padding keeps the field widths fixed: Data1 = 0x1A prints as "0000001a".
    const std::wstring text =
        CString::Format(L"%08lx-%04hx-%04hx-%02x%02x-%02x%02x%02x%02x%02x%02x", m_guid.Data1, m_guid.Data2,
                        m_guid.Data3, m_guid.Data4[0], m_guid.Data4[1], m_guid.Data4[2], m_guid.Data4[3],
                        m_guid.Data4[4], m_guid.Data4[5], m_guid.Data4[6], m_guid.Data4[7]);
    switch (form) {
        case L'B': return L"{" + text + L"}";
        case L'P': return L"(" + text + L")";
        case L'N': return CString::Replace(text, L"-", L"");
        default: return text;
    }
}

// Compares the integer fields by value, not by memory: Data1 of 1 sorts before 256, which a byte
// comparison on a little-endian machine would reverse.
std::strong_ordering CGuid::operator<=>(const CGuid& other) const {
    if (auto c = m_guid.Data1 <=> other.m_guid.Data1; c != 0) return c;
    if (auto c = m_guid.Data2 <=> other.m_guid.Data2; c != 0) return c;
    if (auto c = m_guid.Data3 <=> other.m_guid.Data3; c != 0) return c;
    const int c = std::memcmp(m_guid.Data4, other.m_guid.Data4, sizeof(m_guid.Data4));
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace KVCore
