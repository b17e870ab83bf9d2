#pragma once
// The texts every channel's test sends as a task's parameter: each valid one must reach the
// action as the same characters and come back the same in the answer; each invalid one must be
// refused in words, never passed on changed, cut or empty.
#include <cstddef>
#include <string>
#include <string_view>

namespace Orvena::Common::Testing {

struct TaskTextCase {
    const char* label;
    // The bytes sent.
    std::string utf8;
    // What the action reads, for a valid text.
    std::wstring wide;
    bool valid;
    // For an invalid text: the byte the refusal names and where it lies in the text.
    unsigned badByte = 0;
    std::size_t badOffset = 0;
};

// The words of a refusal of the case's text, `offset` bytes into what was sent.
inline std::string RefusalOf(const TaskTextCase& test, std::size_t offset = 0) {
    // Appended piece by piece: g++ 12 at -O2 reads a chain of + with single signs as a copy out of bounds.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string words = "byte 0x";
    words += kHex[test.badByte >> 4];
    words += kHex[test.badByte & 0xF];
    words += " at offset ";
    words += std::to_string(offset + test.badOffset);
    return words;
}

inline const TaskTextCase kTaskTextCases[] = {
    {"ASCII control characters", "a\x01\x1F\tb\x7F", L"a\x01\x1F\tb\x7F", true},
    {"a no-break space", "a\xC2\xA0" "b", L"a\u00A0b", true},
    {"e acute", "caf\xC3\xA9", L"caf\u00E9", true},
    {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", L"\u4E2D\u6587", true},
    {"an emoji outside the Basic Multilingual Plane", "ok \xF0\x9F\x98\x80", L"ok \U0001F600", true},
    {"a byte that begins no character", "a\xFF" "b", L"", false, 0xFF, 1},
    {"Latin-1 text", "caf\xE9", L"", false, 0xE9, 3},
    {"a cut sequence", "\xC2\xA0" "ab\xE4\xB8", L"", false, 0xE4, 4},
    {"an overlong form", "\xC0\xAF", L"", false, 0xC0, 0},
    {"an encoded surrogate", "x\xED\xA0\x80", L"", false, 0xED, 1},
    {"a code point past U+10FFFF", "\xF4\x90\x80\x80", L"", false, 0xF4, 0},
};

// The bytes as a JSON string literal, written the way a sender that does not check its text
// would: quotes, backslashes and control characters escaped, every other byte as it is.
inline std::string JsonStringOf(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace Orvena::Common::Testing
