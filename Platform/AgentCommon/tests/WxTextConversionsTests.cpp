/*
 * Checks the conversions between UTF-8 text and wxString in both directions. There are two ways
 * in: WxStringFromUtf8 refuses invalid text with a message, while WxStringFromStdString takes it
 * and makes one character of each byte. A shared table of cases runs through both, and valid text
 * must come back from ToUtf8 byte for byte.
 */
#include <gtest/gtest.h>

#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/AgentCommon/tests/TaskTextCases.h"

namespace {

using Orvena::Common::StdStringFromWxString;
using Orvena::Common::WxStringFromStdString;

TEST(WxTextConversionsTest, Utf8RoundTrips) {
    // Nine bytes but six characters: the accented letter takes two bytes and the euro sign three.
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC";
    const wxString wide = WxStringFromStdString(text);
    EXPECT_EQ(wide.length(), 6u);
    EXPECT_EQ(StdStringFromWxString(wide), text);
    EXPECT_TRUE(WxStringFromStdString("").empty());
}

TEST(WxTextConversionsTest, TextThatIsNotUtf8IsNotLost) {
    // The last byte would begin a longer UTF-8 sequence, but the text ends there, so it is kept as
    // the character of the same value.
    const wxString wide = WxStringFromStdString("caf\xE9");
    EXPECT_EQ(wide.length(), 4u);
    EXPECT_EQ(static_cast<int>(wide[3].GetValue()), 0xE9);
}

}  // namespace

namespace {

TEST(WxTextConversionsTest, ToUtf8GivesTheUtf8Bytes) {
    // The literal is split because "b" and "e" are hex digits and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(Orvena::Common::ToUtf8(wxString::FromUTF8("\xC3\x9C" "ber")), "\xC3\x9C" "ber");
    EXPECT_EQ(Orvena::Common::ToUtf8(wxString()), "");
}

}  // namespace

namespace {

using Orvena::Common::Testing::kTaskTextCases;

// The one conversion every channel's task texts go through, in the "C" locale the agent runs in.
TEST(WxTextConversionsTest, EveryValidCharacterIsKeptAndTextThatIsNotUtf8IsRefusedWithItsByte) {
    for (const auto& test : kTaskTextCases) {
        SCOPED_TRACE(test.label);
        const auto converted = Orvena::Common::WxStringFromUtf8(test.utf8);
        // Gives the verdict without the converted text; it must match the error of the conversion.
        const auto refusal = Orvena::Common::Utf8Refusal(test.utf8);
        if (test.valid) {
            ASSERT_TRUE(converted.has_value()) << converted.error();
            EXPECT_EQ(converted->ToStdWstring(), test.wide);
            EXPECT_EQ(Orvena::Common::ToUtf8(*converted), test.utf8);
            EXPECT_EQ(Orvena::Common::WxStringFromStdString(test.utf8), *converted);
            EXPECT_FALSE(refusal.has_value());
        } else {
            ASSERT_FALSE(converted.has_value());
            EXPECT_EQ(converted.error(), Orvena::Common::Testing::RefusalOf(test) + " does not begin a UTF-8 character");
            EXPECT_EQ(refusal, converted.error());
            // The lenient form still loses nothing: one character a byte.
            EXPECT_EQ(Orvena::Common::WxStringFromStdString(test.utf8).length(), test.utf8.size());
        }
    }
}

TEST(WxTextConversionsTest, WideTextWithALoneSurrogateStillGivesUtf8) {
    // Half a surrogate pair has no UTF-8 form, so U+FFFD (EF BF BD) takes its place and the
    // neighbours survive.
    const std::wstring wide{L'a', static_cast<wchar_t>(0xD800), L'b'};
    EXPECT_EQ(Orvena::Common::ToUtf8(wxString(wide.data(), wide.size())), "a\xEF\xBF\xBD" "b");
    // Lengths are passed explicitly because a null character would end a C string; all three
    // characters must survive both ways.
    const std::wstring withNul{L'a', L'\0', L'b'};
    EXPECT_EQ(Orvena::Common::ToUtf8(wxString(withNul.data(), withNul.size())), std::string("a\0b", 3));
    EXPECT_EQ(Orvena::Common::WxStringFromUtf8(std::string("a\0b", 3))->length(), 3u);
}

}  // namespace
