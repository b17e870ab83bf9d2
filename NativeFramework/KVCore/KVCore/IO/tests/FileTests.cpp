/*
 * Checks CFile, CDirectory and CFindFile against a scoped platform root whose host directories
 * stand for Windows volumes. Most tests lay out files through the host file system, call the class
 * under test with Windows paths and, where something should have changed, look at the host again.
 * Failures are compared as Win32 codes, through the Win32Error helper, or as exceptions with their
 * message and parameter name. CFileStream mainly serves to hold files open so that other calls
 * fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/FindFile.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"

namespace {

using namespace KVCore;
using namespace KVCore::IO;
namespace fs = std::filesystem;

std::string Narrow(const std::wstring& text) { return CString::ToMultiByte(text); }

class FileSystemTest : public ::testing::Test {
protected:
    // Maps a path below the root to the real host file: drive_c/x is what the platform sees as
    // C:\x, and unc/srv/share/x is \\srv\share\x.
    fs::path Host(const std::string& relative) const { return root.Path() / relative; }
    void MakeFile(const std::string& relative, const std::string& content = "x") const {
        fs::create_directories(Host(relative).parent_path());
        Orvena::Testing::WriteFile(Host(relative), content);
    }
    void MakeDirectory(const std::string& relative) const { fs::create_directories(Host(relative)); }

    // Runs `action` and returns the Win32 error it throws; 0 when it throws nothing.
    template <class Action>
    static std::int32_t Win32Error(Action action) {
        // Only CWin32Exception becomes a code; another exception type passes through and fails the
        // test instead of being taken for success.
        try {
            action();
        } catch (const KVWin32::CWin32Exception& e) {
            return e.GetCode();
        }
        return 0;
    }

    Orvena::Testing::ScopedPlatformRoot root;
};

TEST_F(FileSystemTest, ExistsTellsFilesFromDirectories) {
    MakeFile("drive_c/dir/file.txt");
    MakeDirectory("drive_d");
    // The drive exists but is not ready, and a path on it must count as absent rather than raise
    // an error.
    Platform::SetDriveReady(L'D', false);
    // The rows cover letter case, forward slashes, a trailing backslash on a directory, a missing
    // parent level and an empty path. An empty path simply does not exist, while a null one
    // throws.
    const struct {
        const wchar_t* path;
        bool file;
        bool directory;
    } cases[] = {
        {L"C:\\dir\\file.txt", true, false}, {L"c:\\DIR\\FILE.TXT", true, false}, {L"C:\\dir", false, true},
        {L"C:\\dir\\", false, true},          {L"C:\\missing", false, false},      {L"C:\\no\\such\\x", false, false},
        {L"", false, false},                  {L"D:\\anything", false, false},     {L"C:/dir/file.txt", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFile::Exists(c.path), c.file) << Narrow(c.path);
        EXPECT_EQ(CDirectory::Exists(c.path), c.directory) << Narrow(c.path);
    }
    EXPECT_THROW(CFile::Exists(nullptr), CArgumentNullException);
    EXPECT_THROW(CDirectory::Exists(nullptr), CArgumentNullException);
    // Failures other than "not there" are not hidden.
    EXPECT_EQ(Win32Error([] { CFile::Exists(L"C:\\bad|name"); }), Platform::ERROR_INVALID_NAME);
}

TEST_F(FileSystemTest, CopyNeverOverwrites) {
    MakeFile("drive_c/src.txt", "source");
    MakeFile("drive_c/dst.txt", "old");
    CFile::Copy(L"C:\\src.txt", L"C:\\copy.txt");
    EXPECT_EQ(Orvena::Testing::ReadFile(Host("drive_c/copy.txt")), "source");
    EXPECT_EQ(Win32Error([] { CFile::Copy(L"C:\\src.txt", L"C:\\dst.txt"); }), Platform::ERROR_FILE_EXISTS);
    EXPECT_EQ(Orvena::Testing::ReadFile(Host("drive_c/dst.txt")), "old");
    EXPECT_EQ(Win32Error([] { CFile::Copy(L"C:\\none.txt", L"C:\\x.txt"); }), Platform::ERROR_FILE_NOT_FOUND);

    const struct {
        const wchar_t* source;
        const wchar_t* destination;
        const wchar_t* parameter;
    } bad[] = {{L"", L"C:\\x", L"source"}, {L"C:\\src.txt", L"", L"destination"}};
    for (const auto& c : bad) {
        // Copy and Move share one signature, which lets both function pointers sit in one braced
        // list and take the same rows; an overload of either would break the type deduction.
        for (auto action : {&CFile::Copy, &CFile::Move}) {
            try {
                action(c.source, c.destination);
                ADD_FAILURE();
            } catch (const CArgumentException& e) {
                EXPECT_EQ(e.GetParamName(), c.parameter);
                EXPECT_NE(e.GetMessage().find(L"Cannot be empty"), std::wstring::npos);
            }
        }
    }
    EXPECT_THROW(CFile::Copy(nullptr, L"C:\\x"), CArgumentNullException);
    EXPECT_THROW(CFile::Move(L"C:\\x", nullptr), CArgumentNullException);
}

TEST_F(FileSystemTest, MoveStaysOnItsVolumeAndNeverReplaces) {
    MakeFile("drive_c/a.txt", "a");
    MakeFile("drive_c/b.txt", "b");
    MakeDirectory("drive_c/sub");
    // D: has to exist, so that the cross-volume move fails for being on another device and not for
    // lacking a drive.
    MakeDirectory("drive_d");
    CFile::Move(L"C:\\a.txt", L"C:\\sub\\moved.txt");
    EXPECT_FALSE(fs::exists(Host("drive_c/a.txt")));
    EXPECT_EQ(Orvena::Testing::ReadFile(Host("drive_c/sub/moved.txt")), "a");
    // A taken target gives ERROR_ALREADY_EXISTS here, whereas Copy reports ERROR_FILE_EXISTS, so a
    // caller of both cannot test for one code only.
    EXPECT_EQ(Win32Error([] { CFile::Move(L"C:\\sub\\moved.txt", L"C:\\b.txt"); }), Platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Orvena::Testing::ReadFile(Host("drive_c/b.txt")), "b");
    EXPECT_EQ(Win32Error([] { CFile::Move(L"C:\\b.txt", L"D:\\b.txt"); }), Platform::ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(fs::exists(Host("drive_c/b.txt")));
}

TEST_F(FileSystemTest, DeleteAnswersMissingFilesByTheFlag) {
    MakeFile("drive_c/f.txt");
    CFile::Delete(L"C:\\f.txt", true);
    EXPECT_FALSE(fs::exists(Host("drive_c/f.txt")));
    // With false, a missing file and a missing directory level both count as done. With true they
    // stay apart as ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND.
    CFile::Delete(L"C:\\f.txt", false);
    CFile::Delete(L"C:\\nodir\\f.txt", false);
    EXPECT_EQ(Win32Error([] { CFile::Delete(L"C:\\f.txt", true); }), Platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Win32Error([] { CFile::Delete(L"C:\\nodir\\f.txt", true); }), Platform::ERROR_PATH_NOT_FOUND);

    // A file open without delete sharing cannot go; the refusal is no "missing" answer.
    MakeFile("drive_c/open.txt");
    {
        // Read sharing alone withholds permission to delete. The stream closes at the end of the
        // block, after which a delete of the same file succeeds.
        CFileStream open(L"C:\\open.txt", Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                         Platform::OPEN_EXISTING, 0);
        EXPECT_EQ(Win32Error([] { CFile::Delete(L"C:\\open.txt", false); }), Platform::ERROR_SHARING_VIOLATION);
    }
    CFile::Delete(L"C:\\open.txt", true);
    EXPECT_THROW(CFile::Delete(nullptr, false), CArgumentNullException);
    EXPECT_THROW(CFile::Delete(L"", false), CArgumentException);
}

// A file another holder keeps without sharing: each operation that fails on it names the file
// (and the other file of a copy or move), and the system's words say the code once.
TEST_F(FileSystemTest, ASharingFailureNamesTheFile) {
    MakeFile("drive_c/held.txt");
    // The target directory exists, so the move and the copy fail on the held source and not on
    // their destination.
    MakeDirectory("drive_c/to");
    // Must live until the loop has ended: its share mode 0 is what makes each case fail.
    CFileStream held(L"C:\\held.txt", Platform::GENERIC_READ | Platform::GENERIC_WRITE, 0, nullptr,
                     Platform::OPEN_EXISTING, 0);
    struct Case {
        const char* what;
        std::function<void()> action;
        std::wstring names;
    };
    const Case cases[] = {
        {"delete", [] { CFile::Delete(L"C:\\held.txt", true); }, L"Could not delete 'C:\\held.txt'"},
        {"move", [] { CFile::Move(L"C:\\held.txt", L"C:\\to\\moved.txt"); },
         L"Could not move 'C:\\held.txt' to 'C:\\to\\moved.txt'"},
        {"copy", [] { CFile::Copy(L"C:\\held.txt", L"C:\\to\\copied.txt"); },
         L"Could not copy 'C:\\held.txt' to 'C:\\to\\copied.txt'"},
        {"open", [] { CFileStream(L"C:\\held.txt", Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                  Platform::OPEN_EXISTING, 0); },
         L"Could not create a file stream on 'C:\\held.txt'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.action();
            ADD_FAILURE() << "a held file was used";
        } catch (const KVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetCode(), Platform::ERROR_SHARING_VIOLATION);
            // Compared whole rather than by prefix, so nothing may be added around the system's
            // sentence. The first row expects "Could not delete 'C:\held.txt': Error 32: " and
            // then that sentence.
            EXPECT_EQ(e.GetMessage(), c.names + L": Error 32: The process cannot access the file because it is being "
                                                L"used by another process.");
        }
    }
}

TEST_F(FileSystemTest, CreateDirectoryBuildsEveryMissingLevel) {
    MakeDirectory("drive_c/a");
    CDirectory::Create(L"C:\\a\\b\\c", nullptr);
    EXPECT_TRUE(fs::is_directory(Host("drive_c/a/b/c")));
    CDirectory::Create(L"C:\\a\\b\\c\\", nullptr);  // everything there already
    CDirectory::Create(L"C:/a/mixed\\slashes", nullptr);
    EXPECT_TRUE(fs::is_directory(Host("drive_c/a/mixed/slashes")));

    // The share is made on the host first, since Create treats server and share as the root and
    // makes only the levels below it.
    MakeDirectory("unc/srv/share");
    CDirectory::Create(L"\\\\srv\\share\\d1\\d2", nullptr);
    EXPECT_TRUE(fs::is_directory(Host("unc/srv/share/d1/d2")));
    CDirectory::Create(L"\\\\other\\share", nullptr);  // a share root needs nothing, even a missing one
    EXPECT_FALSE(fs::exists(Host("unc/other")));
    try {
        CDirectory::Create(L"\\\\srv", nullptr);
        FAIL();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"directoryPath");
        EXPECT_NE(e.GetMessage().find(L"A UNC path must name a server and a share"), std::wstring::npos);
    }

    // A file in the way stops the creation at the level below it; the levels made before stay.
    MakeFile("drive_c/a/file");
    try {
        // The level made is created, .. steps back to a, file is already there as a file, and x
        // then fails below it. The message quotes the failing part as it was written, with ..
        // unresolved and a trailing backslash added.
        CDirectory::Create(L"C:\\a\\made\\..\\file\\x", nullptr);
        FAIL();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetMessage().rfind(L"Could not create the part 'C:\\a\\made\\..\\file\\x\\' of directory "
                                       L"'C:\\a\\made\\..\\file\\x'", 0),
                  0u)
            << Narrow(e.GetMessage());
    }
    EXPECT_TRUE(fs::is_directory(Host("drive_c/a/made")));
    EXPECT_THROW(CDirectory::Create(nullptr, nullptr), CArgumentNullException);
    EXPECT_THROW(CDirectory::Create(L"", nullptr), CArgumentException);
}

TEST_F(FileSystemTest, WildcardEnumeration) {
    // The names long.text and x.txt.bak are near misses for *.txt, and the directory sub.txt must
    // be kept out of the file lists although its name matches.
    for (const char* name : {"a.txt", "b.TXT", "c.log", "abc", "long.text", "x.txt.bak"}) MakeFile("drive_c/data/" + std::string(name));
    MakeDirectory("drive_c/data/sub.txt");
    MakeDirectory("drive_c/data/other");
    MakeDirectory("drive_c/empty");

    auto names = [](const std::vector<std::wstring>& paths) {
        std::vector<std::wstring> result;
        for (const auto& path : paths) {
            EXPECT_EQ(path.rfind(L"C:\\data\\", 0), 0u) << Narrow(path);
            result.push_back(path.substr(8));
        }
        std::sort(result.begin(), result.end());
        return result;
    };
    using Names = std::vector<std::wstring>;
    // The patterns follow Windows rules: *.* also matches abc, which has no dot, *. matches only
    // names without a dot, and case is ignored. In *.t?xt the ? stands for one character, so
    // long.text fits and a.txt does not.
    const std::pair<const wchar_t*, Names> files[] = {
        {L"*.txt", {L"a.txt", L"b.TXT"}},
        {L"*", {L"a.txt", L"abc", L"b.TXT", L"c.log", L"long.text", L"x.txt.bak"}},
        {L"*.*", {L"a.txt", L"abc", L"b.TXT", L"c.log", L"long.text", L"x.txt.bak"}},
        {L"?.txt", {L"a.txt", L"b.TXT"}},
        {L"*.", {L"abc"}},
        {L"A*", {L"a.txt", L"abc"}},
        {L"*.t?xt", {L"long.text"}},
        {L"nothing*", {}},
    };
    for (const auto& [pattern, expected] : files) {
        EXPECT_EQ(names(CDirectory::GetFiles(L"C:\\data", pattern)), expected) << Narrow(pattern);
    }
    EXPECT_EQ(names(CDirectory::GetDirectories(L"C:\\data", L"*")), (Names{L"other", L"sub.txt"}));
    // The trailing backslash must not be doubled in the results: names would then return \sub.txt.
    EXPECT_EQ(names(CDirectory::GetDirectories(L"C:\\data\\", L"*.txt")), (Names{L"sub.txt"}));
    EXPECT_TRUE(CDirectory::GetFiles(L"C:\\empty", L"*").empty());
    EXPECT_TRUE(CDirectory::GetDirectories(L"C:\\empty", L"*").empty()) << "\".\" and \"..\" never appear";
    EXPECT_EQ(Win32Error([] { CDirectory::GetFiles(L"C:\\missing", L"*"); }), Platform::ERROR_PATH_NOT_FOUND);
}

TEST_F(FileSystemTest, FindFileEntriesAndTheirEnd) {
    // 70000 does not fit in 16 bits, so a size cut to that width would show up as 4464.
    MakeFile("drive_c/data/one.bin", std::string(70000, 'z'));
    MakeDirectory("drive_c/data/dir");

    CFindFile finder(L"C:\\data", L"*", true, true);
    finder.Start();
    // Next returns a pointer to the current entry and null at the end; each entry is copied out
    // before the next call, so nothing here depends on how long the pointer stays valid.
    std::vector<CFileSystemEntry> entries;
    while (const CFileSystemEntry* entry = finder.Next()) entries.push_back(*entry);
    ASSERT_EQ(entries.size(), 2u);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.fullPath < b.fullPath; });
    EXPECT_EQ(entries[0].fullPath, L"C:\\data\\dir");
    EXPECT_TRUE(entries[0].IsDirectory());
    EXPECT_EQ(entries[1].fullPath, L"C:\\data\\one.bin");
    EXPECT_FALSE(entries[1].IsDirectory());
    EXPECT_EQ(entries[1].size, 70000u);
    EXPECT_EQ(entries[1].lastWriteTime.GetKind(), DateTimeKind::Utc);
    const auto written = fs::last_write_time(Host("drive_c/data/one.bin"));
    const auto unixSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
    // Taking away the epoch's ticks and dividing by ticks per second leaves whole Unix seconds, as
    // duration_cast does on the host side; fractions are dropped on both, so differing clock
    // precision does not matter.
    EXPECT_EQ((entries[1].lastWriteTime.GetTicks() - CDateTime::UnixEpochTicks) / CDateTime::TicksPerSecond, unixSeconds);

    try {
        // The end is reported once as null; asking again is an error until Start is called.
        finder.Next();
        FAIL();
    } catch (const CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), L"Enumeration of file system entries is done");
    }
    // Starting again begins anew; an iteration does so too.
    finder.Start();
    // One entry is taken before the loop on purpose: a loop that merely carried on would count 1,
    // not 2.
    EXPECT_NE(finder.Next(), nullptr);
    int count = 0;
    for (const auto& path : finder) {
        EXPECT_FALSE(path.empty());
        ++count;
    }
    EXPECT_EQ(count, 2);

    try {
        CFindFile neither(L"C:\\data", L"*", false, false);
        FAIL();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"includeDirectories");
        EXPECT_NE(e.GetMessage().find(L"Either \"Include directories\" or \"Include files\" must be specified"),
                  std::wstring::npos);
    }
    EXPECT_THROW(CFindFile(nullptr, L"*", true, true), CArgumentNullException);
    EXPECT_THROW(CFindFile(L"C:\\data", nullptr, true, true), CArgumentNullException);
}

}  // namespace
