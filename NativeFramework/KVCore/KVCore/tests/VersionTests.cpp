#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Version.h"

namespace {

using namespace KVCore;

TEST(VersionTest, TextWithTwoToFourNumbers) {
    const std::tuple<const wchar_t*, int, int, int, int, const wchar_t*> cases[] = {
        {L"1.2", 1, 2, -1, -1, L"1.2"},
        {L"1.2.3", 1, 2, 3, -1, L"1.2.3"},
        {L"1.2.3.4", 1, 2, 3, 4, L"1.2.3.4"},
        {L"1.", 1, 0, -1, -1, L"1.0"},
        {L"1..2", 1, 0, 2, -1, L"1.0.2"},
        {L" 10. 20", 10, 20, -1, -1, L"10.20"},
        {L"9.25.1.0", 9, 25, 1, 0, L"9.25.1.0"},
        {L"2147483647.0", 2147483647, 0, -1, -1, L"2147483647.0"},
    };
    for (const auto& [text, major, minor, build, revision, printed] : cases) {
        const CVersion version(text);
        EXPECT_EQ(version.GetMajor(), major) << CString::ToMultiByte(text);
        EXPECT_EQ(version.GetMinor(), minor);
        EXPECT_EQ(version.GetBuild(), build);
        EXPECT_EQ(version.GetRevision(), revision);
        EXPECT_EQ(version.ToString(), printed);
    }
}

TEST(VersionTest, MalformedTextIsRefused) {
    for (const wchar_t* bad : {L"", L"1", L"1.-2", L"-1.2", L"1.2.3.4.5", L"1.2x", L"a.b", L"1,2", L"2147483648.0",
                               L"1.99999999999"}) {
        CVersion parsed;
        EXPECT_FALSE(CVersion::TryParse(bad, parsed)) << CString::ToMultiByte(bad);
        try {
            CVersion version(bad);
            ADD_FAILURE() << CString::ToMultiByte(bad);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"version");
            EXPECT_EQ(e.GetMessage(), CString::Format(L"'%s': parameter name: 'version'", bad));
        }
    }
    CVersion parsed;
    EXPECT_FALSE(CVersion::TryParse(nullptr, parsed));
    EXPECT_THROW(CVersion(static_cast<const wchar_t*>(nullptr)), CArgumentNullException);
}

TEST(VersionTest, NumbersAreValidatedInOrder) {
    const std::tuple<int, int, int, int, const wchar_t*> cases[] = {
        {-1, -1, -1, -1, L"major"}, {1, -2, -1, -1, L"minor"}, {1, 2, -1, -1, L"build"}, {1, 2, 3, -4, L"revision"}};
    for (const auto& [major, minor, build, revision, name] : cases) {
        try {
            CVersion version(major, minor, build, revision);
            ADD_FAILURE() << CString::ToMultiByte(name);
        } catch (const CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), name);
        }
    }
    EXPECT_EQ(CVersion(1, 2, 3, 4).ToString(), L"1.2.3.4");
}

TEST(VersionTest, Comparisons) {
    EXPECT_EQ(CVersion(L"1.2.3.4"), CVersion(1, 2, 3, 4));
    EXPECT_NE(CVersion(L"1.2"), CVersion(L"1.2.0"));
    EXPECT_LT(CVersion(L"1.2"), CVersion(L"1.2.0"));
    EXPECT_LT(CVersion(L"1.9.9.9"), CVersion(L"1.10"));
    EXPECT_GT(CVersion(L"9.25.1.0"), CVersion(L"9.25.0.99"));
    EXPECT_EQ(CVersion(), CVersion(L"0.0"));
}

}  // namespace
