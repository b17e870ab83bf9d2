/*
 * Checks how the Win32 path calls turn relative, drive, share and host paths into full text, how
 * they follow the current directory, and what they return when a buffer is too small or a path is
 * missing. The shared fixture puts the tests in C:\Work below a platform root, so expected strings
 * can be written out in full. FullPathOf folds the result and the error into one string, which
 * lets the table of cases treat a failure like any other output.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/tests/FileTestSupport.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;

// The text is built from the returned length, not from the terminator, so a wrong count shows up
// as a mismatch. Failure comes back as text such as <error 3>, which a table row can expect.
std::wstring FullPathOf(const std::wstring& path) {
    wchar_t buffer[1024];
    DWORD length = GetFullPathNameW(path.c_str(), 1024, buffer, nullptr);
    if (length == 0 || length >= 1024) return L"<error " + std::to_wstring(GetLastError()) + L">";
    return std::wstring(buffer, length);
}

// Members are destroyed in reverse order, so restore leaves C:\Work while root still exists. It
// also records the starting directory before SetUp changes it, so keep the two declarations in
// this order.
class FilePathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(L"C:\\Work", nullptr));
        ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Work"));
    }
    ScopedPlatformRoot root;
    FileTests::ScopedCurrentDirectory restore;
};

struct FullPathCase {
    const wchar_t* input;
    const wchar_t* full;
};

class GetFullPathNameTest : public FilePathsTest, public ::testing::WithParamInterface<FullPathCase> {};

TEST_P(GetFullPathNameTest, MakesTheFullWindowsPath) { EXPECT_EQ(FullPathOf(GetParam().input), GetParam().full); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, GetFullPathNameTest,
    ::testing::Values(FullPathCase{L"a\\b.txt", L"C:\\Work\\a\\b.txt"},
                      FullPathCase{L".\\a/b", L"C:\\Work\\a\\b"},
                      FullPathCase{L"..\\x", L"C:\\x"},
                      FullPathCase{L"..\\..\\..\\x", L"C:\\x"},
                      FullPathCase{L"\\x", L"C:\\x"},
                      FullPathCase{L"C:x", L"C:\\Work\\x"},
                      FullPathCase{L"d:x", L"D:\\x"},
                      FullPathCase{L"C:", L"C:\\Work"},
                      FullPathCase{L"c:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
                      FullPathCase{L"C:/a/b/", L"C:\\a\\b\\"},
                      FullPathCase{L"C:\\", L"C:\\"},
                      FullPathCase{L"C:\\a\\file. .", L"C:\\a\\file"},
                      FullPathCase{L"C:\\a*b", L"C:\\a*b"},  // text only: no name check
                      FullPathCase{L"\\\\srv\\share\\..\\..\\x", L"\\\\srv\\share\\x"},
                      FullPathCase{L"\\\\srv\\share", L"\\\\srv\\share"},
                      FullPathCase{L"//srv/share/dir/", L"\\\\srv\\share\\dir\\"},
                      FullPathCase{L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\b"},
                      FullPathCase{L"\\\\?\\UNC\\srv\\share\\f", L"\\\\?\\UNC\\srv\\share\\f"},
                      FullPathCase{L"/usr/bin/../lib", L"/usr/lib"},
                      FullPathCase{L"/usr\\lib", L"/usr/lib"},
                      FullPathCase{L"", L"<error 3>"},
                      FullPathCase{L"\\\\?\\Volume{1}\\x", L"<error 123>"}));

// Folders below the root map back to Windows names: drive_c becomes C:, Drive_D matches despite
// its capitals and gains the root backslash, and unc/host/share becomes \\host\share. A folder
// without such a meaning, like other, keeps its host path.
TEST_F(FilePathsTest, PathsBelowTheRootReadAsDrivesAndShares) {
    std::wstring rootText = FromUtf8(root.Path().string());
    EXPECT_EQ(FullPathOf(rootText + L"/drive_c/Work/x"), L"C:\\Work\\x");
    EXPECT_EQ(FullPathOf(rootText + L"/Drive_D"), L"D:\\");
    EXPECT_EQ(FullPathOf(rootText + L"/unc/host/share/f"), L"\\\\host\\share\\f");
    EXPECT_EQ(FullPathOf(rootText + L"/other"), rootText + L"/other");
    EXPECT_EQ(UnmapPath(root.Path() / "drive_c" / "Work"), L"C:\\Work");
    EXPECT_EQ(UnmapPath("/usr/bin"), L"/usr/bin");
}

TEST_F(FilePathsTest, FullPathBufferProtocol) {
    const std::wstring expected = L"C:\\Work\\name.txt";
    wchar_t small[4] = {L'x', L'x', L'x', L'x'};
    // The full path has 16 characters, so a buffer of 4 yields 17, the size needed with the null.
    // Success below yields 16, without it.
    EXPECT_EQ(GetFullPathNameW(L"name.txt", 4, small, nullptr), expected.size() + 1);
    EXPECT_EQ(small[0], L'x');  // untouched
    EXPECT_EQ(GetFullPathNameW(L"name.txt", 0, nullptr, nullptr), expected.size() + 1);

    // Exactly 17 characters, so this also tests the tightest fit.
    std::wstring buffer(expected.size() + 1, L'?');
    wchar_t* filePart = nullptr;
    EXPECT_EQ(GetFullPathNameW(L"name.txt", static_cast<DWORD>(buffer.size()), buffer.data(), &filePart),
              expected.size());
    EXPECT_EQ(std::wstring(buffer.c_str()), expected);
    ASSERT_NE(filePart, nullptr);
    EXPECT_EQ(std::wstring(filePart), L"name.txt");

    wchar_t folder[64];
    // Starts non-null so the check proves that the call clears it when a path ends in a backslash
    // and has no file part.
    filePart = folder;
    ASSERT_GT(GetFullPathNameW(L"C:\\Work\\", 64, folder, &filePart), 0u);
    EXPECT_EQ(filePart, nullptr);
}

TEST_F(FilePathsTest, CurrentDirectoryDrivesRelativePaths) {
    wchar_t buffer[256];
    DWORD length = GetCurrentDirectoryW(256, buffer);
    EXPECT_EQ(std::wstring(buffer, length), L"C:\\Work");
    EXPECT_EQ(GetCurrentDirectoryW(3, buffer), 8u);  // the size needed with its null
    // The process itself follows, so children and plain relative paths agree.
    EXPECT_EQ(std::filesystem::current_path(), root.Path() / "drive_c" / "Work");

    FileTests::Put(L"rel.txt", "r");
    EXPECT_EQ(FileTests::Get(L"C:\\Work\\rel.txt"), "r");
    ASSERT_TRUE(CreateDirectoryW(L"sub", nullptr));
    // The folder was created as sub: the lookup ignores case, and the reported text keeps the
    // caller's spelling but drops the trailing backslash.
    ASSERT_TRUE(SetCurrentDirectoryW(L"SUB\\"));
    length = GetCurrentDirectoryW(256, buffer);
    EXPECT_EQ(std::wstring(buffer, length), L"C:\\Work\\SUB");
    EXPECT_EQ(FileTests::Get(L"..\\rel.txt"), "r");

    // Each kind of failure has its own code: nothing there, a file in place of a folder, and empty
    // text.
    EXPECT_FALSE(SetCurrentDirectoryW(L"C:\\Work\\none"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SetCurrentDirectoryW(L"C:\\Work\\rel.txt"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(SetCurrentDirectoryW(L""));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilePathsTest, TempPathIsTheWindowsTempFolder) {
    wchar_t buffer[64];
    DWORD length = GetTempPathW(64, buffer);
    EXPECT_EQ(std::wstring(buffer, length), L"C:\\Windows\\Temp\\");
    EXPECT_TRUE(std::filesystem::is_directory(root.Path() / "drive_c" / "Windows" / "Temp"));
    wchar_t small[4] = {};
    EXPECT_EQ(GetTempPathW(4, small), length + 1);
    EXPECT_EQ(small[0], L'\0');
}

TEST_F(FilePathsTest, LongPathNamesNeedAnExistingPath) {
    FileTests::Put(L"C:\\Work\\Long Name.txt", "x");
    wchar_t buffer[128];
    // The file was created as Long Name.txt, yet the answer keeps the caller's lower case and
    // prefix.
    DWORD length = GetLongPathNameW(L"\\\\?\\C:\\Work\\long name.txt", buffer, 128);
    EXPECT_EQ(std::wstring(buffer, length), L"\\\\?\\C:\\Work\\long name.txt");
    // The path has 21 characters, plus one for the null.
    EXPECT_EQ(GetLongPathNameW(L"C:\\Work\\Long Name.txt", buffer, 5), 22u);
    EXPECT_EQ(GetLongPathNameW(L"C:\\Work\\none.txt", buffer, 128), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLongPathNameW(L"C:\\None\\none.txt", buffer, 128), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilePathsTest, ModuleFileNames) {
    std::wstring self = FromUtf8(std::filesystem::read_symlink("/proc/self/exe").string());
    wchar_t buffer[4096];
    DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
    EXPECT_EQ(std::wstring(buffer, length), self);

    // A buffer too small gets the truncated text, null-terminated.
    wchar_t small[5];
    // Cleared first so that a code left by an earlier call can't satisfy the check below.
    SetLastError(0);
    // Unlike the path calls above, this one returns the buffer size, not the size needed; four
    // characters and the null fit.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wstring(small), self.substr(0, 4));

    // The dlopen handle serves as the module handle. A null one would name the executable instead,
    // hence the assert, and the name is read before dlclose gives the library up.
    void* library = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(library, nullptr);
    length = GetModuleFileNameW(library, buffer, 4096);
    EXPECT_NE(std::wstring(buffer, length).find(L"libm.so.6"), std::wstring::npos);
    dlclose(library);
}

}  // namespace
