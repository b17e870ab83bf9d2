#pragma once
// Outside JSON read with nlohmann's parser through the one door (JsonDepth.h): the text passes
// the bound of its source before the parser sees it.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/JsonLimits.h"

namespace Orvena::Common {

// Throws what CheckJsonBound throws for a text past `bound`, then parses it: a text that is no
// JSON throws the parser's error, or, with `allowExceptions` false, comes back discarded.
inline nlohmann::json ParseBoundedJson(std::string_view text, const JsonBound& bound, bool allowExceptions = true) {
    CheckJsonBound(text, bound);
    return nlohmann::json::parse(text, nullptr, allowExceptions);
}

// An object that names one key twice: JSON readers differ on which of its values counts (one
// takes the first, another the last), so a text acted on is refused rather than read either way.
struct DuplicateJsonKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ParseBoundedJson for a text whose values the agent acts on: one reading, in which no object
// names a key twice (else DuplicateJsonKey, naming the key). `Json` is nlohmann::json or
// nlohmann::ordered_json (document order kept).
template <typename Json = nlohmann::json>
Json ParseBoundedJsonOnce(std::string_view text, const JsonBound& bound) {
    CheckJsonBound(text, bound);
    // The keys of each object still open, innermost last.
    std::vector<std::unordered_set<std::string>> open;
    std::optional<std::string> duplicate;
    const typename Json::parser_callback_t callback = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            open.emplace_back();
        } else if (event == Event::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == Event::key && !open.empty() && parsed.is_string()) {
            if (!open.back().insert(parsed.template get_ref<const std::string&>()).second && !duplicate) {
                duplicate = parsed.template get<std::string>();
            }
        }
        return true;
    };
    Json value = Json::parse(text, callback);
    if (duplicate) {
        // The sender chose the key: quoted short and printable.
        constexpr std::size_t kQuoted = 64;
        std::string quoted;
        for (const char c : duplicate->substr(0, kQuoted)) quoted += (c >= 0x20 && c < 0x7f) ? c : '?';
        if (duplicate->size() > kQuoted) quoted += "...";
        throw DuplicateJsonKey("the key \"" + quoted + "\" occurs more than once in one object");
    }
    return value;
}

}  // namespace Orvena::Common
