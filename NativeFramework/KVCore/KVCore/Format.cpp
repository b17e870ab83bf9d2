/*
 * Expands printf-style wide format texts against a list of typed arguments, using Windows size
 * rules such as a 32-bit "l". FormatTo runs a Formatter, whose Run copies literal text, parses
 * each directive and passes it to the converter for its letter. Arguments are taken through one
 * shared cursor, in the order star width, star precision, value. Converters check the argument's
 * kind and append their result, mostly through Pad. The first failure ends the run, and FormatTo
 * then cuts the output back to its former length.
 */
#include "NativeFramework/KVCore/KVCore/Format.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "NativeFramework/KVCore/KVCore/Unicode.h"

namespace KVCore::Text {
namespace {

enum class Size : std::uint8_t { None, HH, H, L, LL, I, I32, I64, J, Z, T, W, LongDouble };

// One parsed directive, built afresh for each "%". Run leaves the width at zero or above, which
// Pad relies on; a precision of 0 means something different from none at all.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: not given
    Size size = Size::None;
    wchar_t type = 0;
};

// Holds references to the caller's output and arguments, which must outlive it. The cursor is not
// reset, so an object serves for a single run.
class Formatter {
public:
    Formatter(std::wstring& out, std::span<const CFormatArg> args) : m_out(out), m_args(args) {}

    bool Run(std::wstring_view format);

private:
    // Returns null once the arguments are used up, which callers treat as failure. Surplus
    // arguments are ignored.
    const CFormatArg* NextArg() { return m_next < m_args.size() ? &m_args[m_next++] : nullptr; }
    bool ReadNumber(std::wstring_view format, std::size_t& i, int& value);
    bool ReadStar(int& value);

    bool Integer(const Directive& d);
    bool Pointer(const Directive& d);
    bool Character(const Directive& d);
    bool String(const Directive& d);
    bool Float(const Directive& d);

    // Writes `body` behind `prefix` (sign or radix prefix) padded to the directive's width.
    void Pad(const Directive& d, std::wstring_view prefix, std::wstring_view body, bool zeroPadAllowed);

    std::wstring& m_out;
    std::span<const CFormatArg> m_args;
    std::size_t m_next = 0;
};

// Reads decimal digits from `i` on. Finding none is a success with value 0, which is how a missing
// width or a bare "." is accepted.
bool Formatter::ReadNumber(std::wstring_view format, std::size_t& i, int& value) {
    long long n = 0;
    while (i < format.size() && format[i] >= L'0' && format[i] <= L'9') {
        n = n * 10 + (format[i] - L'0');
        // Tested after each digit, so `n` cannot overflow before the number is refused: 2147483647
        // passes and 2147483648 fails.
        if (n > INT_MAX) return false;
        ++i;
    }
    value = static_cast<int>(n);
    return true;
}

// Takes a "*" width or precision from the arguments, ahead of the value it applies to. Kinds other
// than integers are refused.
bool Formatter::ReadStar(int& value) {
    const CFormatArg* arg = NextArg();
    if (arg == nullptr) return false;
    if (arg->GetKind() == CFormatArg::Kind::Signed) {
        value = static_cast<int>(arg->GetSigned());
    } else if (arg->GetKind() == CFormatArg::Kind::Unsigned) {
        value = static_cast<int>(arg->GetUnsigned());
    } else {
        return false;
    }
    return true;
}

bool Formatter::Run(std::wstring_view format) {
    std::size_t i = 0;
    const std::size_t n = format.size();
    while (i < n) {
        std::size_t percent = format.find(L'%', i);
        if (percent == std::wstring_view::npos) {
            m_out.append(format.substr(i));
            break;
        }
        m_out.append(format.substr(i, percent - i));
        i = percent + 1;
        if (i >= n) return false;
        // Only an immediate second "%" is an escape; "%5%" reaches the unknown-directive case and
        // fails.
        if (format[i] == L'%') {
            m_out += L'%';
            ++i;
            continue;
        }

        Directive d;
        // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%05d"
        // yields zero padding and width 5.
        for (bool more = true; more && i < n;) {
            switch (format[i]) {
                case L'-': d.left = true; ++i; break;
                case L'+': d.plus = true; ++i; break;
                case L' ': d.space = true; ++i; break;
                case L'#': d.alternate = true; ++i; break;
                case L'0': d.zero = true; ++i; break;
                default: more = false; break;
            }
        }
        if (i < n && format[i] == L'*') {
            ++i;
            if (!ReadStar(d.width)) return false;
            // A negative star width means left alignment: -8 becomes `left` with width 8. INT_MIN
            // has no positive counterpart in int, so INT_MAX takes its place.
            if (d.width < 0) {
                d.left = true;
                d.width = d.width == INT_MIN ? INT_MAX : -d.width;
            }
        } else if (!ReadNumber(format, i, d.width)) {
            return false;
        }
        if (i < n && format[i] == L'.') {
            ++i;
            if (i < n && format[i] == L'*') {
                ++i;
                if (!ReadStar(d.precision)) return false;
                // A negative star precision counts as not given.
                if (d.precision < 0) d.precision = -1;
            } else {
                d.precision = 0;
                if (!ReadNumber(format, i, d.precision)) return false;
            }
        }
        if (i < n) {
            switch (format[i]) {
                case L'h':
                    ++i;
                    d.size = Size::H;
                    if (i < n && format[i] == L'h') {
                        ++i;
                        d.size = Size::HH;
                    }
                    break;
                case L'l':
                    ++i;
                    d.size = Size::L;
                    if (i < n && format[i] == L'l') {
                        ++i;
                        d.size = Size::LL;
                    }
                    break;
                case L'I':
                    ++i;
                    d.size = Size::I;
                    // `i` is at most the format's length here, so substr cannot throw at the end
                    // of the text. "%Id" without digits keeps Size::I, the width of a pointer.
                    if (format.substr(i, 2) == L"64") {
                        i += 2;
                        d.size = Size::I64;
                    } else if (format.substr(i, 2) == L"32") {
                        i += 2;
                        d.size = Size::I32;
                    }
                    break;
                case L'j': ++i; d.size = Size::J; break;
                case L'z': ++i; d.size = Size::Z; break;
                case L't': ++i; d.size = Size::T; break;
                case L'w': ++i; d.size = Size::W; break;
                case L'L': ++i; d.size = Size::LongDouble; break;
                default: break;
            }
        }
        // The format ended before a conversion letter.
        if (i >= n) return false;
        d.type = format[i++];

        bool ok = false;
        switch (d.type) {
            case L'd': case L'i': case L'u': case L'o': case L'x': case L'X':
                ok = Integer(d);
                break;
            case L'p':
                ok = Pointer(d);
                break;
            case L'c': case L'C':
                ok = Character(d);
                break;
            case L's': case L'S':
                ok = String(d);
                break;
            case L'e': case L'E': case L'f': case L'F': case L'g': case L'G': case L'a': case L'A':
                ok = Float(d);
                break;
            default:
                // "%n" writes through a pointer and is refused, as are unknown directives.
                ok = false;
                break;
        }
        if (!ok) return false;
    }
    return true;
}

void Formatter::Pad(const Directive& d, std::wstring_view prefix, std::wstring_view body, bool zeroPadAllowed) {
    const std::size_t length = prefix.size() + body.size();
    // For width 6, prefix "-" and body "42" the fill is 3, giving "-42   " when left aligned,
    // "-00042" with zeros and "   -42" otherwise. Zeros go between prefix and body so that the
    // sign stays in front. Left alignment wins over the zero flag, and text longer than the width
    // is not cut.
    const std::size_t fill = static_cast<std::size_t>(d.width) > length ? d.width - length : 0;
    if (d.left) {
        m_out.append(prefix);
        m_out.append(body);
        m_out.append(fill, L' ');
    } else if (d.zero && zeroPadAllowed) {
        m_out.append(prefix);
        m_out.append(fill, L'0');
        m_out.append(body);
    } else {
        m_out.append(fill, L' ');
        m_out.append(prefix);
        m_out.append(body);
    }
}

// "l" is 32 bits as in Windows, even where the platform's own long has 64, so "%ld" shows the low
// 32 bits of a larger argument. The sizes that end in 0 do not fit integers, and Integer refuses
// them.
int BitsOf(Size size) {
    switch (size) {
        case Size::None: case Size::L: case Size::I32: return 32;
        case Size::H: return 16;
        case Size::HH: return 8;
        case Size::LL: case Size::I64: case Size::J: return 64;
        case Size::I: case Size::Z: case Size::T: return static_cast<int>(sizeof(void*) * 8);
        default: return 0;
    }
}

// The argument's bits as an integer directive reads them; false for an argument that is not
// a number or an address.
bool RawBits(const CFormatArg& arg, std::uint64_t& bits) {
    switch (arg.GetKind()) {
        // A signed value is widened to 64 bits, so -1 becomes all ones and the mask in Integer can
        // cut it to any size.
        case CFormatArg::Kind::Signed: bits = static_cast<std::uint64_t>(arg.GetSigned()); return true;
        case CFormatArg::Kind::Unsigned: bits = arg.GetUnsigned(); return true;
        case CFormatArg::Kind::Pointer: bits = reinterpret_cast<std::uintptr_t>(arg.GetPointer()); return true;
        default: return false;
    }
}

bool Formatter::Integer(const Directive& d) {
    const int bits = BitsOf(d.size);
    if (bits == 0) return false;
    const CFormatArg* arg = NextArg();
    std::uint64_t raw = 0;
    if (arg == nullptr || !RawBits(*arg, raw)) return false;

    // Shifting by 64 would be undefined, hence the separate case for the full width.
    const std::uint64_t mask = bits == 64 ? ~0ULL : ((1ULL << bits) - 1);
    raw &= mask;
    bool negative = false;
    std::uint64_t magnitude = raw;
    if (d.type == L'd' || d.type == L'i') {
        // The sign is read from the top bit of the chosen size, not from the argument's type.
        // "%hhd" with 200 keeps 0xC8, whose top bit is set; the magnitude is 0x38, so "-56" is
        // printed.
        const std::uint64_t signBit = 1ULL << (bits - 1);
        if (raw & signBit) {
            negative = true;
            magnitude = (~raw + 1) & mask;
            if (magnitude == 0) magnitude = signBit;  // the most negative value
        }
    }

    unsigned base = 10;
    const char* digitSet = "0123456789abcdef";
    if (d.type == L'o') base = 8;
    if (d.type == L'x') base = 16;
    if (d.type == L'X') {
        base = 16;
        digitSet = "0123456789ABCDEF";
    }

    wchar_t buffer[72];
    wchar_t* end = buffer + sizeof(buffer) / sizeof(buffer[0]);
    wchar_t* p = end;
    // Digits are written backwards from the end of the buffer. The value 0 writes none and gets
    // its "0" from the minimum digit count below.
    for (std::uint64_t v = magnitude; v != 0; v /= base) *--p = static_cast<wchar_t>(digitSet[v % base]);
    std::size_t digits = static_cast<std::size_t>(end - p);
    // A precision is the least number of digits; precision 0 prints nothing for 0.
    const std::size_t minimum = d.precision >= 0 ? static_cast<std::size_t>(d.precision) : 1;
    std::wstring large;
    std::wstring_view body;
    const std::size_t zeros = digits < minimum ? minimum - digits : 0;
    // The "#" flag of octal adds a 0 only where padding has not already supplied one: 8 gives
    // "010". Testing `digits` first avoids reading `*p` when nothing has been written.
    const bool octalZero = d.type == L'o' && d.alternate && zeros == 0 && (digits == 0 || *p != L'0');
    // A 64-bit value has at most 22 octal digits, so at least 50 slots are free and the
    // subtraction cannot wrap. One slot is held back for the octal zero; longer padding goes to
    // the string instead.
    if (zeros <= static_cast<std::size_t>(p - buffer) - 1) {
        for (std::size_t k = 0; k < zeros; ++k) *--p = L'0';
        if (octalZero) *--p = L'0';
        body = std::wstring_view(p, static_cast<std::size_t>(end - p));
    } else {
        large.assign(zeros, L'0');
        large.append(p, digits);
        body = large;
    }
    wchar_t prefix[3] = {};
    std::size_t prefixLength = 0;
    // A sign applies only to signed conversions, with "+" winning over the space. The value 0 gets
    // no hexadecimal prefix.
    if (d.type == L'd' || d.type == L'i') {
        if (negative) prefix[prefixLength++] = L'-';
        else if (d.plus) prefix[prefixLength++] = L'+';
        else if (d.space) prefix[prefixLength++] = L' ';
    } else if (d.alternate && base == 16 && magnitude != 0) {
        prefix[prefixLength++] = L'0';
        prefix[prefixLength++] = d.type;
    }
    // A given precision switches the zero flag off: "%08.3d" with 5 gives five spaces and "005".
    Pad(d, std::wstring_view(prefix, prefixLength), body, d.precision < 0);
    return true;
}

bool Formatter::Pointer(const Directive& d) {
    const CFormatArg* arg = NextArg();
    if (arg == nullptr) return false;
    std::uint64_t raw = 0;
    // Text arguments are accepted too; their address is printed, not their characters.
    if (arg->GetKind() == CFormatArg::Kind::WideText || arg->GetKind() == CFormatArg::Kind::NarrowText ||
        arg->GetKind() == CFormatArg::Kind::Utf16Text) {
        raw = reinterpret_cast<std::uintptr_t>(arg->GetPointer());
    } else if (!RawBits(*arg, raw)) {
        return false;
    }
    // Every hexadecimal digit of the address, upper case, no prefix.
    wchar_t body[2 * sizeof(void*)];
    // Digit k, counted from the right, is taken from bits 4k to 4k+3. With 64-bit pointers 0x1F
    // becomes "000000000000001F".
    for (std::size_t k = 0; k < 2 * sizeof(void*); ++k) {
        body[2 * sizeof(void*) - 1 - k] = L"0123456789ABCDEF"[(raw >> (4 * k)) & 0xF];
    }
    Pad(d, {}, std::wstring_view(body, 2 * sizeof(void*)), false);
    return true;
}

bool Formatter::Character(const Directive& d) {
    const CFormatArg* arg = NextArg();
    std::uint64_t raw = 0;
    // The kind is checked separately because RawBits would also accept a pointer.
    if (arg == nullptr || (arg->GetKind() != CFormatArg::Kind::Signed && arg->GetKind() != CFormatArg::Kind::Unsigned) ||
        !RawBits(*arg, raw)) {
        return false;
    }
    // In a wide format "%c" is a wide character and "%C" a narrow one; "h" forces narrow, while
    // "l" or "w" makes "%C" wide.
    const bool narrow = d.size == Size::H || (d.type == L'C' && d.size != Size::L && d.size != Size::W);
    wchar_t c;
    if (narrow) {
        // A narrow character is one byte of UTF-8: only ASCII stands on its own.
        const auto byte = static_cast<unsigned char>(raw);
        c = byte < 0x80 ? static_cast<wchar_t>(byte) : kReplacementCharacter;
    } else {
        c = static_cast<wchar_t>(raw);
    }
    Pad(d, {}, std::wstring_view(&c, 1), true);
    return true;
}

bool Formatter::String(const Directive& d) {
    const CFormatArg* arg = NextArg();
    if (arg == nullptr) return false;
    const std::size_t limit = d.precision >= 0 ? static_cast<std::size_t>(d.precision) : std::wstring_view::npos;
    std::wstring converted;
    std::wstring_view body;
    static constexpr std::wstring_view kNull = L"(null)";

    // The argument's own kind selects the decoding, so "%s", "%S" and their size letters treat a
    // given text alike.
    switch (arg->GetKind()) {
        case CFormatArg::Kind::WideText: {
            const auto* text = static_cast<const wchar_t*>(arg->GetPointer());
            if (text == nullptr) {
                body = kNull.substr(0, limit);
                break;
            }
            // Both bounds are tested before a character is read, so a text cut by the precision
            // needs no terminator.
            std::size_t length = 0;
            const std::size_t size = arg->GetSize();
            while (length < limit && length < size && text[length] != L'\0') ++length;
            body = std::wstring_view(text, length);
            break;
        }
        case CFormatArg::Kind::NarrowText: {
            const auto* text = static_cast<const char*>(arg->GetPointer());
            if (text == nullptr) {
                body = kNull.substr(0, limit);
                break;
            }
            // The precision counts the narrow text's bytes.
            std::size_t length = 0;
            const std::size_t size = arg->GetSize();
            while (length < limit && length < size && text[length] != '\0') ++length;
            // The width is applied after conversion and counts wide characters: a letter of two
            // UTF-8 bytes uses two of the precision but one of the width.
            AppendUtf8AsWide(converted, std::string_view(text, length));
            body = converted;
            break;
        }
        case CFormatArg::Kind::Utf16Text: {
            const auto* text = static_cast<const char16_t*>(arg->GetPointer());
            if (text == nullptr) {
                body = kNull.substr(0, limit);
                break;
            }
            // Here the precision counts UTF-16 units, so a surrogate pair uses two.
            std::size_t length = 0;
            const std::size_t size = arg->GetSize();
            while (length < limit && length < size && text[length] != u'\0') ++length;
            AppendUtf16AsWide(converted, std::u16string_view(text, length));
            body = converted;
            break;
        }
        case CFormatArg::Kind::Pointer:
            // An address without a text type cannot be read as characters; only null is accepted.
            if (arg->GetPointer() != nullptr) return false;
            body = kNull.substr(0, limit);
            break;
        case CFormatArg::Kind::Signed:
        case CFormatArg::Kind::Unsigned:
        {
            // A literal 0 (NULL) stands for a null text; any other number is not a text.
            std::uint64_t raw = 0;
            if (!RawBits(*arg, raw) || raw != 0) return false;
            body = kNull.substr(0, limit);
            break;
        }
        default:
            return false;
    }
    // The zero flag works for text too: "%05s" with "ab" gives "000ab".
    Pad(d, {}, body, true);
    return true;
}

bool Formatter::Float(const Directive& d) {
    const CFormatArg* arg = NextArg();
    if (arg == nullptr || arg->GetKind() != CFormatArg::Kind::Double) return false;
    // "l" and "L" are accepted but not copied into the narrow format, since the argument is a
    // double and "L" would make snprintf expect a long double.
    if (d.size != Size::None && d.size != Size::L && d.size != Size::LongDouble) return false;
    // Narrow conversion of the number alone; the width and flags are applied by the C library
    // so that signs, infinities and zero padding follow its rules.
    char spec[32];
    // With all five flags the format takes 11 characters including the terminator. "%-8.2f"
    // becomes "%-*.*f" with 8 and 2 passed as arguments.
    int k = 0;
    spec[k++] = '%';
    if (d.left) spec[k++] = '-';
    if (d.plus) spec[k++] = '+';
    if (d.space) spec[k++] = ' ';
    if (d.alternate) spec[k++] = '#';
    if (d.zero) spec[k++] = '0';
    spec[k++] = '*';
    spec[k++] = '.';
    spec[k++] = '*';
    spec[k++] = static_cast<char>(d.type);
    spec[k] = '\0';
    // The -1 of a missing precision can be passed on as it is: C treats a negative star precision
    // as omitted.
    const int precision = d.precision;
    char small[128];
    int length = std::snprintf(small, sizeof(small), spec, d.width, precision, arg->GetDouble());
    if (length < 0) return false;
    // snprintf returns the length the full text needs, even when it was cut. At exactly 128 the
    // terminator no longer fits, so that case also takes the larger buffer; 1e300 with "%f" needs
    // 308 characters.
    if (static_cast<std::size_t>(length) < sizeof(small)) {
        for (int j = 0; j < length; ++j) m_out += static_cast<wchar_t>(small[j]);
        return true;
    }
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(large.data(), large.size(), spec, d.width, precision, arg->GetDouble());
    for (int j = 0; j < length; ++j) m_out += static_cast<wchar_t>(large[j]);
    return true;
}

}  // namespace

// Appends to `out`. Neither the format nor a text argument may point into `out`, because growing
// it can move its buffer.
bool FormatTo(std::wstring& out, std::wstring_view format, std::span<const CFormatArg> args) {
    const std::size_t before = out.size();
    Formatter formatter(out, args);
    if (!formatter.Run(format)) {
        out.resize(before);
        return false;
    }
    return true;
}

bool Format(std::wstring& out, std::wstring_view format, std::span<const CFormatArg> args) {
    // Clearing first means that a failure leaves `out` empty. The reserve is an estimate that
    // saves reallocations and does not limit the result.
    out.clear();
    out.reserve(format.size() + 16 * args.size());
    return FormatTo(out, format, args);
}

}  // namespace KVCore::Text
