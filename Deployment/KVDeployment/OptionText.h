#pragma once
// Conversions the readers of the deployment options share: attribute text to the values the
// options keep, with the framework's conversions and their exceptions.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "NativeFramework/KVCore/KVCore/DateTime.h"

namespace KVXml {
class CXmlReader;
}

namespace KVDeployment::OptionText {

// "true", "1", "false" or "0", exactly; anything else CArgumentOutOfRangeException ("value").
bool ToBool(const std::wstring& text);
std::uint32_t ToUInt32(const std::wstring& text);
std::int64_t ToInt64(const std::wstring& text);
// The round-trip form "O"; the kind tells whether the text carried a zone.
KVCore::CDateTime ToRoundTripDateTime(const std::wstring& text);
// A one-digit option: the digit when it is one of `allowed`, else 0 (the packages' own rule
// for options that are out of range).
std::uint8_t ToSmallEnum(const std::wstring& text, std::initializer_list<std::uint8_t> allowed);
// Walks the attributes of the current element up to the named one and returns its boolean
// value; none when the element lacks it. The walk leaves the reader on an attribute.
std::optional<bool> FindBoolAttribute(KVXml::CXmlReader& reader, const wchar_t* name);
// Reads on from the element the reader stands on to its end tag (at once for an element
// without content, or at the end of the document), calling `onChild` for every element
// inside it with the reader on that element.
template <class OnChild>
void ForEachChildElement(KVXml::CXmlReader& reader, OnChild&& onChild);

}  // namespace KVDeployment::OptionText

#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeployment::OptionText {

template <class OnChild>
void ForEachChildElement(KVXml::CXmlReader& reader, OnChild&& onChild) {
    reader.MoveToElement();
    if (reader.GetNodeType() != KVXml::XmlNodeType_Element || reader.IsEmptyElement()) return;
    const std::uint32_t depth = reader.GetDepth();
    for (;;) {
        const std::int32_t type = reader.Read();
        if (type == KVXml::XmlNodeType_None) return;
        if (type == KVXml::XmlNodeType_EndElement && reader.GetDepth() == depth) return;
        if (type == KVXml::XmlNodeType_Element) onChild(reader);
    }
}

}  // namespace KVDeployment::OptionText
