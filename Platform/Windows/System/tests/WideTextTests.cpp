/*
 * Pins down how text moves between UTF-8 and wchar_t strings under each InvalidText mode, and how
 * file names compare without regard to case. The table checks both directions separately: ToUtf8
 * gets the expected wide text, not the result of FromUtf8, so a failure points at one of them.
 * Values such as 0x110000 need a wchar_t of 32 bits.
 */
#include <gtest/gtest.h>

#include "Platform/Windows/System/WideText.h"

namespace {

using namespace Platform;

// One coder, three answers to text that is not valid; each is what some stored data relies on.
TEST(WideTextTest, EachModeTreatsInvalidTextItsOwnWay) {
    struct Case {
        const char* label;
        InvalidText mode;
        std::string utf8;
        std::wstring wide;
        std::string back;  // ToUtf8 of `wide`
    };
    // KeepBytes stores an undecodable byte b as 0xDC00 + b, so 0xFF becomes 0xDCFF and can be
    // turned back.
    const std::wstring escapes = {L'a', wchar_t(0xDCFF), wchar_t(0xDCC0), wchar_t(0xDC80), L'b'};
    const std::wstring replaced = {L'a', wchar_t(0xFFFD), wchar_t(0xFFFD), wchar_t(0xFFFD), L'b'};
    // Literals are split before "b" because a hex escape takes in all hex digits that follow it:
    // \x80b would be one escape.
    const Case cases[] = {
        {"valid text", InvalidText::KeepBytes, "A\xC3\xA9\xF0\x9F\x98\x80", L"A\u00E9\U0001F600", "A\xC3\xA9\xF0\x9F\x98\x80"},
        {"bytes kept", InvalidText::KeepBytes, "a\xFF\xC0\x80" "b", escapes, "a\xFF\xC0\x80" "b"},
        {"bytes replaced", InvalidText::Replace, "a\xFF\xC0\x80" "b", replaced, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        {"encoded surrogate kept", InvalidText::KeepSurrogates, "x\xED\xA0\x80", std::wstring(L"x") + wchar_t(0xD800),
         "x\xED\xA0\x80"},
        {"encoded surrogate as bytes", InvalidText::KeepBytes, "x\xED\xA0\x80",
         {L'x', wchar_t(0xDCED), wchar_t(0xDCA0), wchar_t(0xDC80)}, "x\xED\xA0\x80"},
        {"encoded surrogate replaced", InvalidText::Replace, "x\xED\xA0\x80",
         {L'x', wchar_t(0xFFFD), wchar_t(0xFFFD), wchar_t(0xFFFD)}, "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated", InvalidText::Replace, "t\xE4\xB8", {L't', wchar_t(0xFFFD), wchar_t(0xFFFD)},
         "t\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromUtf8(c.utf8, c.mode), c.wide) << c.label;
        EXPECT_EQ(ToUtf8(c.wide, c.mode), c.back) << c.label;
    }
}

TEST(WideTextTest, WideTextThatIsNotValid) {
    const std::wstring lone = {L'a', wchar_t(0xD800), L'b'};
    // 0xD800 is outside 0xDC80 to 0xDCFF, so the default mode has no byte to restore and writes
    // U+FFFD.
    EXPECT_EQ(ToUtf8(lone), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(ToUtf8(lone, InvalidText::Replace), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(ToUtf8(lone, InvalidText::KeepSurrogates), "a\xED\xA0\x80" "b");
    // A pair of UTF-16 units in wide text is one character, except where each unit must survive.
    const std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
    // 0x10000 + (0x3D << 10) + 0x200 is 0x1F600, the character these four bytes encode.
    EXPECT_EQ(ToUtf8(pair), "\xF0\x9F\x98\x80");
    EXPECT_EQ(ToUtf8(pair, InvalidText::Replace), "\xF0\x9F\x98\x80");
    EXPECT_EQ(ToUtf8(pair, InvalidText::KeepSurrogates), "\xED\xA0\xBD\xED\xB8\x80");
    // One past U+10FFFF, the last code point, so even this mode has to replace it.
    EXPECT_EQ(ToUtf8(std::wstring(1, wchar_t(0x110000)), InvalidText::KeepSurrogates), "\xEF\xBF\xBD");
}

TEST(WideTextTest, UndecodableNamesComeBackByteForByte) {
    const std::string raw = "bad\xff\xfe name \xc3\xa4.txt";
    std::wstring wide = FromUtf8(raw);
    // Three letters, two kept bytes, six characters for the name part with its spaces, one for the
    // two bytes of U+00E4 and four for the ending make 16.
    EXPECT_EQ(wide.size(), 16u);
    EXPECT_EQ(wide[3], static_cast<wchar_t>(0xDCFF));
    EXPECT_EQ(wide[11], static_cast<wchar_t>(0xE4));
    EXPECT_EQ(ToUtf8(wide), raw);
    EXPECT_TRUE(FileNamesEqual(std::string_view("STRA\xc3\x9f" "E"), std::string_view("stra\xc3\x9f" "e")));
    EXPECT_TRUE(FileNamesEqual(std::wstring_view(L"\u0416\u0418\u0422\u042C"), std::wstring_view(L"\u0436\u0438\u0442\u044C")));
    EXPECT_FALSE(FileNamesEqual(std::wstring_view(L"a"), std::wstring_view(L"b")));
}

}  // namespace
