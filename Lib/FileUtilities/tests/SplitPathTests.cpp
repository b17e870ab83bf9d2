/*
 * Checks splitPathEx from SplitPath.h: a table of paths with their four expected parts, then
 * lengths just within and just beyond the buffers. The failing cases must throw error 87.
 */
#include "Lib/FileUtilities/SplitPath.h"

#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace FileUtilities {
namespace {

TEST(SplitPathExTest, Parts) {
    struct Case {
        const wchar_t* path;
        const wchar_t* drive;
        const wchar_t* directory;
        const wchar_t* fileName;
        const wchar_t* extension;
    };
    const Case cases[] = {
        {L"D:\\x\\patch-1.msu", L"D:", L"\\x\\", L"patch-1", L".msu"},
        {L"C:\\dir\\sub\\name.tar.gz", L"C:", L"\\dir\\sub\\", L"name.tar", L".gz"},
        {L"relative/dir/file", L"", L"relative/dir/", L"file", L""},
        {L"\\\\server\\share\\f.txt", L"", L"\\\\server\\share\\", L"f", L".txt"},
        {L"C:name.", L"C:", L"", L"name", L"."},
        {L"dir.d\\file", L"", L"dir.d\\", L"file", L""},
        {L"", L"", L"", L"", L""},
    };
    for (const Case& c : cases) {
        // The "x" seeds would show up in the comparison if an empty part were skipped instead of
        // assigned.
        std::wstring drive = L"x", directory = L"x", fileName = L"x", extension = L"x";
        splitPathEx(c.path, drive, directory, fileName, extension);
        EXPECT_EQ(drive, c.drive);
        EXPECT_EQ(directory, c.directory);
        EXPECT_EQ(fileName, c.fileName);
        EXPECT_EQ(extension, c.extension);
    }
}

TEST(SplitPathExTest, PartsBeyondTheirBuffersThrow87) {
    std::wstring d, p, f, e;
    const std::wstring longest(255, L'a');
    EXPECT_NO_THROW(splitPathEx(L"C:\\" + longest.substr(2) + L"\\" + longest + L"." + longest.substr(1), d, p, f, e));
    EXPECT_EQ(f.size(), 255u);
    // One part is too long in each path: the folder with 257 characters including its separators,
    // the name with 256 and the extension with 256 including its point. The limit is 255, so the
    // last two miss it by a single character.
    for (const std::wstring& path : {L"C:\\" + longest + L"\\f.txt", L"C:\\" + longest + L"b.txt",
                                     L"C:\\f." + longest}) {
        try {
            splitPathEx(path, d, p, f, e);
            ADD_FAILURE() << "accepted a part beyond its buffer";
        } catch (const KVWin32::CWin32Exception& error) {
            EXPECT_EQ(error.GetCode(), 87);
        }
    }
}

}  // namespace
}  // namespace FileUtilities
