#include "Platform/AgentCommon/JsonDepth.h"

#include <limits>
#include <string>

namespace Orvena::Common {

JsonDepthError::JsonDepthError()
    : std::runtime_error("JSON nesting deeper than " + std::to_string(kJsonDepthLimit) + " levels refused") {}

namespace {

struct Shape {
    bool tooDeep = false;
    std::size_t values = 0;
};

// One pass over the text, without recursion: stops at the first opening past `depthLimit` or
// once the values pass `valueLimit`.
Shape Scan(std::string_view text, std::size_t depthLimit, std::size_t valueLimit) {
    Shape shape;
    // The first value has no comma before it.
    shape.values = text.find_first_not_of(" \t\r\n") == std::string_view::npos ? 0 : 1;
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
            if (++depth > depthLimit) {
                shape.tooDeep = true;
                return shape;
            }
            if (++shape.values > valueLimit) return shape;
            break;
        case ']':
        case '}':
            // A stray closer is the parser's error to report; it must not buy depth for later.
            if (depth > 0) --depth;
            break;
        case ',':
            if (++shape.values > valueLimit) return shape;
            break;
        default: break;
        }
    }
    return shape;
}

}  // namespace

std::size_t JsonValueCount(std::string_view text, std::size_t stopAfter) {
    return Scan(text, std::numeric_limits<std::size_t>::max(), stopAfter).values;
}

void CheckJsonBound(std::string_view text, const JsonBound& bound) {
    if (text.size() > bound.bytes) {
        throw JsonBoundError("JSON text of " + std::to_string(text.size()) + " bytes refused: " + bound.source +
                             " is at most " + std::to_string(bound.bytes) + " bytes");
    }
    const Shape shape = Scan(text, kJsonDepthLimit, bound.values);
    if (shape.tooDeep) throw JsonDepthError();
    if (shape.values > bound.values) {
        throw JsonBoundError("JSON text of " + std::to_string(text.size()) + " bytes refused: " + bound.source +
                             " holds at most " + std::to_string(bound.values) + " values");
    }
}

}  // namespace Orvena::Common
