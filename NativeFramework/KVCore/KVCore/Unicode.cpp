#include "NativeFramework/KVCore/KVCore/Unicode.h"

#include <cstdint>
#include <type_traits>

namespace KVCore::Text {
namespace {

// A code point that UTF-8 and UTF-16 can carry: no surrogate, nothing above U+10FFFF.
bool IsScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

}  // namespace

void AppendUtf8AsWide(std::wstring& out, std::string_view in) {
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        if (b0 < 0x80) {
            out += static_cast<wchar_t>(b0);
            ++i;
            continue;
        }
        // Lead byte: the sequence length and the allowed range of the second byte, which
        // rules out overlong forms, surrogates and values above U+10FFFF.
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
        char32_t c = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            c = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            c = b0 & 0x0F;
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            c = b0 & 0x07;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        } else {
            out += kReplacementCharacter;
            ++i;
            continue;
        }
        // The longest valid start of a sequence is replaced by one U+FFFD.
        std::size_t j = i + 1;
        bool complete = true;
        for (int k = 1; k < length; ++k, ++j) {
            if (j >= n) {
                complete = false;
                break;
            }
            const auto b = static_cast<unsigned char>(in[j]);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) {
                complete = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        out += complete ? static_cast<wchar_t>(c) : kReplacementCharacter;
        i = j;
    }
}

void AppendWideAsUtf8(std::string& out, std::wstring_view in) {
    for (wchar_t w : in) {
        char32_t c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w));
        if (!IsScalar(c)) c = kReplacementCharacter;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

void AppendUtf16AsWide(std::wstring& out, std::u16string_view in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacementCharacter;
        }
        out += static_cast<wchar_t>(c);
    }
}

void AppendWideAsUtf16(std::u16string& out, std::wstring_view in) {
    for (wchar_t w : in) {
        char32_t c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w));
        if (!IsScalar(c)) c = kReplacementCharacter;
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
}

std::size_t Utf16Length(std::wstring_view in) {
    std::size_t length = 0;
    for (wchar_t w : in) {
        const auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w));
        length += (c >= 0x10000 && c <= 0x10FFFF) ? 2 : 1;
    }
    return length;
}

}  // namespace KVCore::Text
