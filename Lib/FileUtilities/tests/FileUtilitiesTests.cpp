/*
 * Checks splitPathEx from FileUtilities.h on both sides of its limits. One test runs a table of
 * paths and compares the four parts. The other goes one step beyond the buffers, expects error 87
 * with the caller's drive unchanged, and then fills the parts to their last place.
 */
#include <gtest/gtest.h>

#include <string>

#include "Lib/FileUtilities/FileUtilities.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace {

struct SplitCase {
    std::wstring path;
    std::wstring drive, directory, fileName, extension;
};

TEST(SplitPathExTest, SplitsAsTheRunTimeDoes) {
    const SplitCase cases[] = {
        {L"C:\\Windows\\System32\\notepad.exe", L"C:", L"\\Windows\\System32\\", L"notepad", L".exe"},
        {L"C:file.txt", L"C:", L"", L"file", L".txt"},
        {L"\\\\server\\share\\dir\\setup.msi", L"", L"\\\\server\\share\\dir\\", L"setup", L".msi"},
        {L"relative/dir/archive.tar.gz", L"", L"relative/dir/", L"archive.tar", L".gz"},
        {L"C:\\folder.d\\noextension", L"C:", L"\\folder.d\\", L"noextension", L""},
        {L"C:\\dir\\", L"C:", L"\\dir\\", L"", L""},
        {L".profile", L"", L"", L"", L".profile"},
        {L"D:\\x\\patch-1.msu", L"D:", L"\\x\\", L"patch-1", L".msu"},
        {L"relative/dir/file", L"", L"relative/dir/", L"file", L""},
        {L"\\\\server\\share\\f.txt", L"", L"\\\\server\\share\\", L"f", L".txt"},
        {L"C:name.", L"C:", L"", L"name", L"."},
        {L"dir.d\\file", L"", L"dir.d\\", L"file", L""},
        {L"", L"", L"", L"", L""},
    };
    for (const SplitCase& c : cases) {
        // Seeded with "x" so that a part expected to be empty proves it was written, not merely
        // left alone.
        std::wstring drive = L"x", directory = L"x", fileName = L"x", extension = L"x";
        FileUtilities::splitPathEx(c.path, drive, directory, fileName, extension);
        EXPECT_EQ(drive, c.drive) << std::string(c.path.begin(), c.path.end());
        EXPECT_EQ(directory, c.directory);
        EXPECT_EQ(fileName, c.fileName);
        EXPECT_EQ(extension, c.extension);
    }
}

TEST(SplitPathExTest, APartLongerThanItsBufferIsAnInvalidParameter) {
    // With 256 characters the name alone is one too long for its buffer. The four paths overflow
    // in turn the name (256), the directory (258 with both backslashes), the extension (257 with
    // its point) and the name again (255 plus "b").
    const std::wstring longName(256, L'n');
    for (const std::wstring& path : {L"C:\\" + longName + L".txt", L"C:\\" + longName + L"\\a.txt",
                                     L"C:\\a." + longName, L"C:\\" + longName.substr(1) + L"b.txt"}) {
        std::wstring drive = L"kept", directory, fileName, extension;
        try {
            FileUtilities::splitPathEx(path, drive, directory, fileName, extension);
            ADD_FAILURE() << "no exception for a part of " << path.size() << " characters";
        } catch (const KVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetCode(), 87);
        }
        // Checked after the catch block: a failed split must not have touched the drive, even
        // though "C:" itself would have fitted.
        EXPECT_EQ(drive, L"kept");
    }
    // 255 characters and the terminator fit, in every part at once.
    std::wstring drive, directory, fileName, extension;
    FileUtilities::splitPathEx(L"C:\\" + std::wstring(255, L'n'), drive, directory, fileName, extension);
    EXPECT_EQ(fileName.size(), 255u);
    const std::wstring longest(255, L'a');
    // The separators count towards the limit: the directory is 253 letters and two backslashes,
    // the extension 254 letters and its point, so both come to 255 like the name.
    EXPECT_NO_THROW(FileUtilities::splitPathEx(L"C:\\" + longest.substr(2) + L"\\" + longest + L"." + longest.substr(1),
                                               drive, directory, fileName, extension));
    EXPECT_EQ(directory.size(), 255u);
    EXPECT_EQ(fileName.size(), 255u);
    EXPECT_EQ(extension.size(), 255u);
}

}  // namespace
