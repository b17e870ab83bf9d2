/*
 * Checks wildcard matching by itself, then directory searches through FindFirstFileW and its
 * relatives on a temporary platform root. The pattern table goes straight to MatchesSearchPattern
 * and needs no disk. The search tests run against a small C:\Jobs tree built by the fixture. Most
 * of them go through Names, which walks one search to its end, closes it and returns either the
 * names or the error that stopped it from starting.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/Wildcard.h"
#include "Platform/Windows/Files/tests/FileTestSupport.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;

// One row of the pattern table: whether the pattern is expected to accept the name.
struct WildcardCase {
    const wchar_t* pattern;
    const wchar_t* name;
    bool matches;
};

class WildcardTest : public ::testing::TestWithParam<WildcardCase> {};

// Both strings are converted to UTF-8 for the failure message, so a failing row can be told from
// its neighbours.
TEST_P(WildcardTest, MatchesLikeWindows) {
    const auto& c = GetParam();
    EXPECT_EQ(MatchesSearchPattern(c.pattern, c.name), c.matches) << "pattern " << ToUtf8(c.pattern) << " name "
                                                                  << ToUtf8(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, WildcardTest,
    ::testing::Values(WildcardCase{L"*", L"anything.at.all", true},
                      WildcardCase{L"*.*", L"noextension", true},
                      WildcardCase{L"*.*", L"a.b.c", true},
                      WildcardCase{L"*.*", L".", true},
                      WildcardCase{L"*.", L"noextension", true},
                      WildcardCase{L"*.", L"name.ext", false},
                      WildcardCase{L"*.txt", L"A.TXT", true},
                      WildcardCase{L"*.txt", L"a.b.txt", true},
                      WildcardCase{L"*.txt", L"a.txt.bak", false},
                      WildcardCase{L"*.txt", L"txt", false},
                      WildcardCase{L"at*.job", L"At1.JOB", true},
                      WildcardCase{L"at*.job", L"at.job", true},
                      WildcardCase{L"at*.job", L"cat1.job", false},
                      WildcardCase{L"at*.job", L"at1.jobs", false},
                      WildcardCase{L"a?c", L"abc", true},
                      WildcardCase{L"a?c", L"ac", false},
                      WildcardCase{L"a?c", L"a.c", false},  // '?' matches no dot
                      WildcardCase{L"foo??.*", L"foo", true},
                      WildcardCase{L"foo??.*", L"foo1.x", true},
                      WildcardCase{L"foo??.*", L"foo12.x", true},
                      WildcardCase{L"foo??.*", L"foo123.x", false},
                      WildcardCase{L"file.txt", L"FILE.TXT", true},
                      WildcardCase{L"file.txt.", L"file.txt", true},  // trailing dots drop
                      WildcardCase{L"*x*", L"a.x.b", true},
                      WildcardCase{L"\u00E4*", L"\u00C4rger", true},
                      WildcardCase{L"", L"a", false}));

// The third argument switches off case folding. The second check shows that equal case still
// matches in that mode, so the first one fails because of case alone.
TEST(WildcardTest, CaseSensitiveMatchingOnRequest) {
    EXPECT_FALSE(MatchesSearchPattern(L"*.TXT", L"a.txt", true));
    EXPECT_TRUE(MatchesSearchPattern(L"*.txt", L"a.txt", true));
}

// Returns an empty list both when the search cannot start and when it starts without names, so a
// caller that must tell these apart passes error, which becomes 0 after a completed search.
std::vector<std::wstring> Names(const std::wstring& pattern, DWORD* error = nullptr) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        if (error != nullptr) *error = GetLastError();
        return names;
    }
    // FindFirstFileW has already put the first match into data, so the body must run once before
    // FindNextFileW overwrites it.
    do {
        names.emplace_back(data.cFileName);
    } while (FindNextFileW(search, &data));
    // A false return ends the loop whatever its cause; this check proves that the list ended
    // normally. It comes before FindClose, which could change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    if (error != nullptr) *error = 0;
    return names;
}

class FindFileTest : public ::testing::Test {
protected:
    // The files are created out of order and in mixed case, at2.job before At1.JOB, so a sorted
    // listing cannot come from creation order.
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(L"C:\\Jobs", nullptr));
        for (const wchar_t* name : {L"at2.job", L"At1.JOB", L"task.job", L"readme", L"b.txt"}) {
            FileTests::Put(std::wstring(L"C:\\Jobs\\") + name, "x");
        }
        ASSERT_TRUE(CreateDirectoryW(L"C:\\Jobs\\Sub", nullptr));
    }
    // Built before SetUp and destroyed after the test body, so the C: paths of each test resolve
    // inside its own root.
    ScopedPlatformRoot root;
};

TEST_F(FindFileTest, ListsMatchesInUpperCaseOrderWithDotEntriesFirst) {
    using V = std::vector<std::wstring>;
    // Names compare by their upper-case form: README, SUB, TASK.JOB puts Sub between the two
    // files. Comparing the raw characters would put At1.JOB and Sub ahead of the lower-case names.
    EXPECT_EQ(Names(L"C:\\Jobs\\*"), (V{L".", L"..", L"At1.JOB", L"at2.job", L"b.txt", L"readme", L"Sub", L"task.job"}));
    EXPECT_EQ(Names(L"C:\\jobs\\AT*.job"), (V{L"At1.JOB", L"at2.job"}));
    EXPECT_EQ(Names(L"C:\\Jobs\\*."), (V{L"readme", L"Sub"}));
    // Forward slashes and different case are accepted in the pattern, yet the name returned is
    // spelled as on the disk.
    EXPECT_EQ(Names(L"c:/jobs/B.TXT"), (V{L"b.txt"}));
    // A drive's root has no dot entries; a fresh machine's folders stand beside ours.
    EXPECT_EQ(Names(L"C:\\*"), (V{L"Jobs", L"ProgramData", L"Windows"}));
}

// A name on the disk that is not UTF-8 (written by another program) still opens: the name the
// search hands out leads back to the same bytes.
TEST_F(FindFileTest, ANameThatIsNotUtf8OpensTheSameFileAgain) {
    const std::string raw = "old\xE9\xFF.txt";  // Latin-1 e-acute, then a byte no text has
    // Created through the host path, so the file name holds exactly these bytes and not a
    // conversion from wide text.
    Orvena::Testing::WriteFile(root.Path() / "drive_c" / "Jobs" / "Sub" / raw, "latin");
    const std::vector<std::wstring> names = Names(L"C:\\Jobs\\Sub\\old*");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(FileTests::Get(L"C:\\Jobs\\Sub\\" + names[0]), "latin");
    // Dropping the first three characters and putting OLD in front forces a lookup without regard
    // to case, which still has to reach the undecodable bytes.
    EXPECT_EQ(FileTests::Get(L"c:\\jobs\\sub\\OLD" + names[0].substr(3)), "latin");
}

TEST_F(FindFileTest, ReportsWhatItFinds) {
    FileTests::Put(L"C:\\Jobs\\Sub\\big.bin", std::string(5000, 'x'));
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileExW(L"C:\\Jobs\\Sub\\big.*", FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(data.cFileName), L"big.bin");
    EXPECT_EQ(std::wstring(data.cAlternateFileName), L"");
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(data.nFileSizeLow, 5000u);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    ASSERT_TRUE(GetFileAttributesExW(L"C:\\Jobs\\Sub\\big.bin", GetFileExInfoStandard, &attributes));
    // The times depend on when the test runs, so they are compared with a second query of the same
    // file and not with constants.
    EXPECT_EQ(FileTimeToTicks(data.ftCreationTime), FileTimeToTicks(attributes.ftCreationTime));
    EXPECT_EQ(FileTimeToTicks(data.ftLastWriteTime), FileTimeToTicks(attributes.ftLastWriteTime));
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // A search handle is closed by FindClose, not by CloseHandle.
    EXPECT_FALSE(CloseHandle(search));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(FindClose(search));
    // The first close retires the handle, so a second one must fail and not report success again.
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FindFileTest, FailuresTellNothingMatchedFromNoFolder) {
    DWORD error = 0;
    EXPECT_TRUE(Names(L"C:\\Jobs\\*.none", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Names(L"C:\\Nothing\\*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    // Here readme is a file used as a folder, which counts as a missing path and not as an empty
    // result.
    EXPECT_TRUE(Names(L"C:\\Jobs\\readme\\*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    // A trailing backslash leaves an empty pattern. The folder exists but no name matches, hence
    // the file error and not the path error.
    EXPECT_TRUE(Names(L"C:\\Jobs\\", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Names(L"C:\\Jobs\\a|b", &error).empty());
    EXPECT_EQ(error, ERROR_INVALID_NAME);
    WIN32_FIND_DATAW data{};
    // A name search takes no filter, so a non-null fifth argument must be refused even though the
    // pattern would match.
    EXPECT_EQ(FindFirstFileExW(L"C:\\Jobs\\*", FindExInfoStandard, &data, FindExSearchNameMatch, &data, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FindFileTest, RelativeSearchesStartAtTheCurrentDirectory) {
    // The current directory belongs to the whole process, so the guard is set up before the
    // directory changes.
    FileTests::ScopedCurrentDirectory restore;
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Jobs"));
    EXPECT_EQ(Names(L"at*.job"), (std::vector<std::wstring>{L"At1.JOB", L"at2.job"}));
    EXPECT_EQ(Names(L"Sub\\*"), (std::vector<std::wstring>{L".", L".."}));
}

}  // namespace
