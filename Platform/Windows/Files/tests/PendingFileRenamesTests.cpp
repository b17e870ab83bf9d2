/*
 * Exercises moves and deletions that MoveFileExW postpones to the next boot. Each test records
 * operations with MOVEFILE_DELAY_UNTIL_REBOOT, and most then play the boot by calling
 * ProcessPendingFileRenameOperations, which runs the recorded list in order and returns one result
 * per operation. The record is a file under the platform root, so it is shared by processes that
 * use the same root, and a test with forked children relies on that.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/PendingFileRenames.h"
#include "Platform/Windows/Files/tests/FileTestSupport.h"

namespace {

using namespace Platform;
using FileTests::Exists;
using FileTests::Get;
using FileTests::Handle;
using FileTests::Put;
using Orvena::Testing::ScopedPlatformRoot;

class PendingFileRenamesTest : public ::testing::Test {
protected:
    // The paths in these tests lie in this folder, so a failure here stops the test before it
    // records anything.
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(L"C:\\Sandbox", nullptr)); }
    ScopedPlatformRoot root;
};

TEST_F(PendingFileRenamesTest, AFileInUseIsDeletedAtTheNextBoot) {
    Put(L"C:\\Sandbox\\busy.dll", "code");
    // The handle shares reading but not deletion, which is why the DeleteFileW below has to fail.
    Handle inUse(FileTests::Open(L"C:\\Sandbox\\busy.dll", GENERIC_READ, FILE_SHARE_READ));
    ASSERT_FALSE(DeleteFileW(L"C:\\Sandbox\\busy.dll"));
    // A null target asks for deletion; it is recorded as an empty target string.
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\busy.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // Nothing happens before the boot.
    EXPECT_TRUE(Exists(L"C:\\Sandbox\\busy.dll"));
    auto pending = GetPendingFileRenameOperations();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].source, L"C:\\Sandbox\\busy.dll");
    EXPECT_EQ(pending[0].target, L"");

    // The boot runs with nothing open, even while this process still holds its handle.
    auto results = ProcessPendingFileRenameOperations();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, 0u);
    EXPECT_FALSE(Exists(L"C:\\Sandbox\\busy.dll"));
    // Processing uses up the record, so a second boot finds nothing to do.
    EXPECT_TRUE(GetPendingFileRenameOperations().empty());
    EXPECT_TRUE(ProcessPendingFileRenameOperations().empty());
}

TEST_F(PendingFileRenamesTest, OperationsRunInOrderAndFailuresAreSkipped) {
    Put(L"C:\\Sandbox\\new.exe", "new");
    Put(L"C:\\Sandbox\\app.exe", "old");
    Put(L"C:\\Sandbox\\keep.txt", "keep");
    Put(L"C:\\Sandbox\\other.txt", "other");
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Sandbox\\Full", nullptr));
    Put(L"C:\\Sandbox\\Full\\f", "f");
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Sandbox\\Empty", nullptr));
    // A drive is a folder under the root. Creating D: makes the later move fail for crossing
    // drives and not for a missing drive.
    std::filesystem::create_directories(root.Path() / "drive_d");
    {
        FileTests::ScopedCurrentDirectory restore;
        ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Sandbox"));
        // Relative paths are recorded as full paths.
        ASSERT_TRUE(MoveFileExW(L"app.exe", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    }
    // No replace flag is given, so this works only because the deletion of app.exe was recorded
    // earlier and runs first.
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\new.exe", L"C:\\Sandbox\\app.exe", MOVEFILE_DELAY_UNTIL_REBOOT));
    // The target exists and replacing was not asked for, so this fails and leaves other.txt for
    // the next operation to move.
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\other.txt", L"C:\\Sandbox\\keep.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\other.txt", L"C:\\Sandbox\\KEEP.txt",
                            MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    // Full still holds f when its turn comes, because the operation that would move f out is
    // recorded later and fails too.
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\Full", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\Empty", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // Recording succeeds for a file that does not exist; the error appears only at the boot.
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\gone.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\Full\\f", L"D:\\f", MOVEFILE_DELAY_UNTIL_REBOOT));

    auto results = ProcessPendingFileRenameOperations();
    // Failed operations are reported as well, so the index of a result equals the position in
    // which its operation was recorded.
    ASSERT_EQ(results.size(), 8u);
    EXPECT_EQ(results[0].operation.source, L"C:\\Sandbox\\app.exe");
    EXPECT_EQ(results[0].error, 0u);                       // old app.exe deleted
    EXPECT_EQ(results[1].error, 0u);                       // new.exe becomes app.exe
    EXPECT_EQ(results[2].error, ERROR_ALREADY_EXISTS);     // no replacing unless asked
    EXPECT_TRUE(results[3].operation.replaceExisting);
    EXPECT_EQ(results[3].error, 0u);
    EXPECT_EQ(results[4].error, ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(results[5].error, 0u);
    EXPECT_EQ(results[6].error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(results[7].error, ERROR_NOT_SAME_DEVICE);

    EXPECT_EQ(Get(L"C:\\Sandbox\\app.exe"), "new");
    EXPECT_FALSE(Exists(L"C:\\Sandbox\\new.exe"));
    EXPECT_EQ(Get(L"C:\\Sandbox\\keep.txt"), "other");
    EXPECT_FALSE(Exists(L"C:\\Sandbox\\other.txt"));
    EXPECT_TRUE(Exists(L"C:\\Sandbox\\Full\\f"));
    EXPECT_FALSE(Exists(L"C:\\Sandbox\\Empty"));
}

TEST_F(PendingFileRenamesTest, ReadOnlyFilesGoToo) {
    Put(L"C:\\Sandbox\\ro.txt", "x");
    // The attribute must not stop the boot from deleting the file.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Sandbox\\ro.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\ro.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    auto results = ProcessPendingFileRenameOperations();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, 0u);
    EXPECT_FALSE(Exists(L"C:\\Sandbox\\ro.txt"));
}

// Four processes append 25 deletions each to the same record at the same time. A lost, merged or
// torn entry shows up in the count or in the checks of each path.
TEST_F(PendingFileRenamesTest, ProcessesRecordOperationsSideBySide) {
    constexpr int kChildren = 4;
    constexpr int kEach = 25;
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                std::wstring name = L"C:\\Sandbox\\f" + std::to_wstring(child) + L"_" + std::to_wstring(i);
                // _exit keeps the child from returning into the test and from running exit
                // handlers or flushing buffers copied from the parent.
                if (!MoveFileExW(name.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // The record is read only after the children have ended, so the count is final.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto pending = GetPendingFileRenameOperations();
    ASSERT_EQ(pending.size(), static_cast<size_t>(kChildren * kEach));
    for (const auto& operation : pending) {
        // The order between processes is not fixed, so only the common start of the path and the
        // empty target are checked.
        EXPECT_EQ(operation.source.rfind(L"C:\\Sandbox\\f", 0), 0u);
        EXPECT_TRUE(operation.target.empty());
    }
}

TEST_F(PendingFileRenamesTest, RecordedPathsApplyToTheMachineThatBoots) {
    Put(L"C:\\Sandbox\\a.txt", "a");
    ASSERT_TRUE(MoveFileExW(L"C:\\Sandbox\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // The record lives under the root and names a Windows path.
    std::string stored = Orvena::Testing::ReadFile(root.Path() / "boot" / "PendingFileRenameOperations");
    // The length is given because the text contains NUL characters: 16 characters of path, one NUL
    // to end the source and one to end the empty target make 18. The stored path names the C:
    // drive and not the host folder, so it does not depend on where the root lies.
    EXPECT_EQ(stored, std::string("C:\\Sandbox\\a.txt\0\0", 18));
}

}  // namespace
