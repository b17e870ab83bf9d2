/*
 * Pins the string rules of the shell path helpers, which are tested on text alone. One table
 * drives PathRemoveFileSpecW, which shortens a buffer in place, and a second test covers the
 * predicates for relative and network paths.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Windows/Files/ShellPath.h"

namespace {

using namespace Platform;

// The changed flag is the expected return value: whether anything was cut from the path.
struct RemoveCase {
    const wchar_t* path;
    const wchar_t* result;
    bool changed;
};

class PathRemoveFileSpecTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(PathRemoveFileSpecTest, CutsTheLastComponent) {
    // The function edits its argument, so each row is copied into a string of its own.
    std::wstring path = GetParam().path;
    path.push_back(L'\0');
    EXPECT_EQ(PathRemoveFileSpecW(path.data()) != 0, GetParam().changed);
    // Reading through c_str stops at the first NUL, so characters left behind the cut do not
    // count.
    EXPECT_EQ(std::wstring(path.c_str()), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathRemoveFileSpecTest,
                         ::testing::Values(RemoveCase{L"C:\\a\\b.txt", L"C:\\a", true},
                                           RemoveCase{L"C:\\a", L"C:\\", true},
                                           RemoveCase{L"C:\\", L"C:\\", false},
                                           RemoveCase{L"C:a", L"C:", true},
                                           RemoveCase{L"a\\b\\", L"a\\b", true},
                                           RemoveCase{L"file", L"", true},
                                           RemoveCase{L"\\file", L"\\", true},
                                           RemoveCase{L"\\\\srv\\share\\f", L"\\\\srv\\share", true},
                                           RemoveCase{L"\\\\srv", L"\\\\", true},
                                           RemoveCase{L"/opt/app/KVDeploy.exe", L"/opt/app", true},
                                           RemoveCase{L"/", L"/", false},
                                           RemoveCase{L"", L"", false}));

TEST(ShellPathTest, RelativeAndUncTests) {
    EXPECT_TRUE(PathIsRelativeW(L"rel\\f"));
    EXPECT_TRUE(PathIsRelativeW(L""));
    // A leading forward slash does not make a path absolute here, although PathRemoveFileSpecW
    // treats it as a separator.
    EXPECT_TRUE(PathIsRelativeW(L"/posix"));
    // A leading backslash or a drive letter is enough to count as not relative, even without a
    // full path behind it.
    EXPECT_FALSE(PathIsRelativeW(L"\\x"));
    EXPECT_FALSE(PathIsRelativeW(L"C:x"));
    EXPECT_FALSE(PathIsRelativeW(L"\\\\srv\\share"));

    EXPECT_TRUE(PathIsUNCW(L"\\\\srv\\share\\f"));
    // The long-path prefix alone does not make a network path; it must be followed by UNC, as the
    // next check shows.
    EXPECT_TRUE(PathIsUNCW(L"\\\\?\\UNC\\srv\\share"));
    EXPECT_FALSE(PathIsUNCW(L"\\\\?\\C:\\x"));
    EXPECT_FALSE(PathIsUNCW(L"C:\\x"));

    EXPECT_TRUE(PathIsUNCServerW(L"\\\\server"));
    EXPECT_FALSE(PathIsUNCServerW(L"\\\\server\\share"));
    EXPECT_FALSE(PathIsUNCServerW(L"C:\\"));

    EXPECT_TRUE(PathIsUNCServerShareW(L"\\\\server\\share"));
    EXPECT_FALSE(PathIsUNCServerShareW(L"\\\\server"));
    EXPECT_FALSE(PathIsUNCServerShareW(L"\\\\server\\share\\dir"));
    // A server with a trailing backslash has an empty share name, which does not count as a share.
    EXPECT_FALSE(PathIsUNCServerShareW(L"\\\\server\\"));
}

}  // namespace
