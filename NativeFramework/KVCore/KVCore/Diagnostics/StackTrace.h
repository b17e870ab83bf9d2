#pragma once
// The return addresses of a call stack, captured where an exception is made and rendered as
// module-relative offsets, so a log shows where a failure came from without symbols on the
// machine.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KVCore::Diagnostics {

class CStackTrace {
public:
    // Captures the caller's stack, innermost frame first. A failed capture leaves the trace
    // empty: building an exception must never fail because of its stack.
    CStackTrace();
    // A trace of the given addresses (innermost first), for tests and for copies.
    CStackTrace(std::vector<const void*> frames, std::uint32_t hash);

    const std::vector<const void*>& GetFrames() const { return m_frames; }
    std::uint32_t GetHash() const { return m_hash; }

    // One line per frame: a line feed, four blanks, then "<module>+0x<offset>" for a frame
    // inside a loaded module or "0x<address>" for any other; empty without frames.
    std::wstring ToString() const;

private:
    std::vector<const void*> m_frames;
    std::uint32_t m_hash = 0;
};

// The qualified name of a function ("KVCore::CConvert::ToInt32") from the compiler's
// decorated signature text (__PRETTY_FUNCTION__): return type, parameters, qualifiers and
// template arguments of the signature are dropped.
std::wstring QualifiedFunctionName(std::string_view prettyFunction);

}  // namespace KVCore::Diagnostics
