#pragma once
// A GUID as text. One GUID has many written forms: the registry store reads it back in upper case,
// a node may write it in lower case or in braces. Whether two texts name the same machine is a
// question about the GUID, never about its form.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace Orvena::CORE {

// The 32 hexadecimal digits of `text` in lower case, when it is a GUID: the digits in groups of
// 8-4-4-4-12, alone or in one pair of braces, in any letter case. Nothing for any other text.
inline std::optional<std::string> GuidDigits(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (c != '-') return std::nullopt;
        } else if (std::isxdigit(c)) {
            digits.push_back(static_cast<char>(std::tolower(c)));
        } else {
            return std::nullopt;
        }
    }
    return digits;
}

inline bool IsGuidText(std::string_view text) { return GuidDigits(text).has_value(); }

// Whether `a` and `b` name the same GUID, whatever their forms; text that is no GUID (an empty
// store, say) is the same only as the same text.
inline bool SameGuid(std::string_view a, std::string_view b) {
    const auto left = GuidDigits(a);
    const auto right = GuidDigits(b);
    if (left && right) return *left == *right;
    return a == b;
}

}  // namespace Orvena::CORE
