/*
 * Answers WQL queries from a JSON description of a machine, either the fixture file or, when that
 * cannot be opened, the live facts in the same form. ExecQuery parses the query, picks the
 * namespace and turns all of its instances into Objects through ToObject and ToValue. A SELECT
 * then filters them with Matches and trims them with Narrowed, while an association query follows
 * the stored links by comparing object paths with PathNames. Exceptions from the JSON or the
 * conversions end in ExecQuery as WBEM_E_FAILED. The state kept between calls is on disk: the
 * fixture and the query record.
 */
#include "Platform/Windows/Wmi/WmiProvider.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Wmi/WmiLive.h"
#include "Platform/Windows/Wmi/WmiQuery.h"

namespace Platform::Wmi {
namespace {

using json = nlohmann::json;

// WMI names (namespaces, classes, properties) and WQL text comparisons ignore case.
bool SameName(std::wstring_view a, std::wstring_view b) { return FileNamesEqual(a, b); }

// A fixture value that is not of a type the provider knows makes the whole fixture invalid:
// a test should not pass on a value WMI would never deliver.
std::optional<Value> ToValue(const json& value) {
    if (value.is_string()) return Value{CimType::String, FromUtf8(value.get<std::string>())};
    if (value.is_boolean()) return Value{CimType::Boolean, value.get<bool>()};
    // A bare integer is sint32, so 3000000000 throws here, while {"uint32": 3000000000} is
    // accepted below.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < INT32_MIN || number > INT32_MAX) throw std::invalid_argument("sint32 out of range");
        return Value{CimType::SInt32, number};
    }
    if (value.is_array()) {
        std::vector<std::wstring> texts;
        for (const auto& item : value) texts.push_back(FromUtf8(item.get<std::string>()));
        return Value{CimType::StringArray, std::move(texts)};
    }
    // What remains must be an object with exactly one member, whose key names the type and whose
    // value is the content.
    if (!value.is_object() || value.size() != 1) throw std::invalid_argument("unknown value form");
    const auto entry = value.begin();
    const std::string type = entry.key();
    const json& content = entry.value();
    // Both bounds are inclusive. Every narrow integer type is held as int64, with the CIM type
    // kept beside it, so Matches needs a single integer case.
    const auto ranged = [&content](CimType cim, std::int64_t low, std::int64_t high) {
        const auto number = content.get<std::int64_t>();
        if (number < low || number > high) throw std::invalid_argument("integer out of range");
        return Value{cim, number};
    };
    if (type == "uint32") return ranged(CimType::UInt32, 0, UINT32_MAX);
    if (type == "uint16") return ranged(CimType::UInt16, 0, UINT16_MAX);
    if (type == "sint16") return ranged(CimType::SInt16, INT16_MIN, INT16_MAX);
    if (type == "uint8") return ranged(CimType::UInt8, 0, UINT8_MAX);
    // 64-bit integers stay text and are not checked for being numeric; get throws if the JSON
    // holds a number instead.
    if (type == "uint64") return Value{CimType::UInt64, FromUtf8(content.get<std::string>())};
    if (type == "sint64") return Value{CimType::SInt64, FromUtf8(content.get<std::string>())};
    if (type == "datetime") return Value{CimType::DateTime, FromUtf8(content.get<std::string>())};
    throw std::invalid_argument("unknown type " + type);
}

Object ToObject(const std::wstring& className, const json& instance) {
    Object object{className, {{L"__CLASS", Value{CimType::String, className}}}};
    for (const auto& [name, value] : instance.items()) {
        // A null property is left out, so Find returns nullptr for it, just as for one that was
        // never given.
        if (value.is_null()) continue;
        // ToValue returns a value or throws, so the optional is not empty here.
        object.properties.push_back({FromUtf8(name), *ToValue(value)});
    }
    return object;
}

// The properties a SELECT list keeps: those asked for and the system properties.
Object Narrowed(const Object& object, const std::vector<std::wstring>& names) {
    // An empty list keeps the whole object.
    if (names.empty()) return object;
    Object narrowed{object.className, {}};
    for (const auto& property : object.properties) {
        // Names starting with "__", such as __CLASS and __RELPATH, survive any list. The result
        // keeps the object's own property order, and a requested name the object lacks is simply
        // absent.
        bool keep = property.name.starts_with(L"__");
        for (const auto& name : names) keep = keep || SameName(name, property.name);
        if (keep) narrowed.properties.push_back(property);
    }
    return narrowed;
}

// Compares across types, since the literal's form need not match the property's. An absent
// property fails every comparison, not just the not-null test.
bool Matches(const Object& object, const WqlCondition& condition) {
    const Value* value = object.Find(condition.property);
    if (condition.kind == WqlCondition::Kind::IsNotNull) return value != nullptr;
    if (value == nullptr) return false;
    if (const auto* number = std::get_if<std::int64_t>(&condition.literal)) {
        if (const auto* held = std::get_if<std::int64_t>(&value->data)) return *held == *number;
        // This is how 64-bit properties meet a number: Size = 1073741824 matches the stored text
        // "1073741824". The texts must agree exactly, so leading zeros would not match.
        if (const auto* text = std::get_if<std::wstring>(&value->data)) return *text == std::to_wstring(*number);
        if (const auto* flag = std::get_if<bool>(&value->data)) return *flag == (*number != 0);
        return false;
    }
    const auto& literal = std::get<std::wstring>(condition.literal);
    if (const auto* text = std::get_if<std::wstring>(&value->data)) return SameName(*text, literal);
    // A quoted number matches an integer property: '3' equals 3. Booleans and string arrays do not
    // match a text literal.
    if (const auto* held = std::get_if<std::int64_t>(&value->data)) return std::to_wstring(*held) == literal;
    return false;
}

// An object path names an instance by its relative path, alone or after "\\host\ns:".
bool PathNames(std::wstring_view path, const Object& object) {
    const Value* relpath = object.Find(L"__RELPATH");
    if (relpath == nullptr) return false;
    const auto& text = std::get<std::wstring>(relpath->data);
    // The leading "\\" must be checked, because a relative path can hold a colon itself:
    // Win32_LogicalDisk.DeviceID='C:' has to stay whole, while "\\host\root\cimv2:" is cut off.
    if (const auto colon = path.find(L':'); colon != std::wstring_view::npos && path.starts_with(L"\\\\")) {
        path.remove_prefix(colon + 1);
    }
    return SameName(path, text);
}

void RecordQuery(std::wstring_view nameSpace, std::wstring_view query) {
    // Append mode keeps the queries of earlier calls, one JSON object to a line.
    std::ofstream out(QueryRecordPath(), std::ios::app);
    out << json{{"namespace", ToUtf8(nameSpace)}, {"query", ToUtf8(query)}}.dump() << '\n';
}

}  // namespace

// Returns the first match, so the __CLASS that ToObject puts in front wins over one given in the
// JSON. The pointer refers into this object's properties and is valid only while they are
// unchanged.
const Value* Object::Find(std::wstring_view name) const {
    for (const auto& property : properties) {
        if (SameName(property.name, name)) return &property.value;
    }
    return nullptr;
}

std::filesystem::path FixturePath() { return Root() / "wmi" / "machine.json"; }
std::filesystem::path QueryRecordPath() { return Root() / "wmi" / "queries.jsonl"; }

std::expected<std::vector<Object>, std::int32_t> ExecQuery(std::wstring_view nameSpace, std::wstring_view queryText) {
    std::ifstream in(FixturePath());
    // Done before parsing, so that a query the parser rejects is recorded too. Queries answered
    // from live facts are not recorded.
    if (in) RecordQuery(nameSpace, queryText);
    const auto query = ParseWql(queryText);
    if (!query) return std::unexpected(WBEM_E_INVALID_QUERY);
    try {
        // A fixture machine, else this machine's own facts in the same form.
        const json fixture = in ? json::parse(in)
                                : LiveMachine(query->kind == WqlQuery::Kind::Select ? ToUtf8(query->className)
                                                                                     : std::string("Win32_DiskDrive"));
        // Points into fixture, which must therefore outlive its use.
        const json* space = nullptr;
        for (const auto& [name, content] : fixture.at("namespaces").items()) {
            if (SameName(FromUtf8(name), nameSpace)) space = &content;
        }
        if (space == nullptr) return std::unexpected(WBEM_E_INVALID_NAMESPACE);
        // Every instance of the namespace, by class.
        const json classes = space->value("classes", json::object());
        const json associations = space->value("associations", json::array());
        std::vector<Object> all;
        // All classes are converted, not just the one asked for, so one invalid value anywhere in
        // the namespace fails every query on it.
        for (const auto& [name, instances] : classes.items()) {
            for (const auto& instance : instances) all.push_back(ToObject(FromUtf8(name), instance));
        }
        std::vector<Object> answer;
        if (query->kind == WqlQuery::Kind::Select) {
            bool classKnown = false;
            for (const auto& object : all) {
                if (!SameName(object.className, query->className)) continue;
                classKnown = true;
                // The condition is tested on the full object before narrowing, so WHERE may name a
                // property that SELECT leaves out.
                if (!query->where || Matches(object, *query->where)) answer.push_back(Narrowed(object, query->properties));
            }
            // Without instances, the class is still known if its key is present as the query
            // spells it; the answer is then an empty list, not an error.
            if (!classKnown && !classes.contains(ToUtf8(query->className))) {
                return std::unexpected(WBEM_E_INVALID_CLASS);
            }
            return answer;
        }
        for (const auto& association : associations) {
            const std::wstring from = FromUtf8(association.at("from").get<std::string>());
            const std::wstring to = FromUtf8(association.at("to").get<std::string>());
            const std::wstring assocClass = FromUtf8(association.value("assocClass", std::string()));
            if (!query->assocClass.empty() && !SameName(assocClass, query->assocClass)) continue;
            // A link can be followed from either end: asked about a partition, the drive link
            // leads back to its disk and the logical disk link on to its letter.
            for (const auto& [near, far] : {std::pair{from, to}, std::pair{to, from}}) {
                bool fromThis = false;
                // The starting path must name an object that exists in the namespace and is also
                // the near end of this link. Going through the object lets a full "\\host\ns:"
                // path match a relative one.
                for (const auto& object : all) fromThis = fromThis || (PathNames(query->objectPath, object) &&
                                                                       PathNames(near, object));
                if (!fromThis) continue;
                // A far end that names no existing object adds nothing. Objects are returned
                // whole, and one reached through two links appears twice.
                for (const auto& object : all) {
                    if (PathNames(far, object) &&
                        (query->resultClass.empty() || SameName(object.className, query->resultClass))) {
                        answer.push_back(object);
                    }
                }
            }
        }
        return answer;
    } catch (const std::exception&) {
        // Malformed JSON, a missing "namespaces" member and values rejected by ToValue all arrive
        // here.
        return std::unexpected(WBEM_E_FAILED);
    }
}

}  // namespace Platform::Wmi
