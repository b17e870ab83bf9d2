#pragma once
// The nesting guard every JSON text from outside passes before a parser sees it. The parsers the
// agent uses (the property-tree reader, nlohmann) recurse once per array or object level, so a
// few hundred kilobytes of "[" overflow the stack of the thread that reads them; a count made
// without recursion refuses such a text first.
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

}  // namespace Orvena::Common
