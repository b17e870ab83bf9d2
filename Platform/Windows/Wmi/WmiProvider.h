#pragma once
// The WMI provider of this machine. Without a fixture it answers from the machine's live facts
// (WmiLive.h). A fixture machine describes its namespaces, classes,
// instances and associations in <root>/wmi/machine.json and records every query text it
// answers in <root>/wmi/queries.jsonl (one JSON object per line: namespace and query, so line
// breaks in a query survive). Values are typed as WMI gives them: texts, text arrays, 16/32-bit
// integers, booleans, unsigned and signed 64-bit integers as decimal text, CIM date-times as
// text; a property without a value is not delivered.
//
// The fixture file:
//   {"namespaces": {"ROOT\\CIMV2": {"classes": {"Win32_OperatingSystem": [{...}, ...]},
//                                   "associations": [{"from": path, "to": path, "assocClass": name}]}}}
// An instance is an object of properties. A JSON text is a string, true/false a boolean, a
// whole number a signed 32-bit integer, an array of texts a text array, null a property
// without value; other types are written {"uint32": 5}, {"uint16": 5}, {"sint16": -1},
// {"uint8": 5}, {"uint64": "123"}, {"sint64": "-5"}, {"datetime": "20230102030405.000000+060"}.
// "__RELPATH" names an instance for associations; "__CLASS" is added by the provider.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Platform::Wmi {

// CIM types, with WMI's numbers.
enum class CimType : std::uint16_t {
    SInt16 = 2,
    SInt32 = 3,
    String = 8,
    Boolean = 11,
    UInt8 = 17,
    UInt16 = 18,
    UInt32 = 19,
    SInt64 = 20,
    UInt64 = 21,
    DateTime = 101,
    StringArray = 0x2008,
};

struct Value {
    CimType type = CimType::String;
    // Texts (also the 64-bit integers and date-times), text arrays, booleans, other integers.
    std::variant<std::wstring, std::vector<std::wstring>, bool, std::int64_t> data;
};

struct Property {
    std::wstring name;
    Value value;
};

struct Object {
    std::wstring className;
    std::vector<Property> properties;
    // The property of that name (any case), or null when it was not delivered.
    const Value* Find(std::wstring_view name) const;
};

// Result codes of a refused query, with WMI's values.
inline constexpr std::int32_t WBEM_E_INVALID_NAMESPACE = static_cast<std::int32_t>(0x8004100E);
inline constexpr std::int32_t WBEM_E_INVALID_CLASS = static_cast<std::int32_t>(0x80041010);
inline constexpr std::int32_t WBEM_E_INVALID_QUERY = static_cast<std::int32_t>(0x80041017);
inline constexpr std::int32_t WBEM_E_NOT_FOUND = static_cast<std::int32_t>(0x80041002);
inline constexpr std::int32_t WBEM_E_FAILED = static_cast<std::int32_t>(0x80041001);

std::filesystem::path FixturePath();
std::filesystem::path QueryRecordPath();

// Runs `query` in `nameSpace` ("ROOT\CIMV2", any case) on this machine's fixture, or without
// one on this machine's live facts (WmiLive.h): the objects in instance order, or the WBEM
// error.
std::expected<std::vector<Object>, std::int32_t> ExecQuery(std::wstring_view nameSpace, std::wstring_view query);

}  // namespace Platform::Wmi
