#include "Platform/AgentCommon/WxTextConversions.h"

#include <fmt/format.h>
#include <wx/strconv.h>

#include "Platform/Windows/System/WideText.h"

namespace Orvena::Common {
namespace {

// The coder keeps each byte that is not UTF-8 as one of these code points (and no UTF-8 text
// decodes to one, as encoded surrogates are not UTF-8): finding one is finding the bad byte.
constexpr wchar_t kKeptByteFirst = 0xDC80;
constexpr wchar_t kKeptByteLast = 0xDCFF;

std::size_t Utf8Length(wchar_t c) {
    const auto code = static_cast<std::uint32_t>(c);
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// The wide text and, when the UTF-8 was not valid, why.
std::wstring Decode(std::string_view text, std::optional<std::string>& refusal) {
    std::wstring wide = Platform::FromUtf8(text, Platform::InvalidText::KeepBytes);
    std::size_t offset = 0;
    for (const wchar_t c : wide) {
        if (c >= kKeptByteFirst && c <= kKeptByteLast) {
            refusal = fmt::format("byte 0x{:02X} at offset {} does not begin a UTF-8 character",
                                  static_cast<unsigned>(c - 0xDC00), offset);
            break;
        }
        offset += Utf8Length(c);
    }
    return wide;
}

}  // namespace

std::optional<std::string> Utf8Refusal(std::string_view text) {
    std::optional<std::string> refusal;
    // Plain ASCII, most of what the agent reads, needs no decoding.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            Decode(text, refusal);
            break;
        }
    }
    return refusal;
}

std::expected<wxString, std::string> WxStringFromUtf8(std::string_view text) {
    std::optional<std::string> refusal;
    const std::wstring wide = Decode(text, refusal);
    if (refusal) return std::unexpected(*refusal);
    return wxString(wide.data(), wide.size());
}

wxString WxStringFromStdString(const std::string& text) {
    if (auto converted = WxStringFromUtf8(text)) return std::move(*converted);
    return wxString(text.data(), wxConvISO8859_1, text.size());
}

std::string StdStringFromWxString(const wxString& text) {
    // Read where the text lies: a copy would cost four bytes a character, 16 MB for a node's
    // answer of 4 MB on its way to the JSON reader.
    const auto wide = text.wc_str();
    return Platform::ToUtf8(std::wstring_view(static_cast<const wchar_t*>(wide), text.length()),
                            Platform::InvalidText::Replace);
}

std::string ToUtf8(const wxString& text) { return StdStringFromWxString(text); }

}  // namespace Orvena::Common
