/*
 * Pins the text that SerializeToString produces for a TrayIconInfo, checks that
 * DeserializeFromString turns it back into an equal record, and checks that text which is no
 * complete archive throws.
 */
#include "Base/Common/UserSession/TrayIconText.h"

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>

namespace Orvena::Common {
namespace {

TEST(TrayIconTextTest, TheHiddenCoreIconHasItsExactArchiveText) {
    TrayIconInfo hidden;
    hidden.shown = false;
    hidden.type = "CORE";
    hidden.path = "core.ico";
    hidden.name = "core.ico";
    // Header, class information (tracking level 0, version 0), then the flag and each text as
    // its byte length and bytes.
    EXPECT_EQ(SerializeToString(hidden), "22 serialization::archive 18 0 0 0 4 CORE 8 core.ico 8 core.ico 0 \n");
}

TEST(TrayIconTextTest, EveryFieldComesBackUnchanged) {
    // Texts are stored by byte length, so blanks, a line break, a NUL or the archive's own
    // signature inside a field must not end it early. The explicit 8 keeps "nul\0byte" whole;
    // without it the string would stop at the NUL.
    const std::vector<TrayIconInfo> cases = {
        {true, "CORE", "core.ico", "core.ico", "Orvena Agent 9.25.1.0"},
        {false, "", "", "", ""},
        {true, "two words", " leading and trailing ", "line\nbreak", std::string("nul\0byte", 8)},
        {true, "\xc3\xa9t\xc3\xa9", "C:\\Program Files (x86)\\Orvena\\core.ico", "22 serialization::archive", "9"},
    };
    for (const auto& info : cases) {
        const std::string text = SerializeToString(info);
        EXPECT_EQ(DeserializeFromString<TrayIconInfo>(text), info) << text;
    }
}

TEST(TrayIconTextTest, TextThatIsNoArchiveThrows) {
    for (const std::string text : {"", "hello", "22 serialization::archive", "21 serialization::archive 18 0 0 1"}) {
        EXPECT_ANY_THROW(DeserializeFromString<TrayIconInfo>(text)) << text;
    }
}

}  // namespace
}  // namespace Orvena::Common
