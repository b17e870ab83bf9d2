#pragma once
// Conversions between the agent's narrow text (UTF-8) and wxWidgets' wide text. Every one goes
// through the platform's one UTF-8 coder, never through the C library's multibyte functions or
// wxString's own narrow constructors: the agent runs in the "C" locale, where those turn any
// character past ASCII into an empty text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <wx/string.h>

namespace Orvena::Common {

// Why the text is not UTF-8 ("byte 0xFF at offset 3 does not begin a UTF-8 character"), or
// nothing when it is. Overlong forms, encoded surrogates and cut sequences are not UTF-8.
std::optional<std::string> Utf8Refusal(std::string_view text);

// Wide text from UTF-8 that must arrive whole, as a task's texts must: every character is kept
// (outside the Basic Multilingual Plane too), and text that is not UTF-8 is refused with the
// reason above rather than changed.
std::expected<wxString, std::string> WxStringFromUtf8(std::string_view text);

// Never fails: UTF-8 converts as WxStringFromUtf8 does, and text that is not UTF-8 is taken
// byte by byte as Latin-1, so no input is lost to an empty result. For the agent's own stored
// texts; text from a sender is checked with WxStringFromUtf8 first.
wxString WxStringFromStdString(const std::string& text);

// The UTF-8 form of a wide text; a lone surrogate, which no UTF-8 can hold, becomes U+FFFD.
std::string StdStringFromWxString(const wxString& text);

// The UTF-8 form of a wide text, under the name the agent's parts call it by.
std::string ToUtf8(const wxString& text);

}  // namespace Orvena::Common
