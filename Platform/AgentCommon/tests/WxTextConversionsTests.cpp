#include <gtest/gtest.h>

#include "Platform/AgentCommon/WxTextConversions.h"

namespace {

using Orvena::Common::StdStringFromWxString;
using Orvena::Common::WxStringFromStdString;

TEST(WxTextConversionsTest, Utf8RoundTrips) {
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC";
    const wxString wide = WxStringFromStdString(text);
    EXPECT_EQ(wide.length(), 6u);
    EXPECT_EQ(StdStringFromWxString(wide), text);
    EXPECT_TRUE(WxStringFromStdString("").empty());
}

TEST(WxTextConversionsTest, TextThatIsNotUtf8IsNotLost) {
    const wxString wide = WxStringFromStdString("caf\xE9");
    EXPECT_EQ(wide.length(), 4u);
    EXPECT_EQ(static_cast<int>(wide[3].GetValue()), 0xE9);
}

}  // namespace

namespace {

TEST(WxTextConversionsTest, ToUtf8GivesTheUtf8Bytes) {
    EXPECT_EQ(Orvena::Common::ToUtf8(wxString::FromUTF8("\xC3\x9C" "ber")), "\xC3\x9C" "ber");
    EXPECT_EQ(Orvena::Common::ToUtf8(wxString()), "");
}

}  // namespace
