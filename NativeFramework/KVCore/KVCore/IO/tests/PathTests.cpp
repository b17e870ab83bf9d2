/*
 * Checks the string results of CPath's functions against tables of input and expected output, and
 * checks that a null pointer throws CArgumentNullException, with MakeUncHostName as the exception
 * that takes null. The first three tests compare text and need no setup. The last one creates a
 * directory and makes it current, because a relative path is resolved against the current
 * directory. The table loops add the input path to the failure text, so a failing row can be
 * found.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"

namespace {

using namespace KVCore;
using namespace KVCore::IO;

// Failure messages go to a narrow stream, so the wide path is converted before it is streamed.
std::string Narrow(const std::wstring& text) { return CString::ToMultiByte(text); }

TEST(PathTest, Combine) {
    // A second path that starts with a separator or a drive replaces the first. "C:" gets no
    // separator, since "C:b" (relative to the drive's current directory) and "C:\b" are different
    // files. A "/" at the end counts as a separator, so "C:\a/" and "b" give "C:\a/b".
    const struct {
        const wchar_t* path1;
        const wchar_t* path2;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\a", L"b", L"C:\\a\\b"},     {L"C:\\a\\", L"b", L"C:\\a\\b"}, {L"C:", L"b", L"C:b"},
        {L"C:\\a", L"\\b", L"\\b"},        {L"C:\\a", L"D:x", L"D:x"},      {L"", L"b", L"b"},
        {L"a", L"", L"a"},                 {L"C:\\a/", L"b", L"C:\\a/b"},   {L"C:\\a", L"/b", L"/b"},
        {L"\\\\srv\\share", L"f", L"\\\\srv\\share\\f"},
        {L"C:\\a", L"..\\b", L"C:\\a\\..\\b"},  // no normalisation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPath::Combine(c.path1, c.path2), c.expected) << Narrow(c.path1) << " + " << Narrow(c.path2);
    }
    EXPECT_THROW(CPath::Combine(nullptr, L"b"), CArgumentNullException);
    // EXPECT_THROW checks the type alone; the catch block is needed to check which parameter the
    // exception names.
    try {
        CPath::Combine(L"a", nullptr);
        FAIL();
    } catch (const CArgumentNullException& e) {
        EXPECT_EQ(e.GetParamName(), L"path2");
    }
}

TEST(PathTest, FileNameDirectoryNameAndBackslash) {
    // A backslash, a slash and a drive colon all end the directory part, so "C:file" gives "file"
    // and a path ending in a separator gives an empty name.
    const std::pair<const wchar_t*, const wchar_t*> fileNames[] = {
        {L"C:\\dir/file.txt", L"file.txt"}, {L"C:file", L"file"}, {L"dir\\", L""}, {L"plain", L"plain"}, {L"", L""}};
    for (const auto& [path, expected] : fileNames) EXPECT_EQ(CPath::GetFileName(path), expected) << Narrow(path);

    // The separator before the name is dropped except at a drive root: "C:\a" gives "C:\", and
    // "C:\" gives itself, so walking upwards stops there.
    const std::pair<const wchar_t*, const wchar_t*> directories[] = {
        {L"C:\\a\\b.txt", L"C:\\a"}, {L"C:\\a", L"C:\\"},  {L"C:\\", L"C:\\"},
        {L"C:\\a\\b\\", L"C:\\a\\b"}, {L"\\\\srv\\share\\f", L"\\\\srv\\share"}, {L"name", L""}};
    for (const auto& [path, expected] : directories) {
        EXPECT_EQ(CPath::GetDirectoryName(path), expected) << Narrow(path);
    }

    // Empty stays empty: a lone backslash would name the root of the current drive.
    EXPECT_EQ(CPath::AddBackslash(L""), L"");
    EXPECT_EQ(CPath::AddBackslash(L"C:\\x"), L"C:\\x\\");
    EXPECT_EQ(CPath::AddBackslash(L"C:\\x\\"), L"C:\\x\\");
    EXPECT_THROW(CPath::AddBackslash(nullptr), CArgumentNullException);
    EXPECT_THROW(CPath::GetFileName(nullptr), CArgumentNullException);
    EXPECT_THROW(CPath::GetDirectoryName(nullptr), CArgumentNullException);
}

TEST(PathTest, LongPathPrefixSplitAndUncHostNames) {
    // prefixed tells whether this call added the prefix, so a path that already has it comes back
    // unchanged with false. For a UNC path the two leading backslashes are replaced by "\\?\UNC\",
    // while "\x" keeps its own backslash after the prefix.
    const struct {
        const wchar_t* path;
        const wchar_t* expected;
        bool prefixed;
        bool unc;
    } cases[] = {
        {L"\\\\srv\\share\\f", L"\\\\?\\UNC\\srv\\share\\f", true, true},
        {L"rel\\f", L"rel\\f", false, false},
        {L"C:\\x", L"\\\\?\\C:\\x", true, false},
        {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x", false, false},
        {L"\\x", L"\\\\?\\\\x", true, false},
    };
    for (const auto& c : cases) {
        const auto result = CPath::AddLongPathPrefix(c.path);
        EXPECT_EQ(result.path, c.expected) << Narrow(c.path);
        EXPECT_EQ(result.prefixed, c.prefixed) << Narrow(c.path);
        EXPECT_EQ(result.unc, c.unc) << Narrow(c.path);
    }

    // The separator stays with the leading part, so leadingPart followed by lastComponent gives
    // the input again.
    auto split = CPath::SplitAtLastSeparator(L"C:\\a\\b.txt");
    EXPECT_EQ(split.lastComponent, L"b.txt");
    EXPECT_EQ(split.leadingPart, L"C:\\a\\");
    split = CPath::SplitAtLastSeparator(L"b.txt");
    EXPECT_EQ(split.lastComponent, L"b.txt");
    EXPECT_EQ(split.leadingPart, L"");

    // A colon cannot stand in a UNC host name, so ":" becomes "-", "%" becomes "s" and the
    // ipv6-literal.net suffix is added.
    EXPECT_EQ(CPath::MakeUncHostName(L"fe80::1%4"), L"fe80--1s4.ipv6-literal.net");
    EXPECT_EQ(CPath::MakeUncHostName(L"host1"), L"host1");
    EXPECT_EQ(CPath::MakeUncHostName(nullptr), L"");
    EXPECT_EQ(CPath::MakeUncHostName(L""), L"");
}

TEST(PathTest, FullAndNormalizedPaths) {
    Orvena::Testing::ScopedPlatformRoot root;
    // Kept so that the last line can put it back; otherwise later tests in this process would
    // start in C:\work.
    const std::wstring original = std::filesystem::current_path().wstring();
    ASSERT_TRUE(Platform::CreateDirectoryW(L"C:\\work", nullptr));
    ASSERT_TRUE(Platform::SetCurrentDirectoryW(L"C:\\work"));
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\a\\..\\b\\.\\c", L"C:\\b\\c"},
        {L"rel\\f.txt", L"C:\\work\\rel\\f.txt"},
        {L"C:/x/y", L"C:\\x\\y"},
        {L"\\\\srv\\share\\a\\..\\f", L"\\\\srv\\share\\f"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(CPath::GetFullPath(path), expected) << Narrow(path);
    EXPECT_THROW(CPath::GetFullPath(nullptr), CArgumentNullException);

    // A path longer than the first buffer is read again with the size reported.
    std::wstring deep = L"C:\\";
    // 3 + 40 * 10 characters, and one more for the file name, make 404, well past the usual 260 of
    // MAX_PATH.
    for (int i = 0; i < 40; ++i) deep += L"component\\";
    EXPECT_EQ(CPath::GetFullPath(deep + L"f"), deep + L"f");

    EXPECT_EQ(CPath::NormalizePath(L"C:\\work"), L"C:\\work");
    // GetFullPath above accepts paths that do not exist; NormalizePath reports a missing directory
    // as a Win32 error.
    try {
        CPath::NormalizePath(L"C:\\missing\\x");
        FAIL();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(Platform::ERROR_PATH_NOT_FOUND));
    }
    EXPECT_EQ(CPath::GetTempPathW(), L"C:\\Windows\\Temp\\");
    ASSERT_TRUE(Platform::SetCurrentDirectoryW(original.c_str()));
}

}  // namespace
