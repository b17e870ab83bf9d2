#pragma once
// The nesting guard every JSON text from outside passes before a parser sees it. The parsers the
// agent uses (the property-tree reader, nlohmann) recurse once per array or object level, so a
// few hundred kilobytes of "[" overflow the stack of the thread that reads them; a count made
// without recursion refuses such a text first. The same scan counts values: a wide but shallow
// text ("[0,0,...]") costs a property-tree node of some 300 bytes per value, so each source's
// bound (JsonLimits.h) caps the count as well as the length.
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace Orvena::Common {

// Deeper than any message, answer or configuration the agent reads, far below what overflows a
// thread's stack in either parser.
constexpr std::size_t kJsonDepthLimit = 64;

class JsonDepthError : public std::runtime_error {
public:
    JsonDepthError();
};

// Whether the text opens more than `limit` arrays or objects inside one another. Brackets inside
// strings do not count (escapes honoured); the text need not be valid JSON.
bool JsonNestsDeeperThan(std::string_view text, std::size_t limit = kJsonDepthLimit);

// Throws JsonDepthError when the text nests deeper than kJsonDepthLimit.
void CheckJsonDepth(std::string_view text);

// What one source of outside JSON may carry: its length in bytes and its number of values.
struct JsonBound {
    // Names the source in a refusal ("a pushed task").
    const char* source;
    std::size_t bytes;
    std::size_t values;
};

// The refusal of a text that passes its bound. The message names the source, the bound and the
// text's length, never the text itself.
class JsonBoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The values of the text as the bound counts them, without parsing: every array and object and
// every comma outside strings, plus one for the first value. A value after a comma is one, and
// only the first member of a container goes uncounted, so a parser builds at most twice as many
// nodes. Counting stops once it passes `stopAfter`.
std::size_t JsonValueCount(std::string_view text, std::size_t stopAfter);

// Throws JsonBoundError when the text is longer than `bound.bytes` (checked first, before any
// scan) or holds more than `bound.values` values, and JsonDepthError when it nests deeper than
// kJsonDepthLimit.
void CheckJsonBound(std::string_view text, const JsonBound& bound);

}  // namespace Orvena::Common
