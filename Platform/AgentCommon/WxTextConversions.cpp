#include "Platform/AgentCommon/WxTextConversions.h"

#include <wx/strconv.h>

namespace Orvena::Common {

wxString WxStringFromStdString(const std::string& text) {
    if (text.empty()) return wxString();
    wxString converted = wxString::FromUTF8(text.data(), text.size());
    if (converted.empty()) converted = wxString(text.data(), wxConvISO8859_1, text.size());
    return converted;
}

std::string StdStringFromWxString(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

std::string ToUtf8(const wxString& text) { return StdStringFromWxString(text); }

}  // namespace Orvena::Common
