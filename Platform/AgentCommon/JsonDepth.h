#pragma once
// The one door every JSON text from outside passes before a parser sees it: CheckJsonBound, with
// the bound of the text's source (JsonLimits.h). The parsers the agent uses (the property-tree
// reader, nlohmann) recurse once per array or object level, so a few hundred kilobytes of "["
// overflow the stack of the thread that reads them; a scan made without recursion refuses such a
// text first. The same scan counts values: a wide but shallow text ("[0,0,...]") costs a
// property-tree node of some 300 bytes per value, so the bound caps the count as well as the
// length. The nesting check is not offered apart from the bound: a text checked for its depth
// alone may still be as long and as wide as its sender likes.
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
