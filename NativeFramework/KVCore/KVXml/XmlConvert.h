#pragma once
// Attribute text to typed values.
#include <cstdint>
#include <string>

#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/Version.h"

namespace KVXml {

class XmlConvert {
public:
    // One specialisation per target: std::wstring (unchanged), bool ("true"/"1", "false"/"0",
    // exact; anything else CArgumentOutOfRangeException "value"), int, unsigned int and
    // std::int64_t (CConvert), CGuid (CGuid::Parse), CVersion (its text constructor) and
    // CDateTime (ParseExact with "O").
    template <class T>
    static T To(const std::wstring& text);
};

template <>
std::wstring XmlConvert::To<std::wstring>(const std::wstring& text);
template <>
bool XmlConvert::To<bool>(const std::wstring& text);
template <>
int XmlConvert::To<int>(const std::wstring& text);
template <>
unsigned int XmlConvert::To<unsigned int>(const std::wstring& text);
template <>
std::int64_t XmlConvert::To<std::int64_t>(const std::wstring& text);
template <>
KVCore::CGuid XmlConvert::To<KVCore::CGuid>(const std::wstring& text);
template <>
KVCore::CVersion XmlConvert::To<KVCore::CVersion>(const std::wstring& text);
template <>
KVCore::CDateTime XmlConvert::To<KVCore::CDateTime>(const std::wstring& text);

}  // namespace KVXml
