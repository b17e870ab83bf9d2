/*
 * Turns attribute text into typed values through one explicit specialisation per target type, each
 * handing the text to that type's own parser. With no general definition here, a target without a
 * specialisation fails to link.
 */
#include "NativeFramework/KVCore/KVXml/XmlConvert.h"

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVXml {

template <>
std::wstring XmlConvert::To<std::wstring>(const std::wstring& text) {
    return text;
}

template <>
bool XmlConvert::To<bool>(const std::wstring& text) {
    // The match is exact: "True", " true" and an empty string all reach the throw, which passes
    // the offending text on.
    if (text == L"true" || text == L"1") return true;
    if (text == L"false" || text == L"0") return false;
    KV_THROW(KVCore::CArgumentOutOfRangeException, L"value", text, nullptr);
}

template <>
int XmlConvert::To<int>(const std::wstring& text) {
    return KVCore::CConvert::ToInt32(text);
}

template <>
unsigned int XmlConvert::To<unsigned int>(const std::wstring& text) {
    return KVCore::CConvert::ToUInt32(text);
}

template <>
std::int64_t XmlConvert::To<std::int64_t>(const std::wstring& text) {
    return KVCore::CConvert::ToInt64(text);
}

template <>
KVCore::CGuid XmlConvert::To<KVCore::CGuid>(const std::wstring& text) {
    return KVCore::CGuid::Parse(text);
}

template <>
KVCore::CVersion XmlConvert::To<KVCore::CVersion>(const std::wstring& text) {
    return KVCore::CVersion(text);
}

template <>
KVCore::CDateTime XmlConvert::To<KVCore::CDateTime>(const std::wstring& text) {
    // The text must follow the round-trip format "O"; other date layouts are not tried.
    return KVCore::CDateTime::ParseExact(text.c_str(), L"O");
}

}  // namespace KVXml
