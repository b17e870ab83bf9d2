#pragma once
// Outside JSON read with nlohmann's parser through the one door (JsonDepth.h): the text passes
// the bound of its source before the parser sees it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/JsonLimits.h"

namespace Orvena::Common {

// Throws what CheckJsonBound throws for a text past `bound`, then parses it: a text that is no
// JSON throws the parser's error, or, with `allowExceptions` false, comes back discarded.
inline nlohmann::json ParseBoundedJson(std::string_view text, const JsonBound& bound, bool allowExceptions = true) {
    CheckJsonBound(text, bound);
    return nlohmann::json::parse(text, nullptr, allowExceptions);
}

}  // namespace Orvena::Common
