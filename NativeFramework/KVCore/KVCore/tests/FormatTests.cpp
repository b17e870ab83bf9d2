/*
 * Pins down how CString formats wide text with Windows directive rules, where "%s" takes wide and
 * "%S" narrow text. Tables of format, arguments and result go through FormatV, while the fixed
 * formats and the comparison with the C library use the variadic Format. Arguments carry their own
 * type, so a mismatch can be detected and raised as an argument exception instead of being read as
 * something else. Size is more lenient than kind: an integer of another width is cut to what the
 * directive names.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace {

using namespace KVCore;

// The arguments convert implicitly to CFormatArg, so a row can mix texts, integers and pointers.
// Rows of the rejection test leave expected null, as no result is compared there.
struct FormatCase {
    const wchar_t* format;
    std::vector<CFormatArg> args;
    const wchar_t* expected;
};

std::string Narrow(const std::wstring& text) { return CString::ToMultiByte(text); }

TEST(FormatTest, WindowsWideDirectives) {
    const std::wstring wide = L"wide";
    const std::string narrow = "narrow";
    // The explicit length 3 keeps the null character and the "b" in the string. Formatting still
    // stops at the null, so "[%s]" gives "[a]".
    const std::wstring embeddedNull(L"a\0b", 3);
    // Some results need arithmetic. 5000000000 under "%d" keeps its low 32 bits: 5000000000 -
    // 4294967296 = 705032704. Under "%hd" 40000 becomes 40000 - 65536 = -25536. Precision on
    // narrow text counts UTF-8 bytes: "%.3S" takes "h" and the two bytes of "é", giving two
    // characters. A precision also cancels zero padding for integers, so "%04.2d" of 5 is "  05".
    // A literal 0 for "%s" counts as a null pointer.
    const FormatCase cases[] = {
        // Texts: "%s" wide, "%S" narrow, "h" always narrow, "l"/"w" always wide; null is "(null)".
        {L"%s", {L"abc"}, L"abc"},
        {L"%s", {static_cast<const wchar_t*>(nullptr)}, L"(null)"},
        {L"%s", {nullptr}, L"(null)"},
        {L"%S", {"abc"}, L"abc"},
        {L"%S", {static_cast<const char*>(nullptr)}, L"(null)"},
        {L"%S", {"h\xC3\xA9llo \xF0\x9F\x98\x80"}, L"h\u00E9llo \U0001F600"},
        {L"%hs|%ls|%ws|%hS|%lS", {"a", L"b", L"c", "d", L"e"}, L"a|b|c|d|e"},
        {L"%s and %S", {wide, narrow}, L"wide and narrow"},
        {L"%s", {u"utf16 \U0001F600"}, L"utf16 \U0001F600"},
        {L"[%8s]", {L"abc"}, L"[     abc]"},
        {L"[%-8s]", {L"abc"}, L"[abc     ]"},
        {L"[%.2s]", {L"abc"}, L"[ab]"},
        {L"[%.3s]", {static_cast<const wchar_t*>(nullptr)}, L"[(nu]"},
        {L"[%05s]", {L"abc"}, L"[00abc]"},
        {L"[%.3S]", {"h\xC3\xA9xyz"}, L"[h\u00E9]"},
        {L"[%s]", {embeddedNull}, L"[a]"},
        {L"%s", {0}, L"(null)"},
        // Characters: "%c" wide, "%C" and "%hc" narrow.
        {L"%c%c%C%hc%lc", {L'A', 0x263A, 'b', 'c', L'd'}, L"A\u263Abcd"},
        {L"[%3c][%-3c]", {L'x', L'y'}, L"[  x][y  ]"},
        // Signed integers.
        {L"%d|%i|%d", {42, -42, 0}, L"42|-42|0"},
        {L"[%5d][%-5d][%05d][%+d][% d]", {42, 42, -42, 5, 5}, L"[   42][42   ][-0042][+5][ 5]"},
        {L"[%.3d][%.0d][%04.2d]", {7, 0, 5}, L"[007][][  05]"},
        {L"%d|%d", {INT_MIN, INT_MAX}, L"-2147483648|2147483647"},
        {L"%hd|%hhd|%ld", {40000, 200, 5L}, L"-25536|-56|5"},
        // The directive's width wins over the argument's.
        {L"%d", {5000000000LL}, L"705032704"},
        {L"%u|%lu|%hu", {-1, 4294967295u, 70000}, L"4294967295|4294967295|4464"},
        // Hexadecimal and octal.
        {L"%x|%X|%04lx|%08X", {255, 255, 0xAB, 0xDEADBEEFu}, L"ff|FF|00ab|DEADBEEF"},
        {L"%#x|%#X|%#x|%#o|%o", {255, 255, 0, 8, 8}, L"0xff|0XFF|0|010|10"},
        // 64-bit and pointer-sized integers.
        {L"%I64d|%I64u|%I64x", {LLONG_MIN, ULLONG_MAX, 0x1234567890ABCDEFULL},
         L"-9223372036854775808|18446744073709551615|1234567890abcdef"},
        {L"%lld|%llu|%I32d|%I32u", {-5LL, 5ULL, -7, 7u}, L"-5|5|-7|7"},
        {L"%Iu|%Id|%zu|%Ix", {static_cast<std::size_t>(5000000000ULL), static_cast<std::ptrdiff_t>(-3),
                              static_cast<std::size_t>(9), static_cast<std::size_t>(255)},
         L"5000000000|-3|9|ff"},
        // Pointers: every digit, upper case, no prefix.
        {L"%p", {reinterpret_cast<const void*>(0x1234ABCD)}, L"000000001234ABCD"},
        // Floating point.
        {L"%f|%.2f|%e|%g|[%8.3f]|[%-8.1f]", {3.14159, 3.14159, 12345.678, 0.0001, 3.14159, 2.5},
         L"3.141590|3.14|1.234568e+04|0.0001|[   3.142]|[2.5     ]"},
        // Star width and precision; a negative width left-aligns.
        {L"[%*d][%*d][%.*s][%-*s]", {5, 42, -5, 42, 2, L"abc", 4, L"x"}, L"[   42][42   ][ab][x   ]"},
        {L"100%% sure", {}, L"100% sure"},
        {L"", {1, 2}, L""},
        {L"no directives", {1}, L"no directives"},
        {L"%s: %d items at 0x%08lx (%I64d) by %S", {L"Queue", 3, 0xBEEF, 1234567890123LL, "worker"},
         L"Queue: 3 items at 0x0000beef (1234567890123) by worker"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CString::FormatV(c.format, c.args), c.expected) << Narrow(c.format);
    }
}

TEST(FormatTest, TheFixedFormatsOfTheFramework) {
    // The fraction needs its precision of seven: 123456 becomes "0123456", whereas without the
    // leading zero it would read as a different fraction of a second.
    EXPECT_EQ(CString::Format(L"%04hd-%02hd-%02hdT%02hd:%02hd:%02hd.%.7d%s", 2024, 3, 5, 7, 8, 9, 123456, L"Z"),
              L"2024-03-05T07:08:09.0123456Z");
    // The sign counts toward the width of 3, so -3 gives "-03" and 5 gives "+05".
    EXPECT_EQ(CString::Format(L"%+03d:%02d", -3, 0), L"-03:00");
    EXPECT_EQ(CString::Format(L"%+03d:%02d", 5, 30), L"+05:30");
    EXPECT_EQ(CString::Format(L"Error %lu: %s", 2u, L"text"), L"Error 2: text");
    EXPECT_EQ(CString::Format(L"%S at %s:%d: %s%s", "class X", L"a.cpp", 7, L"m", L""), L"class X at a.cpp:7: m");
}

TEST(FormatTest, FormatsThatDoNotFitTheirArgumentsAreRejected) {
    // The rows cover too few arguments, an argument of the wrong kind, an unsupported or
    // unfinished directive, a star width that is not an integer, and a width too large to accept.
    // An integer for "%f" is refused as well; there is no conversion between integers and floating
    // point.
    const FormatCase cases[] = {
        {L"%d", {}, nullptr},
        {L"%d %d", {1}, nullptr},
        {L"%s", {42}, nullptr},
        {L"%d", {L"text"}, nullptr},
        {L"%f", {1}, nullptr},
        {L"%d", {1.5}, nullptr},
        {L"%c", {L"c"}, nullptr},
        {L"%n", {static_cast<void*>(nullptr)}, nullptr},
        {L"%y", {1}, nullptr},
        {L"%Ld", {1}, nullptr},
        {L"trailing %", {}, nullptr},
        {L"%*d", {L"w", 1}, nullptr},
        {L"%99999999999d", {1}, nullptr},
    };
    for (const auto& c : cases) {
        // The handler for CArgumentNullException comes first because that class derives from
        // CArgumentException; in the other order it would be taken for the expected class.
        try {
            CString::FormatV(c.format, c.args);
            ADD_FAILURE() << "accepted " << Narrow(c.format);
        } catch (const CArgumentNullException&) {
            ADD_FAILURE() << "wrong class for " << Narrow(c.format);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"format");
            // The exception carries an empty message, which is why the quotes before the parameter
            // name enclose nothing.
            EXPECT_EQ(e.GetMessage(), L"'': parameter name: 'format'");
        }
    }
    try {
        CString::Format(nullptr, 1);
        ADD_FAILURE() << "accepted a null format";
    } catch (const CArgumentNullException& e) {
        EXPECT_EQ(e.GetParamName(), L"format");
        // The call goes to Format, yet the recorded function is FormatV: the variadic form
        // forwards, and the null check sits in the shared function.
        EXPECT_EQ(e.GetFunction(), L"KVCore::CString::FormatV");
    }
}

// Integer conversions share their C meaning with the narrow C library formatter: every
// combination of flags, width and precision must come out the same.
TEST(FormatTest, IntegerDirectivesMatchTheCMeaning) {
    // The lists multiply to 10 x 3 x 4 x 6 x 8 x 2 = 11520 comparisons, so an added entry costs
    // far more than one case.
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "- "};
    const char* widths[] = {"", "1", "8"};
    const char* precisions[] = {"", ".0", ".3", ".12"};
    const char types[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    const long long values[] = {0, 1, -1, 42, INT_MIN, INT_MAX, 255, 5000000000LL};
    for (const char* flag : flags)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (char type : types)
                    for (long long value : values)
                        for (bool wide64 : {false, true}) {
                            // Parts follow the order C demands: flags "+0", width "8", precision
                            // ".3" and type "d" in the 64-bit form give "%+08.3lld".
                            const std::string spec = std::string("%") + flag + width + precision + (wide64 ? "ll" : "") + type;
                            // The longest output is the 64-bit octal form of -1, 22 digits plus a
                            // "0" prefix, so 64 bytes leave ample room.
                            char expected[64];
                            // snprintf trusts its directive, so the value has to be passed in
                            // exactly the matching type. CString::Format below gets the long long
                            // both times and must do the narrowing itself.
                            if (wide64) std::snprintf(expected, sizeof(expected), spec.c_str(), value);
                            else std::snprintf(expected, sizeof(expected), spec.c_str(), static_cast<int>(value));
                            std::wstring wideSpec(spec.begin(), spec.end());
                            std::wstring wideExpected(expected, expected + std::char_traits<char>::length(expected));
                            // ASSERT ends the test at the first difference, since one wrong rule
                            // would otherwise report hundreds of failures.
                            ASSERT_EQ(CString::Format(wideSpec.c_str(), value), wideExpected) << spec << " of " << value;
                        }
}

}  // namespace
