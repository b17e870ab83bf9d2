/*
 * Checks CGuid as text in both directions and as a source of new identifiers. One sample value is
 * parsed, inspected field by field and printed in the forms ToString offers; Parse is then held to
 * a narrower set of forms than ToString can write. Generated values are checked through their
 * text, parsed back and collected in a set to reveal duplicates.
 */
#include <gtest/gtest.h>

#include <set>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace {

using namespace KVCore;

constexpr const wchar_t* kText = L"0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(GuidTest, TextForms) {
    const CGuid guid = CGuid::Parse(kText);
    EXPECT_EQ(guid.Get().Data1, 0x0f8fad5bu);
    EXPECT_EQ(guid.Get().Data2, 0xd9cb);
    EXPECT_EQ(guid.Get().Data3, 0x469f);
    EXPECT_EQ(guid.Get().Data4[0], 0xa1);
    EXPECT_EQ(guid.Get().Data4[7], 0x0e);
    // Null and empty formats mean "D", and the letter's case does not matter. "N" and "P" are
    // output forms only: Parse refuses both, so such text can't be read back.
    const std::pair<const wchar_t*, const wchar_t*> forms[] = {
        {nullptr, L"0f8fad5b-d9cb-469f-a165-70867728950e"},
        {L"", L"0f8fad5b-d9cb-469f-a165-70867728950e"},
        {L"D", L"0f8fad5b-d9cb-469f-a165-70867728950e"},
        {L"d", L"0f8fad5b-d9cb-469f-a165-70867728950e"},
        {L"b", L"{0f8fad5b-d9cb-469f-a165-70867728950e}"},
        {L"P", L"(0f8fad5b-d9cb-469f-a165-70867728950e)"},
        {L"N", L"0f8fad5bd9cb469fa16570867728950e"},
    };
    for (const auto& [format, text] : forms) EXPECT_EQ(guid.ToString(format), text);
    // A format must be exactly one known letter; a doubled letter or a trailing space is refused,
    // and the exception returns the text as given.
    for (const wchar_t* bad : {L"X", L"DD", L"b "}) {
        try {
            guid.ToString(bad);
            ADD_FAILURE() << CString::ToMultiByte(bad);
        } catch (const CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), L"format");
            EXPECT_EQ(e.GetActualValue(), bad);
        }
    }
}

TEST(GuidTest, ParseAcceptsOnlyTheHyphenatedForm) {
    const CGuid expected = CGuid::Parse(kText);
    // After an opening brace only the 36 characters of the GUID count: a missing closing brace or
    // a trailing "XYZ" is ignored. Without the brace, a single extra character is an error, as the
    // next list shows.
    for (const wchar_t* text : {L"0F8FAD5B-D9CB-469F-A165-70867728950E", L"{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                L"{0f8fad5b-d9cb-469f-a165-70867728950e", L"{0f8fad5b-d9cb-469f-a165-70867728950eXYZ"}) {
        EXPECT_EQ(CGuid::Parse(text), expected) << CString::ToMultiByte(text);
    }
    EXPECT_EQ(CGuid::Parse(std::wstring(kText)), expected);
    for (const wchar_t* bad : {L"0f8fad5bd9cb469fa16570867728950e", L"(0f8fad5b-d9cb-469f-a165-70867728950e)",
                               L"0f8fad5b-d9cb-469f-a165-70867728950", L"0f8fad5b-d9cb-469f-a165-70867728950e0",
                               L"0f8fad5b_d9cb-469f-a165-70867728950e", L"0g8fad5b-d9cb-469f-a165-70867728950e", L"{"}) {
        try {
            CGuid::Parse(bad);
            ADD_FAILURE() << CString::ToMultiByte(bad);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"guid");
            EXPECT_EQ(e.GetMessage(), CString::Format(L"'Invalid GUID string '%s'': parameter name: 'guid'", bad));
        }
    }
    EXPECT_THROW(CGuid::Parse(static_cast<const wchar_t*>(nullptr)), CArgumentNullException);
    try {
        CGuid::Parse(L"");
        ADD_FAILURE();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"guid");
    }
}

TEST(GuidTest, NewGuidsAreRandomVersionFour) {
    std::set<CGuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const CGuid guid = CGuid::NewGuid();
        const std::wstring text = guid.ToString();
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the version.
        // Index 19 opens the fourth group, where the variant's top bits 10 leave only 8, 9, a or
        // b.
        EXPECT_EQ(text[14], L'4');
        EXPECT_NE(std::wstring(L"89ab").find(text[19]), std::wstring::npos);
        EXPECT_EQ(CGuid::Parse(text), guid);
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
