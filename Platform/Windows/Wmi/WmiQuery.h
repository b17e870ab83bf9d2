#pragma once
// The WQL the inventory collectors send, and nothing else: a SELECT of a property list or "*"
// from one class, optionally WHERE one property equals a literal or IS NOT NULL, and
// ASSOCIATORS OF {object path} WHERE ResultClass= or AssocClass=. Keywords are
// case-insensitive; blanks and line breaks may separate the words in any number.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Platform::Wmi {

struct WqlCondition {
    enum class Kind { Equals, IsNotNull };
    Kind kind = Kind::Equals;
    std::wstring property;
    // The literal of an equality: a whole number, or a quoted text with its escapes undone.
    std::variant<std::int64_t, std::wstring> literal;
};

struct WqlQuery {
    enum class Kind { Select, Associators };
    Kind kind = Kind::Select;
    // Select: the properties asked for, empty for "*"; the class; the condition.
    std::vector<std::wstring> properties;
    std::wstring className;
    std::optional<WqlCondition> where;
    // Associators: the object's path and the class of the objects or of the association asked for.
    std::wstring objectPath;
    std::wstring resultClass;
    std::wstring assocClass;
};

// Parses `text`; the reason of the refusal for anything outside the shapes above.
std::expected<WqlQuery, std::string> ParseWql(std::wstring_view text);

}  // namespace Platform::Wmi
