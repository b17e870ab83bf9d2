/*
 * Checks the text helpers against literal results: Base64 and UTF-8 conversion in both directions,
 * the digit test and the version text, with no state carried from one test to the next.
 */
#include <gtest/gtest.h>

#include "Platform/AgentCommon/TextConversions.h"

namespace {

using namespace Orvena::Common;

TEST(Base64Test, FollowsTheStandardVectors) {
    // The lengths 0 to 6 cover both kinds of padding: one byte left over gives two signs (Zg==),
    // two give one (Zm8=), and a full group of three gives none.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        EXPECT_EQ(Base64Decode(encoded), plain);
    }
}

TEST(Base64Test, BinaryRoundTripsAndWhiteSpaceIsSkipped) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    // The line break falls between two groups of four; skipping it must leave the grouping as it
    // was.
    EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(Base64Decode("Zm9v!YmFy"), "foo");  // stops at a character outside the alphabet
}

TEST(Utf8Test, RoundTripsAndReplacesBrokenSequences) {
    const std::wstring wide = L"Agent \u00e9\u4e2d \U0001F600";
    const std::string utf8 = WstringToUtf8_Deprecated(wide);
    EXPECT_EQ(utf8, "Agent \xc3\xa9\xe4\xb8\xad \xf0\x9f\x98\x80");
    EXPECT_EQ(StringToWstring_Deprecated(utf8), wide);
    EXPECT_EQ(StringToWstring_Deprecated("a\xff" "b"), L"a\uFFFDb");
    // Each byte of the cut sequence is replaced by itself, so E4 B8 gives two U+FFFD, not one.
    EXPECT_EQ(StringToWstring_Deprecated("truncated \xe4\xb8"), L"truncated \uFFFD\uFFFD");
}

TEST(TextTest, IsNumberAndVersion) {
    EXPECT_TRUE(IsNumber("0123"));
    for (const char* text : {"", "-1", "1.0", " 1", "12a"}) EXPECT_FALSE(IsNumber(text)) << text;
    EXPECT_EQ(GetAgentVersion(), "9.25.1.0");
}

}  // namespace
