#pragma once
// Conversions between the agent's narrow text (UTF-8) and wxWidgets' wide text.
#include <string>

#include <wx/string.h>

namespace Orvena::Common {

// Never fails: text that is not valid UTF-8 is taken byte by byte as Latin-1, so no input is
// lost to an empty result.
wxString WxStringFromStdString(const std::string& text);

// The UTF-8 form of a wide text.
std::string StdStringFromWxString(const wxString& text);

// The UTF-8 form of a wide text, under the name the agent's parts call it by.
std::string ToUtf8(const wxString& text);

}  // namespace Orvena::Common
