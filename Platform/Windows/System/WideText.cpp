/*
 * Converts between UTF-8 and wide text and compares file names without regard to case. FromUtf8
 * asks Decode for a sequence at each position and steps over a single byte when there is none;
 * ToUtf8 joins surrogate pairs and then writes each character as a raw byte, a replacement or its
 * normal encoding. Both directions must use the same InvalidText mode for invalid text to survive
 * a round trip. The comparison of UTF-8 names decodes both and hands them to the wide one, which
 * folds case through UpcaseChar.
 */
#include "Platform/Windows/System/WideText.h"

#include <locale.h>
#include <wctype.h>

namespace Platform {
namespace {

// An escaped byte is 0xDC00 plus its value. Bytes below 0x80 always decode, so the range starts at
// 0xDC80.
constexpr char32_t kEscapeFirst = 0xDC80;  // lone low surrogates carry undecodable bytes
constexpr char32_t kEscapeLast = 0xDCFF;
constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Writes any code point below 0x110000, surrogates included, in the UTF-8 pattern.
void Append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For example, U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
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

void AppendWide(std::wstring& out, char32_t c) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into D83D and DE00. A wider wchar_t takes
            // the code point whole.
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
            return;
        }
    }
    out += static_cast<wchar_t>(c);
}

// Length of the shortest-form UTF-8 sequence at `i` and its code point, or 0 when the bytes
// there are not one. Sequences of surrogates count only when `surrogates` is set.
size_t Decode(std::string_view text, size_t i, char32_t& out, bool surrogates) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length;
    char32_t c;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        // These bytes cannot start a sequence: 80-BF are continuation bytes, C0 and C1 would only
        // begin overlong forms, and F5 upwards lies beyond U+10FFFF.
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, which would give one character several spellings, and values past
    // the end of Unicode, such as F4 90 80 80 (0x110000).
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF))) return 0;
    if (IsSurrogate(c) && !surrogates) return 0;
    out = c;
    return length;
}

locale_t CaseLocale() {
    // glibc's C.UTF-8 carries the full Unicode case mapping; without it, only ASCII folds.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::string ToUtf8(std::wstring_view text, InvalidText invalid) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        // A pair in wide text is one character, except where each surrogate must come back as
        // it was written.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
            (sizeof(wchar_t) == 2 || invalid != InvalidText::KeepSurrogates)) {
            const char32_t low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Must come before the surrogate test below, which would turn the escape into U+FFFD.
        // U+DCE9 is written as the single byte E9.
        if (invalid == InvalidText::KeepBytes && c >= kEscapeFirst && c <= kEscapeLast) {
            out += static_cast<char>(c - 0xDC00);
        } else if (c > 0x10FFFF || (IsSurrogate(c) && invalid != InvalidText::KeepSurrogates)) {
            Append(out, kReplacement);
        } else {
            Append(out, c);
        }
    }
    return out;
}

std::wstring FromUtf8(std::string_view text, InvalidText invalid) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const size_t length = Decode(text, i, c, invalid == InvalidText::KeepSurrogates);
        if (length == 0) {
            out += invalid == InvalidText::KeepBytes ? static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(text[i]))
                                                     : static_cast<wchar_t>(kReplacement);
            // Only one byte is skipped, so decoding starts afresh at the next one and valid text
            // after a bad byte is kept.
            ++i;
            continue;
        }
        AppendWide(out, c);
        i += length;
    }
    return out;
}

wchar_t UpcaseChar(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
    // Escapes stand for raw bytes and have no case; they match only themselves.
    if (c >= static_cast<wchar_t>(kEscapeFirst) && c <= static_cast<wchar_t>(kEscapeLast)) return c;
    if (locale_t locale = CaseLocale(); locale != nullptr) {
        return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), locale));
    }
    return c;
}

bool FileNamesEqual(std::wstring_view a, std::wstring_view b) {
    // Case mapping here is one character to one, so names of different length cannot be equal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && UpcaseChar(a[i]) != UpcaseChar(b[i])) return false;
    }
    return true;
}

bool FileNamesEqual(std::string_view utf8A, std::string_view utf8B) {
    if (utf8A == utf8B) return true;
    // The default KeepBytes mode keeps names with different undecodable bytes different. The
    // temporary strings live until the comparison returns, so the views stay valid.
    return FileNamesEqual(std::wstring_view(FromUtf8(utf8A)), std::wstring_view(FromUtf8(utf8B)));
}

}  // namespace Platform
