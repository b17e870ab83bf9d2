/*
 * Turns the attribute text of deployment options into booleans, integers, dates and one-digit
 * choices. Text that the framework conversions reject ends in an exception, whereas ToSmallEnum
 * answers 0.
 */
#include "Deployment/KVDeployment/OptionText.h"

#include <algorithm>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVXml/XmlConvert.h"

namespace KVDeployment::OptionText {

bool ToBool(const std::wstring& text) { return KVXml::XmlConvert::To<bool>(text); }

std::uint32_t ToUInt32(const std::wstring& text) { return KVCore::CConvert::ToUInt32(text); }

std::int64_t ToInt64(const std::wstring& text) { return KVCore::CConvert::ToInt64(text); }

KVCore::CDateTime ToRoundTripDateTime(const std::wstring& text) {
    return KVCore::CDateTime::ParseExact(text.c_str(), L"O");
}

std::uint8_t ToSmallEnum(const std::wstring& text, std::initializer_list<std::uint8_t> allowed) {
    // With allowed {1, 2}, "2" gives 2, while "3", "12" and "" all give 0; the length test also
    // keeps text[0] off an empty string.
    if (text.size() != 1 || text[0] < L'0' || text[0] > L'9') return 0;
    const auto value = static_cast<std::uint8_t>(text[0] - L'0');
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end() ? value : 0;
}

std::optional<bool> FindBoolAttribute(KVXml::CXmlReader& reader, const wchar_t* name) {
    for (const KVXml::CXmlAttribute& attribute : reader.GetAttributes()) {
        if (attribute.IsNamed(name)) return ToBool(attribute.GetValue());
    }
    // Lets the caller tell a missing attribute from an explicit "false".
    return std::nullopt;
}

}  // namespace KVDeployment::OptionText
