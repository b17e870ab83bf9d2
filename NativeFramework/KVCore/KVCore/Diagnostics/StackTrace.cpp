#include "NativeFramework/KVCore/KVCore/Diagnostics/StackTrace.h"

#include <dlfcn.h>

#include <boost/stacktrace/stacktrace.hpp>
#include <map>

namespace KVCore::Diagnostics {
namespace {

// The deepest stack a trace keeps. Deeper stacks are cut at their outer end.
constexpr std::size_t kMaxFrames = 65535;

void AppendHex(std::wstring& out, std::uintptr_t value) {
    wchar_t digits[2 * sizeof(value)];
    std::size_t n = 0;
    do {
        digits[n++] = L"0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}

// The last element of a module path: the text after its last slash, backslash or colon.
std::wstring ModuleFileName(const char* path) {
    std::string_view full(path != nullptr ? path : "");
    std::size_t cut = full.find_last_of("/\\:");
    std::string_view name = cut == std::string_view::npos ? full : full.substr(cut + 1);
    std::wstring wide;
    wide.reserve(name.size());
    // Module names of our own binaries are ASCII; other bytes are kept one for one.
    for (char c : name) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

}  // namespace

CStackTrace::CStackTrace() {
    try {
        // Skips this constructor's own frame, so the first frame is the code that threw.
        boost::stacktrace::stacktrace trace(1, kMaxFrames);
        m_frames.reserve(trace.size());
        for (const auto& frame : trace) {
            const void* address = frame.address();
            m_frames.push_back(address);
            m_hash += static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
        }
    } catch (...) {
        m_frames.clear();
        m_hash = 0;
    }
}

CStackTrace::CStackTrace(std::vector<const void*> frames, std::uint32_t hash)
    : m_frames(std::move(frames)), m_hash(hash) {}

std::wstring CStackTrace::ToString() const {
    std::wstring text;
    // One lookup per module and rendering: a deep stack mostly repeats a few modules.
    std::map<const void*, std::wstring> moduleNames;
    for (const void* address : m_frames) {
        text += L"\n    ";
        Dl_info info{};
        if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
            text += L"0x";
            AppendHex(text, reinterpret_cast<std::uintptr_t>(address));
            continue;
        }
        auto found = moduleNames.find(info.dli_fbase);
        if (found == moduleNames.end()) {
            found = moduleNames.emplace(info.dli_fbase, ModuleFileName(info.dli_fname)).first;
        }
        text += found->second;
        text += L"+0x";
        AppendHex(text, reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    }
    return text;
}

std::wstring QualifiedFunctionName(std::string_view pretty) {
    // A lambda is named by the function it is written in.
    if (std::size_t lambda = pretty.find("::<lambda"); lambda != std::string_view::npos) pretty = pretty.substr(0, lambda);
    // Template functions end with " [with T = ...]".
    if (!pretty.empty() && pretty.back() == ']') {
        std::size_t with = pretty.rfind(" [with ");
        if (with != std::string_view::npos) pretty = pretty.substr(0, with);
    }
    // The parameter list is the last balanced "(...)"; what follows it are qualifiers.
    std::size_t close = pretty.rfind(')');
    std::string_view name = pretty;
    if (close != std::string_view::npos) {
        int depth = 0;
        std::size_t i = close + 1;
        while (i-- > 0) {
            if (pretty[i] == ')') ++depth;
            else if (pretty[i] == '(' && --depth == 0) break;
        }
        if (i != static_cast<std::size_t>(-1)) name = pretty.substr(0, i);
    }
    // The return type ends at the last blank outside template brackets and parentheses.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
        char c = name[i];
        if (c == '>' || c == ')') ++depth;
        else if ((c == '<' || c == '(') && depth > 0) --depth;
        else if (c == ' ' && depth == 0) {
            start = i + 1;
            break;
        }
    }
    name = name.substr(start);
    std::wstring wide;
    wide.reserve(name.size());
    for (char c : name) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

}  // namespace KVCore::Diagnostics
