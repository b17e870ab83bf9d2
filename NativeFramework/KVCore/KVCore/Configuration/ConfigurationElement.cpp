/*
 * Turns XML nodes into typed configuration values. An element's Deserialize sets its key, asks for
 * its property list and hands each property the matching attribute or child element; the overloads
 * above it convert the node's text. Numbers are parsed leniently, so bad text gives a value and
 * not an error, while a null node throws.
 */
#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationElement.h"

#include <cwctype>
#include <limits>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore::Configuration {
namespace {

void CheckNode(const KVXml::CXmlNode& in) {
    if (in.IsNull()) KV_THROW(CArgumentNullException, L"in", nullptr);
}

// The C library's wide atol at a given width: never fails, saturates on overflow.
template <class T>
T ParseLikeAtol(const std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    // Accumulate towards the sign so the most negative value is reachable.
    T value = 0;
    bool saturated = false;
    // Stops at the first character that is no digit: "12abc" gives 12 and "abc" gives 0.
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const T digit = static_cast<T>(text[i] - L'0');
        if (saturated) continue;
        if (!negative) {
            // Tests before multiplying, as signed overflow is undefined. At 32 bits, 214748364
            // followed by 7 still fits and gives 2147483647; followed by 8 the limit drops to
            // 214748363 and the value saturates.
            if (value > (std::numeric_limits<T>::max() - digit) / 10) {
                value = std::numeric_limits<T>::max();
                saturated = true;
            } else {
                value = value * 10 + digit;
            }
        } else {
            // The mirror image: -214748364 takes an 8 to reach -2147483648, and a 9 saturates.
            if (value < (std::numeric_limits<T>::min() + digit) / 10) {
                value = std::numeric_limits<T>::min();
                saturated = true;
            } else {
                value = value * 10 - digit;
            }
        }
    }
    return value;
}

}  // namespace

void Deserialize(std::wstring& value, const KVXml::CXmlNode& in) {
    CheckNode(in);
    value = in.GetText();
}

void Deserialize(bool& value, const KVXml::CXmlNode& in) {
    CheckNode(in);
    const std::wstring text = in.GetText();
    static constexpr std::wstring_view kTrue = L"true";
    // Only "true" in any letter case counts. Text such as "1" or " true" gives false, without an
    // error.
    value = text.size() == kTrue.size();
    for (std::size_t i = 0; value && i < text.size(); ++i) {
        value = std::towlower(static_cast<wint_t>(text[i])) == static_cast<wint_t>(kTrue[i]);
    }
}

void Deserialize(unsigned int& value, const KVXml::CXmlNode& in) {
    CheckNode(in);
    // Parsed as signed and then converted, so "-1" becomes 4294967295 and "3000000000" stops at
    // 2147483647.
    value = static_cast<unsigned int>(ParseLikeAtol<std::int32_t>(in.GetText()));
}

void Deserialize(long long& value, const KVXml::CXmlNode& in) {
    CheckNode(in);
    value = ParseLikeAtol<long long>(in.GetText());
}

void CConfigurationElement::Deserialize(const KVXml::CXmlNode& node) {
    if (node.IsNull()) KV_THROW(CArgumentNullException, L"xmlIn", nullptr);
    // The key stays "none" when the name attribute is missing or empty.
    m_key = L"none";
    const KVXml::CXmlNode nameAttribute = node.GetAttributeNode(L"name");
    if (!nameAttribute.IsNull()) {
        std::wstring name = nameAttribute.GetText();
        if (!name.empty()) m_key = std::move(name);
    }

    std::vector<CConfigurationPropertyBase*> properties;
    GetProperties(properties);
    for (CConfigurationPropertyBase* property : properties) {
        // An attribute wins over a child element of the same name.
        KVXml::CXmlNode source = node.GetAttributeNode(property->GetName());
        if (source.IsNull()) source = node.SelectSingleNode(property->GetName());
        if (source.IsNull()) {
            if (property->IsRequired()) {
                KV_THROW(CConfigurationException,
                         CString::Format(L"Element '%s' missing required attribute or child element '%s'.",
                                         node.GetNodeName(), property->GetName()));
            }
            // An optional property that is absent keeps the value it had.
            continue;
        }
        property->Deserialize(source);
    }
}

}  // namespace KVCore::Configuration
