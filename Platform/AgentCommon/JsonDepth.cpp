#include "Platform/AgentCommon/JsonDepth.h"

#include <string>

namespace Orvena::Common {

JsonDepthError::JsonDepthError()
    : std::runtime_error("JSON nesting deeper than " + std::to_string(kJsonDepthLimit) + " levels refused") {}

bool JsonNestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > limit) return true;
            break;
        case ']':
        case '}':
            // A stray closer is the parser's error to report; it must not buy depth for later.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return false;
}

void CheckJsonDepth(std::string_view text) {
    if (JsonNestsDeeperThan(text)) throw JsonDepthError();
}

}  // namespace Orvena::Common
