/*
 * Checks how Windows paths are turned into paths below the platform root, and how the root itself
 * is found. Scoped roots change the environment for the length of a block, so each test maps into
 * a folder of its own.
 */
#include <gtest/gtest.h>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using Orvena::Testing::ScopedPlatformRoot;

TEST(PlatformRootTest, RootFollowsTheEnvironmentOfTheScope) {
    ScopedPlatformRoot root;
    EXPECT_EQ(Platform::Root(), root.Path());
    {
        ScopedPlatformRoot inner;
        EXPECT_EQ(Platform::Root(), inner.Path());
    }
    // Leaving the inner scope has to bring back the outer root, not clear it.
    EXPECT_EQ(Platform::Root(), root.Path());
}

struct MapCase {
    const char* windows;
    const char* belowRoot;  // nullptr: the result is `windows` itself (not under the root)
};

class MapPathTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapPathTest, MapsWindowsPathsBelowTheRoot) {
    ScopedPlatformRoot root;
    const MapCase& c = GetParam();
    std::filesystem::path expected = c.belowRoot ? root.Path() / c.belowRoot : std::filesystem::path(c.windows);
    EXPECT_EQ(Platform::MapPath(std::string_view(c.windows)), expected);
    std::string narrow(c.windows);
    // Widening character by character is enough because the cases are plain ASCII.
    EXPECT_EQ(Platform::MapPath(std::wstring(narrow.begin(), narrow.end())), expected);
}

// In the passwd case the first ".." removes "a" and the other two have nothing left to remove, so
// the result stays below drive_c. For a network path, server and share together act as that top
// level.
INSTANTIATE_TEST_SUITE_P(
    Paths, MapPathTest,
    ::testing::Values(MapCase{"C:\\Windows\\Temp\\a.txt", "drive_c/Windows/Temp/a.txt"},
                      MapCase{"d:/Data/x", "drive_d/Data/x"},
                      MapCase{"C:\\", "drive_c"},
                      MapCase{"\\\\server\\share\\dir\\f.cab", "unc/server/share/dir/f.cab"},
                      MapCase{"\\\\?\\C:\\long\\path", "drive_c/long/path"},
                      // ".." never climbs out of the drive or the share.
                      MapCase{"C:\\a\\..\\..\\..\\etc\\passwd", "drive_c/etc/passwd"},
                      MapCase{"\\\\server\\share\\..\\..\\x", "unc/server/share/x"},
                      MapCase{"/usr/bin/env", nullptr}));

TEST(PlatformRootTest, RelativePathsStayRelative) {
    EXPECT_EQ(Platform::MapPath(std::string_view("sub\\file.txt")), std::filesystem::path("sub/file.txt"));
}

TEST(PlatformRootTest, FindsFilesCaseInsensitively) {
    ScopedPlatformRoot root;
    Orvena::Testing::WriteFile(root.Path() / "Drive_C" / "Program Files" / "Agent.Config", "x");
    // Case differs in each part below the root, and the result carries the spelling found on disk.
    EXPECT_EQ(Platform::FindCaseInsensitive(root.Path() / "drive_c" / "PROGRAM FILES" / "agent.config"),
              root.Path() / "Drive_C" / "Program Files" / "Agent.Config");
    auto missing = root.Path() / "drive_c" / "nothing";
    // The first part does exist under another spelling, yet a path that can't be found in full
    // comes back exactly as given, not half corrected.
    EXPECT_EQ(Platform::FindCaseInsensitive(missing), missing);
}

}  // namespace
