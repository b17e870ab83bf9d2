/*
 * Exercises the Windows-shaped file calls against a root folder on the host, in which the drive C:
 * is the folder drive_c. Tests work through the calls themselves and look at the host's files
 * directly where spelling or raw content matters. Tables of cases cover dispositions, open errors,
 * sharing, missing paths and moves; child processes show that sharing and locks hold across the
 * machine. The last error is read straight after the failing call, before another call can change
 * it, and handles are reset where a later step needs the file free.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/tests/FileTestSupport.h"

namespace {

using namespace Platform;
using FileTests::Exists;
using FileTests::Get;
using FileTests::Handle;
using FileTests::Open;
using FileTests::Put;
using Orvena::Testing::ScopedPlatformRoot;

// Gives each test a root and the folder C:\Data, so files can be put there without further setup.
// The root is a member and so exists before SetUp runs; handles local to a test body are closed
// before the root goes away. A derived fixture with its own SetUp has to call this one first.
class FileApiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(L"C:\\Data", nullptr)); }
    // Gives the host's path of a file on C:, written with forward slashes. Checks made through it
    // bypass the layer and so see the real spelling of a name.
    std::filesystem::path Host(const std::string& belowDriveC) const { return root.Path() / "drive_c" / belowDriveC; }
    ScopedPlatformRoot root;
};

// --- CreateFileW ---

struct DispositionCase {
    DWORD disposition;
    // Whether the file is put there, with the content "old", before the open.
    bool exists;
    bool opens;
    DWORD lastError;  // after the call, success or not
    // What Get reports afterwards. "<missing>" stands for a file that is not there, which keeps it
    // apart from an empty file.
    const char* contentAfter;
};

// Each case runs as its own test with a new fixture, so no file is carried over from one
// disposition to the next.
class CreateDispositionTest : public FileApiTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(CreateDispositionTest, FollowsTheDisposition) {
    const auto& c = GetParam();
    if (c.exists) Put(L"C:\\Data\\f.txt", "old");
    // A value that no case expects. Where a case wants 0 after a success, the open itself must
    // have cleared the last error.
    SetLastError(12345);
    Handle file(Open(L"C:\\Data\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition));
    EXPECT_EQ(file.valid(), c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    // The handle shares nothing, so it has to be closed before the content can be read through
    // another open.
    file.Reset();
    EXPECT_EQ(Get(L"C:\\Data\\f.txt"), c.contentAfter);
}

// CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still set ERROR_ALREADY_EXISTS,
// while CREATE_NEW fails with the different code ERROR_FILE_EXISTS. The last two cases lie just
// outside the valid dispositions 1 to 5 and must neither create nor change the file.
INSTANTIATE_TEST_SUITE_P(
    Dispositions, CreateDispositionTest,
    ::testing::Values(DispositionCase{CREATE_NEW, false, true, 0, ""},
                      DispositionCase{CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
                      DispositionCase{CREATE_ALWAYS, false, true, 0, ""},
                      DispositionCase{CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
                      DispositionCase{OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
                      DispositionCase{OPEN_EXISTING, true, true, 0, "old"},
                      DispositionCase{OPEN_ALWAYS, false, true, 0, ""},
                      DispositionCase{OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
                      DispositionCase{TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
                      DispositionCase{TRUNCATE_EXISTING, true, true, 0, ""},
                      DispositionCase{0, false, false, ERROR_INVALID_PARAMETER, "<missing>"},
                      DispositionCase{6, true, false, ERROR_INVALID_PARAMETER, "old"}));

struct OpenErrorCase {
    const wchar_t* path;
    DWORD access;
    DWORD disposition;
    DWORD error;
};

class CreateFileErrorTest : public FileApiTest, public ::testing::WithParamInterface<OpenErrorCase> {};

// The file is put there first for the cases that need one, either as the target itself or as a
// file wrongly used as a folder.
TEST_P(CreateFileErrorTest, FailsWithTheWindowsError) {
    Put(L"C:\\Data\\file.txt", "x");
    const auto& c = GetParam();
    Handle file(Open(c.path, c.access, FILE_SHARE_READ, c.disposition));
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(GetLastError(), c.error);
}

// A missing last name gives ERROR_FILE_NOT_FOUND, a missing or unsuitable parent
// ERROR_PATH_NOT_FOUND. An existing folder refuses a plain open with ERROR_ACCESS_DENIED, but
// counts as a taken name for CREATE_NEW. TRUNCATE_EXISTING with read access alone is a bad
// parameter, since it needs the right to write.
INSTANTIATE_TEST_SUITE_P(
    Errors, CreateFileErrorTest,
    ::testing::Values(OpenErrorCase{L"C:\\Data\\none.txt", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
                      OpenErrorCase{L"C:\\NoDir\\f.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
                      OpenErrorCase{L"C:\\Data\\file.txt\\f.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
                      OpenErrorCase{L"C:\\Data", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
                      OpenErrorCase{L"C:\\Data", GENERIC_READ, CREATE_NEW, ERROR_FILE_EXISTS},
                      OpenErrorCase{L"C:\\Data\\a*b.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_INVALID_NAME},
                      OpenErrorCase{L"C:\\Data\\a|b.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_INVALID_NAME},
                      OpenErrorCase{L"C:\\Data\\file.txt", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
                      OpenErrorCase{L"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
                      OpenErrorCase{L"Q:\\x.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
                      OpenErrorCase{L"\\\\nohost\\share\\x.txt", GENERIC_READ, OPEN_EXISTING, ERROR_BAD_NETPATH},
                      OpenErrorCase{L"\\\\.\\Tape0", GENERIC_READ, OPEN_EXISTING, ERROR_INVALID_NAME}));

TEST_F(FileApiTest, FindsExistingNamesIgnoringCaseAndCreatesNewOnesAsSpelled) {
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Data\\Sub Dir", nullptr));
    // The folders exist as "Data" and "Sub Dir" and are found in spite of the other case; the file
    // is new and takes the spelling given here.
    Put(L"c:\\DATA\\sub dir\\Report.XML", "<r/>");
    // Looks at the host directly, because a check through the layer ignores case and would accept
    // a wrongly spelled name.
    EXPECT_TRUE(std::filesystem::exists(Host("Data/Sub Dir/Report.XML")));
    EXPECT_EQ(Get(L"C:\\data\\SUB DIR\\report.xml"), "<r/>");
    // Windows drops trailing dots and blanks of a name.
    EXPECT_EQ(Get(L"C:\\Data\\Sub Dir\\Report.XML. "), "<r/>");
    // Forward slashes separate as well, and the "." and ".." components are resolved before the
    // file is looked up.
    EXPECT_EQ(Get(L"C:/Data/Sub Dir/../Sub Dir/./report.xml"), "<r/>");
    // A name that differs just in case is already taken.
    EXPECT_FALSE(CreateDirectoryW(L"C:\\DATA", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(FileApiTest, NonAsciiNamesCompareIgnoringCase) {
    Put(L"C:\\Data\\\u00C4rger.txt", "x");  // "Ärger"
    // The first letter is the small form U+00E4 of the stored U+00C4, so folding ASCII letters
    // alone would not find the file.
    EXPECT_EQ(Get(L"C:\\Data\\\u00E4RGER.TXT"), "x");
}

// One handle runs through the whole test, and each step starts from the file pointer and size the
// previous one left. A step inserted in the middle therefore changes the numbers expected after
// it.
TEST_F(FileApiTest, ReadsWritesSeeksAndTruncates) {
    Handle file(Open(L"C:\\Data\\io.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(file.get(), "0123456789", 10, &count, nullptr));
    EXPECT_EQ(count, 10u);

    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 10);

    LARGE_INTEGER move{};
    LARGE_INTEGER position{};
    move.QuadPart = 0;
    // A move of 0 from the current position changes nothing and reports where the pointer is:
    // after the 10 bytes written.
    ASSERT_TRUE(SetFilePointerEx(file.get(), move, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 10);
    move.QuadPart = -4;
    ASSERT_TRUE(SetFilePointerEx(file.get(), move, &position, FILE_END));
    // 10 - 4 = 6, so four bytes are left to read.
    EXPECT_EQ(position.QuadPart, 6);
    char buffer[16] = {};
    // Asks for 16 bytes with 4 left: a short read is a success, and the count tells how much of
    // the buffer is filled.
    ASSERT_TRUE(ReadFile(file.get(), buffer, 16, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "6789");
    // At the end a read succeeds with nothing.
    ASSERT_TRUE(ReadFile(file.get(), buffer, 16, &count, nullptr));
    EXPECT_EQ(count, 0u);

    // A seek before the start fails and leaves the position alone.
    move.QuadPart = -11;
    // 10 - 11 = -1 lies before the start of the file.
    EXPECT_FALSE(SetFilePointerEx(file.get(), move, &position, FILE_END));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // The methods are 0 to 2 (FILE_BEGIN, FILE_CURRENT, FILE_END), so 3 is refused as a parameter
    // before the negative distance matters.
    EXPECT_FALSE(SetFilePointerEx(file.get(), move, &position, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    move.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(file.get(), move, &position, FILE_CURRENT));
    // Still 10, as neither failed seek moved the pointer.
    EXPECT_EQ(position.QuadPart, 10);

    // Seeking past the end does not grow the file until something is written there.
    move.QuadPart = 20;
    // The new position may be null when the caller does not want it.
    ASSERT_TRUE(SetFilePointerEx(file.get(), move, nullptr, FILE_BEGIN));
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 10);
    ASSERT_TRUE(WriteFile(file.get(), "x", 1, &count, nullptr));
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    // One byte written at offset 20 makes the size 21, with the gap from 10 to 19 now part of the
    // file.
    EXPECT_EQ(size.QuadPart, 21);

    // SetEndOfFile cuts at the position.
    move.QuadPart = 4;
    ASSERT_TRUE(SetFilePointerEx(file.get(), move, nullptr, FILE_BEGIN));
    // Takes its length from the file pointer, which the seek before it set to 4.
    ASSERT_TRUE(SetEndOfFile(file.get()));
    ASSERT_TRUE(FlushFileBuffers(file.get()));
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 4);

    // With an OVERLAPPED the I/O starts at its offset and the pointer ends after it.
    OVERLAPPED at{};
    at.Offset = 1;
    ASSERT_TRUE(ReadFile(file.get(), buffer, 2, &count, &at));
    EXPECT_EQ(std::string(buffer, count), "12");
    ASSERT_TRUE(SetFilePointerEx(file.get(), LARGE_INTEGER{}, &position, FILE_CURRENT));
    // Offset 1 plus the 2 bytes read gives 3; the earlier position 4 plays no part.
    EXPECT_EQ(position.QuadPart, 3);
}

// Both handles share reading and writing, so the two opens succeed together and a refusal can come
// just from the rights each handle was opened with.
TEST_F(FileApiTest, AccessRightsOfTheHandleAreEnforced) {
    Put(L"C:\\Data\\f.txt", "abc");
    Handle reader(Open(L"C:\\Data\\f.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(reader.get()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Flushing counts as a writing operation and needs write access too, even though nothing is
    // waiting to be written by this handle.
    EXPECT_FALSE(FlushFileBuffers(reader.get()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    Handle writer(Open(L"C:\\Data\\f.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
    char buffer[4];
    EXPECT_FALSE(ReadFile(writer.get(), buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A handle value that was closed, the invalid value and null must each give ERROR_INVALID_HANDLE
// from the call that gets them. No file is opened between the close and the later uses, so the old
// value cannot have been given out again.
TEST_F(FileApiTest, StaleAndForeignHandlesAreRefused) {
    Put(L"C:\\Data\\f.txt", "abc");
    HANDLE handle = Open(L"C:\\Data\\f.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(handle));
    // A second close reports failure and leaves the process running.
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    char buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(handle, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    LARGE_INTEGER size{};
    EXPECT_FALSE(GetFileSizeEx(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// --- Sharing ---

struct SharingCase {
    // The first open has to succeed in each case; its access and share mode are what the second
    // open meets.
    DWORD firstAccess;
    DWORD firstShare;
    DWORD secondAccess;
    DWORD secondShare;
    // When false, the second open must fail with ERROR_SHARING_VIOLATION.
    bool secondOpens;
};

class SharingTest : public FileApiTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharingTest, SecondOpenFollowsTheSharingRules) {
    const auto& c = GetParam();
    Put(L"C:\\Data\\shared.txt", "data");
    Handle first(Open(L"C:\\Data\\shared.txt", c.firstAccess, c.firstShare));
    ASSERT_TRUE(first.valid());
    // Spelled in another case on purpose: the sharing rules belong to the file, not to the text of
    // the path.
    Handle second(Open(L"c:\\data\\SHARED.txt", c.secondAccess, c.secondShare));
    EXPECT_EQ(second.valid(), c.secondOpens);
    if (!c.secondOpens) {
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // Once the first handle is closed, the second open always works.
    first.Reset();
    // The second handle has to go as well. In the case where it is opened for reading and writing
    // with no sharing, it would itself keep the third open out.
    second.Reset();
    Handle third(Open(L"C:\\Data\\shared.txt", c.secondAccess, c.secondShare));
    EXPECT_TRUE(third.valid());
}

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
// Leaves out FILE_SHARE_DELETE, so a handle opened with it still blocks deleting and renaming.
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Two opens go together when each one's access is covered by what the other shares; both
// directions are checked. For example, a reader with kShareRW keeps out a second open for DELETE
// that shares everything, because the reader does not share deleting.
INSTANTIATE_TEST_SUITE_P(
    Modes, SharingTest,
    ::testing::Values(
        // A reader that does not share writing keeps writers out...
        SharingCase{GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
        SharingCase{GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        // ...and a second open that does not share writing cannot join a writer.
        SharingCase{GENERIC_WRITE, kShareRW, GENERIC_READ, FILE_SHARE_READ, false},
        SharingCase{GENERIC_WRITE, kShareRW, GENERIC_READ, kShareRW, true},
        SharingCase{kRW, kShareRW, kRW, kShareRW, true},
        SharingCase{kRW, 0, GENERIC_READ, kShareAll, false},
        SharingCase{GENERIC_READ, kShareAll, DELETE, kShareAll, true},
        SharingCase{GENERIC_READ, kShareRW, DELETE, kShareAll, false},
        // Execute access shares like read access.
        SharingCase{GENERIC_EXECUTE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        SharingCase{GENERIC_EXECUTE, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
        SharingCase{GENERIC_READ, kShareRW, GENERIC_EXECUTE, FILE_SHARE_READ, true},
        // A handle for attributes only takes part in no sharing.
        SharingCase{FILE_READ_ATTRIBUTES, 0, kRW, 0, true},
        SharingCase{kRW, 0, FILE_READ_ATTRIBUTES, 0, true}));

// CREATE_ALWAYS empties an existing file, so the sharing check has to come before the truncation.
// If the order were turned round, the open would still fail but the content would already be lost.
TEST_F(FileApiTest, CreateAlwaysDoesNotTruncateAFileItMayNotShare) {
    Put(L"C:\\Data\\keep.txt", "precious");
    Handle reader(Open(L"C:\\Data\\keep.txt", GENERIC_READ, FILE_SHARE_READ));
    Handle writer(Open(L"C:\\Data\\keep.txt", GENERIC_WRITE, kShareAll, CREATE_ALWAYS));
    EXPECT_FALSE(writer.valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    reader.Reset();
    // Read after the reader is closed; the old content shows that the refused open touched
    // nothing.
    EXPECT_EQ(Get(L"C:\\Data\\keep.txt"), "precious");
}

TEST_F(FileApiTest, DeletingAnOpenFileNeedsDeleteSharing) {
    Put(L"C:\\Data\\a.txt", "a");
    Put(L"C:\\Data\\b.txt", "b");
    // The two handles differ just in FILE_SHARE_DELETE, and that decides whether each file can be
    // deleted while open.
    Handle a(Open(L"C:\\Data\\a.txt", GENERIC_READ, kShareRW));
    Handle b(Open(L"C:\\Data\\b.txt", GENERIC_READ, kShareAll));
    EXPECT_FALSE(DeleteFileW(L"C:\\Data\\a.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Exists(L"C:\\Data\\a.txt"));
    EXPECT_TRUE(DeleteFileW(L"C:\\Data\\b.txt"));
    // The name is gone at once, although the handle b is still open.
    EXPECT_FALSE(Exists(L"C:\\Data\\b.txt"));
    a.Reset();
    // With the handle closed the same file can be deleted, here by a name in another case.
    EXPECT_TRUE(DeleteFileW(L"C:\\Data\\A.TXT"));
}

TEST_F(FileApiTest, DeleteOnCloseRemovesTheFileWithItsHandle) {
    // Shares nothing, so the handle is the one way to the content until it is closed, and closing
    // it removes the file.
    Handle staging(Open(L"C:\\Data\\stage.tmp", kRW, 0, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(staging.valid());
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(staging.get(), "abc", 3, &count, nullptr));
    // The flag acts at the close, not at the open: the name is visible meanwhile.
    EXPECT_TRUE(Exists(L"C:\\Data\\stage.tmp"));
    // Nobody else may open it without delete sharing meanwhile.
    Handle other(Open(L"C:\\Data\\stage.tmp", GENERIC_READ, kShareRW));
    EXPECT_FALSE(other.valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    staging.Reset();
    EXPECT_FALSE(Exists(L"C:\\Data\\stage.tmp"));
}

// Runs `body` in a child process and returns its exit status; the child never returns into
// the test framework.
template <class Body>
int InChild(Body body) {
    pid_t pid = fork();
    // _exit ends the child without running the destructors and exit handlers it copied from the
    // parent. The copied root of the fixture is therefore left alone, while the parent is still
    // using the folder.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit status holds 8 bits, so error codes passed through it must stay below 256;
    // ERROR_SHARING_VIOLATION (32) and ERROR_LOCK_VIOLATION (33) do. A child ended by a signal
    // gives -1, which matches no expected value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileApiTest, SharingHoldsBetweenProcesses) {
    Put(L"C:\\Data\\cross.txt", "x");
    Handle mine(Open(L"C:\\Data\\cross.txt", GENERIC_READ, FILE_SHARE_READ));
    ASSERT_TRUE(mine.valid());
    // Opens the file in a new child and gives back 0 or the error. The child's handle ends with
    // the child, so one attempt does not influence the next.
    auto tryOpen = [](DWORD access, DWORD share) {
        return InChild([=] {
            HANDLE h = CreateFileW(L"C:\\Data\\cross.txt", access, share, nullptr, OPEN_EXISTING, 0, nullptr);
            return h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
        });
    };
    EXPECT_EQ(tryOpen(GENERIC_WRITE, kShareAll), ERROR_SHARING_VIOLATION);
    // Reading beside a reader is allowed when both share reading, so the refusal before it comes
    // from the rules and not from the process being another one.
    EXPECT_EQ(tryOpen(GENERIC_READ, FILE_SHARE_READ), 0);
    // Deleting follows the same rules across processes: the parent's handle does not share
    // deleting.
    EXPECT_EQ(InChild([] { return DeleteFileW(L"C:\\Data\\cross.txt") ? 0 : static_cast<int>(GetLastError()); }),
              ERROR_SHARING_VIOLATION);
    mine.Reset();
    EXPECT_EQ(tryOpen(GENERIC_WRITE, kShareAll), 0);
}

TEST_F(FileApiTest, AHandleOfADeadProcessNoLongerBlocks) {
    Put(L"C:\\Data\\orphan.txt", "x");
    // The child exits while holding an exclusive handle; the kernel drops its records.
    EXPECT_EQ(InChild([] {
                  // Opened with no sharing and never closed by the child. It does not return the
                  // handle or clean up, so what frees the file is the end of the process.
                  HANDLE h = CreateFileW(L"C:\\Data\\orphan.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                  return h == INVALID_HANDLE_VALUE ? 1 : 0;
              }),
              0);
    // Asks for exclusive use as well, which would fail if a trace of the child's open were still
    // counted.
    Handle file(Open(L"C:\\Data\\orphan.txt", GENERIC_WRITE, 0));
    EXPECT_TRUE(file.valid());
}

// --- Byte-range locks ---

OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED overlapped{};
    // A file offset is 64 bits wide but OVERLAPPED holds it as two halves. 0x7FFFFFFF00000000,
    // used further down, becomes Offset 0 and OffsetHigh 0x7FFFFFFF.
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

TEST_F(FileApiTest, AnExclusiveLockKeepsOtherHandlesOutOfItsRange) {
    Put(L"C:\\Data\\locked.txt", "0123456789");
    // Both handles belong to this process and share reading and writing, so the opens do not get
    // in each other's way and the lock alone decides. Locks belong to a handle, not to the
    // process.
    Handle a(Open(L"C:\\Data\\locked.txt", kRW, kShareRW));
    Handle b(Open(L"C:\\Data\\locked.txt", kRW, kShareRW));
    OVERLAPPED first = At(0);
    // The length comes as a low and a high half, here 1 and 0: just byte 0 is locked.
    ASSERT_TRUE(LockFileEx(a.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first));

    OVERLAPPED again = At(0);
    // Bytes 0 to 4 include the locked byte. LOCKFILE_FAIL_IMMEDIATELY is needed, as the request
    // would otherwise wait for a lock this same thread holds.
    EXPECT_FALSE(LockFileEx(b.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 5, 0, &again));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    char buffer[10];
    DWORD count = 0;
    // The pointer of b is at 0, so a read of two bytes touches byte 0. Touching a single locked
    // byte fails the whole read.
    EXPECT_FALSE(ReadFile(b.get(), buffer, 2, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(WriteFile(b.get(), "zz", 2, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // Outside the range, and for the holder, everything works.
    OVERLAPPED beyond = At(5);
    EXPECT_TRUE(ReadFile(b.get(), buffer, 5, &count, &beyond));
    EXPECT_EQ(std::string(buffer, count), "56789");
    // The holder reads bytes 0 to 2 across its own lock.
    EXPECT_TRUE(ReadFile(a.get(), buffer, 3, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "012");

    // Unlocking needs exactly the range that was locked.
    OVERLAPPED wrong = At(0);
    // Starts at the right offset but names 2 bytes where 1 was locked, so it does not match and
    // the lock stays.
    EXPECT_FALSE(UnlockFileEx(a.get(), 0, 2, 0, &wrong));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_TRUE(UnlockFileEx(a.get(), 0, 1, 0, &first));
    EXPECT_TRUE(ReadFile(b.get(), buffer, 2, &count, &first));
    // The same request that failed above is granted now that byte 0 is free.
    EXPECT_TRUE(LockFileEx(b.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 5, 0, &again));
}

TEST_F(FileApiTest, SharedLocksLetReadersInAndKeepWritersOut) {
    Put(L"C:\\Data\\shared-lock.txt", "0123456789");
    Handle a(Open(L"C:\\Data\\shared-lock.txt", GENERIC_READ, kShareRW));
    // Needs write access, so that the refused write below can be put down to the lock and not to
    // the rights of the handle.
    Handle b(Open(L"C:\\Data\\shared-lock.txt", kRW, kShareRW));
    OVERLAPPED whole = At(0);
    ASSERT_TRUE(LockFileEx(a.get(), 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, &whole));  // "lock everything"
    // Shared locks may overlap: bytes 0 to 3 are now locked by both handles.
    ASSERT_TRUE(LockFileEx(b.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &whole));
    char buffer[4];
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(b.get(), buffer, 4, &count, nullptr));
    // Far beyond the 10 bytes of the file, yet inside the range of a's lock, since a lock may
    // cover offsets where no data exists.
    OVERLAPPED late = At(1000000);
    EXPECT_FALSE(WriteFile(b.get(), "x", 1, &count, &late));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // An exclusive lock cannot join a shared one of another handle. The lock b holds ends at byte
    // 3, so the conflict is with a.
    EXPECT_FALSE(LockFileEx(b.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &late));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
}

TEST_F(FileApiTest, AWaitingLockIsGrantedWhenTheHolderUnlocks) {
    Put(L"C:\\Data\\wait.txt", "0123456789");
    Handle a(Open(L"C:\\Data\\wait.txt", GENERIC_READ, kShareRW));
    Handle b(Open(L"C:\\Data\\wait.txt", GENERIC_READ, kShareRW));
    OVERLAPPED start = At(0);
    ASSERT_TRUE(LockFileEx(a.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &start));
    // The request blocks its thread, so it runs on one of its own. The future is declared after
    // the handles and is therefore destroyed first; its destructor waits for the thread, which
    // keeps b open as long as the thread uses it.
    auto waiter = std::async(std::launch::async, [&] {
        OVERLAPPED from = At(0);
        // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until byte 0 is free.
        return LockFileEx(b.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &from);
    });
    // A timeout is the wanted result here: the request must still be waiting while a holds its
    // lock.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_TRUE(UnlockFileEx(a.get(), 0, 10, 0, &start));
    // The limit is long so that a slow machine does not fail the test; a granted lock ends the
    // wait at once.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// The parent shares reading and writing, so the children can open the file and the refusals must
// come from the lock on byte 0.
TEST_F(FileApiTest, LocksHoldBetweenProcesses) {
    Put(L"C:\\Data\\plock.txt", "0123456789");
    Handle a(Open(L"C:\\Data\\plock.txt", GENERIC_READ, kShareRW));
    OVERLAPPED start = At(0);
    ASSERT_TRUE(LockFileEx(a.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &start));
    auto childLocks = [] {
        return InChild([] {
            HANDLE h = CreateFileW(L"C:\\Data\\plock.txt", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
            // All zero, so the request starts at offset 0, the byte the parent locks.
            OVERLAPPED at{};
            BOOL locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
            return locked ? 0 : static_cast<int>(GetLastError());
        });
    };
    // Writes skip asking for locks only while no handle of the machine holds one: another
    // process's write still meets this one.
    auto childWrites = [] {
        return InChild([] {
            HANDLE h = CreateFileW(L"C:\\Data\\plock.txt", GENERIC_READ | GENERIC_WRITE, kShareRW, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            DWORD count = 0;
            // A new handle starts at position 0, so the write falls on the locked byte.
            return WriteFile(h, "z", 1, &count, nullptr) ? 0 : static_cast<int>(GetLastError());
        });
    };
    EXPECT_EQ(childLocks(), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(childWrites(), ERROR_LOCK_VIOLATION);
    ASSERT_TRUE(UnlockFileEx(a.get(), 0, 1, 0, &start));
    // The child gets the lock and exits without unlocking. The write after it succeeds, which
    // shows that the lock ended with its process.
    EXPECT_EQ(childLocks(), 0);
    EXPECT_EQ(childWrites(), 0);
    // Just byte 0 differs: the refused write left no trace and the later one replaced "0" with
    // "z".
    EXPECT_EQ(Get(L"C:\\Data\\plock.txt"), "z123456789");
}

TEST_F(FileApiTest, LockArgumentsAreChecked) {
    Put(L"C:\\Data\\args.txt", "x");
    Handle a(Open(L"C:\\Data\\args.txt", GENERIC_READ, kShareRW));
    // The OVERLAPPED is not optional here, since it is the one place the start of the range comes
    // from.
    EXPECT_FALSE(LockFileEx(a.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // An offset this high is refused as a parameter instead of being locked.
    OVERLAPPED reserved = At(0x7FFFFFFF00000000ULL);
    EXPECT_FALSE(LockFileEx(a.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &reserved));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One handle cannot overlap its own exclusive lock: Windows would wait for itself.
    OVERLAPPED start = At(0);
    ASSERT_TRUE(LockFileEx(a.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &start));
    OVERLAPPED inside = At(2);
    // The ranges 0 to 3 and 2 to 5 overlap in bytes 2 and 3. The request does not ask to fail at
    // once, yet it must return with an error and not wait.
    EXPECT_FALSE(LockFileEx(a.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &inside));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
}

// --- Attributes, times, folders ---

TEST_F(FileApiTest, ReportsAttributesSizesAndTimes) {
    // Taken before the file exists, as the lower bound for its creation time.
    auto before = std::chrono::system_clock::now();
    Put(L"C:\\Data\\sized.bin", std::string(70000, 'x'));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(L"C:\\Data\\sized.bin", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.nFileSizeLow, 70000u);
    // Turns a clock time into FILETIME ticks: nanoseconds since 1970 divided by 100, moved to the
    // FILETIME epoch by adding the distance between the two.
    auto toTicks = [](std::chrono::system_clock::time_point t) {
        return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100) +
               kFileTimeUnixEpoch;
    };
    const ULONGLONG slack = 20'000'000;  // 2 s: file system time stamps are coarser than the clock
    ULONGLONG created = FileTimeToTicks(data.ftCreationTime);
    EXPECT_GE(created + slack, toTicks(before));
    EXPECT_LE(created, toTicks(std::chrono::system_clock::now()) + slack);
    // No slack is needed here, since both times come from the file system: the content cannot be
    // older than the file.
    EXPECT_GE(FileTimeToTicks(data.ftLastWriteTime), created);

    ASSERT_TRUE(GetFileAttributesExW(L"C:\\Data", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(L"C:\\"), FILE_ATTRIBUTE_DIRECTORY);
    // GetFileExInfoStandard is 0, and any other level is refused even though the path is good.
    EXPECT_FALSE(GetFileAttributesExW(L"C:\\Data", static_cast<GET_FILEEX_INFO_LEVELS>(1), &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct MissingCase {
    const wchar_t* path;
    // Expected from both attribute calls, which have to agree on what is missing.
    DWORD error;
};

class MissingPathTest : public FileApiTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingPathTest, AttributeQueriesTellWhatIsMissing) {
    Put(L"C:\\Data\\file.txt", "x");
    // This call has no separate success flag: the special value signals the failure and the last
    // error gives the cause.
    EXPECT_EQ(GetFileAttributesW(GetParam().path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), GetParam().error);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_FALSE(GetFileAttributesExW(GetParam().path, GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), GetParam().error);
}

// A file used as a folder counts as a missing path, and so does a drive without a folder under the
// root. A wildcard is an invalid name whether or not something would match it.
INSTANTIATE_TEST_SUITE_P(Paths, MissingPathTest,
                         ::testing::Values(MissingCase{L"C:\\Data\\none", ERROR_FILE_NOT_FOUND},
                                           MissingCase{L"C:\\None\\none", ERROR_PATH_NOT_FOUND},
                                           MissingCase{L"C:\\Data\\file.txt\\x", ERROR_PATH_NOT_FOUND},
                                           MissingCase{L"E:\\x", ERROR_PATH_NOT_FOUND},
                                           MissingCase{L"C:\\Data\\x?", ERROR_INVALID_NAME},
                                           MissingCase{L"\\\\host\\share", ERROR_BAD_NETPATH}));

TEST_F(FileApiTest, DrivesSharesAndDrivesThatAreNotReady) {
    // A drive exists when its folder stands under the root, and a share when its host and share
    // folders stand under "unc". They are made on the host, as these tests have no layer call for
    // it.
    std::filesystem::create_directories(root.Path() / "drive_e");
    std::filesystem::create_directories(root.Path() / "unc" / "Server" / "Files");
    Put(L"E:\\on-e.txt", "e");
    // The folders are spelled "Server" and "Files"; host and share names ignore case like the rest
    // of a path.
    Put(L"\\\\server\\files\\on-share.txt", "s");
    EXPECT_TRUE(std::filesystem::exists(root.Path() / "drive_e" / "on-e.txt"));
    EXPECT_EQ(Get(L"\\\\SERVER\\Files\\on-share.txt"), "s");
    EXPECT_EQ(GetFileAttributesW(L"\\\\server\\nothing\\x"), INVALID_FILE_ATTRIBUTES);
    // The host is known but the share is not, which is a different error from ERROR_BAD_NETPATH
    // for an unknown host.
    EXPECT_EQ(GetLastError(), ERROR_BAD_NET_NAME);

    // The folder stays where it is; the drive just reports that it is not ready, as one without a
    // medium does.
    SetDriveReady(L'E', false);
    EXPECT_EQ(GetFileAttributesW(L"E:\\on-e.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    // The letter is given in the other case and must reach the same drive. The file is still there
    // afterwards.
    SetDriveReady(L'e', true);
    EXPECT_EQ(Get(L"e:\\ON-E.TXT"), "e");
}

// One read-only file meets each call that would change or replace it: opening for writing,
// emptying, deleting, moving over it and copying over it. Each must give ERROR_ACCESS_DENIED, and
// the content read afterwards shows that none of them got through.
TEST_F(FileApiTest, ReadOnlyFilesRefuseWritingDeletingAndReplacing) {
    Put(L"C:\\Data\\ro.txt", "ro");
    Put(L"C:\\Data\\other.txt", "other");
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Data\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(L"C:\\Data\\ro.txt"), FILE_ATTRIBUTE_READONLY);

    Handle writer(Open(L"C:\\Data\\ro.txt", GENERIC_WRITE, 0));
    EXPECT_FALSE(writer.valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The disposition asks for the file to be emptied, so the attribute must be checked before the
    // truncation.
    Handle truncating(Open(L"C:\\Data\\ro.txt", GENERIC_WRITE, 0, CREATE_ALWAYS));
    EXPECT_FALSE(truncating.valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(L"C:\\Data\\ro.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // MOVEFILE_REPLACE_EXISTING permits replacing a file but does not override its read-only
    // attribute.
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\other.txt", L"C:\\Data\\ro.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The last argument 0 allows overwriting, so the refusal comes from the attribute alone.
    EXPECT_FALSE(CopyFileW(L"C:\\Data\\other.txt", L"C:\\Data\\ro.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Reading is fine.
    EXPECT_EQ(Get(L"C:\\Data\\ro.txt"), "ro");

    // Setting FILE_ATTRIBUTE_NORMAL clears the read-only attribute, and the delete after it needs
    // that.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Data\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(L"C:\\Data\\ro.txt"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(L"C:\\Data\\ro.txt"));
}

TEST_F(FileApiTest, DeleteFileErrors) {
    EXPECT_FALSE(DeleteFileW(L"C:\\Data\\none.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(L"C:\\None\\none.txt"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A folder is refused by this call even when empty; RemoveDirectoryW is the one for it.
    EXPECT_FALSE(DeleteFileW(L"C:\\Data"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileApiTest, CreatesAndRemovesDirectories) {
    EXPECT_TRUE(CreateDirectoryW(L"C:\\Data\\a\\", nullptr));  // a trailing separator is fine
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Data\\a", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Just the last component is created, so a missing parent "x" is an error and is not made on
    // the way.
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Data\\x\\y", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    Put(L"C:\\Data\\a\\f.txt", "x");
    // The name is taken by a file, which gives the same error as a folder of that name.
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Data\\a\\f.txt", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    // The folder holds f.txt, and removal does not reach into it.
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\Data\\a"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // A file is no folder: ERROR_DIRECTORY tells this apart from a missing name, tested next.
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\Data\\a\\f.txt"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\Data\\b"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The root of a drive cannot be removed.
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Empties the folder, so the removal after it can succeed, here by a name in another case.
    ASSERT_TRUE(DeleteFileW(L"C:\\Data\\a\\f.txt"));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\DATA\\A"));
    EXPECT_FALSE(Exists(L"C:\\Data\\a"));
}

TEST_F(FileApiTest, TheCurrentDirectoryCannotBeRemoved) {
    // The current directory belongs to the whole process, so a test that moves it has to put it
    // back for the tests that follow.
    FileTests::ScopedCurrentDirectory restore;
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Data\\cwd", nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Data\\cwd"));
    // The folder is empty, so the refusal comes from its being the current directory.
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\Data\\cwd"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Once the process has moved up to C:\Data, the same call succeeds.
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Data"));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\Data\\cwd"));
}

// --- Copies ---

TEST_F(FileApiTest, CopiesKeepContentAttributesAndLastWriteTime) {
    Put(L"C:\\Data\\src.txt", "payload");
    // The host call takes the access time first and the write time second. A time far in the past
    // separates a kept write time from one set by the copy.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09
    ASSERT_EQ(utimensat(AT_FDCWD, Host("Data/src.txt").c_str(), old, 0), 0);
    // Set last, as the file has to be writable for the steps that prepare it.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Data\\src.txt", FILE_ATTRIBUTE_READONLY));

    ASSERT_TRUE(CopyFileW(L"C:\\Data\\src.txt", L"C:\\Data\\dst.txt", 1));
    EXPECT_EQ(Get(L"C:\\Data\\dst.txt"), "payload");
    WIN32_FILE_ATTRIBUTE_DATA source{};
    WIN32_FILE_ATTRIBUTE_DATA copy{};
    ASSERT_TRUE(GetFileAttributesExW(L"C:\\Data\\src.txt", GetFileExInfoStandard, &source));
    ASSERT_TRUE(GetFileAttributesExW(L"C:\\Data\\dst.txt", GetFileExInfoStandard, &copy));
    // The read-only attribute is carried over, and yet the content arrived, so the attribute did
    // not hinder the copy itself.
    EXPECT_EQ(copy.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(FileTimeToTicks(copy.ftLastWriteTime), FileTimeToTicks(source.ftLastWriteTime));
    // The creation time is not taken over: the copy was made now, well after the 2001 write time
    // of the source.
    EXPECT_GT(FileTimeToTicks(copy.ftCreationTime), FileTimeToTicks(source.ftLastWriteTime));
}

TEST_F(FileApiTest, CopyErrors) {
    Put(L"C:\\Data\\src.txt", "new");
    Put(L"C:\\Data\\dst.txt", "old");
    // The last argument 1 forbids an existing target; the same copy with 0 overwrites it a few
    // lines on.
    EXPECT_FALSE(CopyFileW(L"C:\\Data\\src.txt", L"C:\\Data\\dst.txt", 1));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Get(L"C:\\Data\\dst.txt"), "old");
    EXPECT_TRUE(CopyFileW(L"C:\\Data\\src.txt", L"C:\\Data\\DST.txt", 0));
    EXPECT_EQ(Get(L"C:\\Data\\dst.txt"), "new");

    EXPECT_FALSE(CopyFileW(L"C:\\Data\\none.txt", L"C:\\Data\\x.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Folders are not copied by this call.
    EXPECT_FALSE(CopyFileW(L"C:\\Data", L"C:\\x", 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CopyFileW(L"C:\\Data\\src.txt", L"C:\\None\\x.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Both names lead to the same file, so the copy onto itself is refused instead of emptying its
    // own source.
    EXPECT_FALSE(CopyFileW(L"C:\\Data\\src.txt", L"C:\\Data\\SRC.TXT", 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(CopyFileW(L"C:\\Data\\src.txt", L"C:\\Data", 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    {
        // The writer shares writing but not reading, so the copy cannot open its source. It must
        // find this out before it creates the target.
        Handle inUse(Open(L"C:\\Data\\src.txt", GENERIC_WRITE, FILE_SHARE_WRITE));
        EXPECT_FALSE(CopyFileW(L"C:\\Data\\src.txt", L"C:\\Data\\y.txt", 0));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(Exists(L"C:\\Data\\y.txt"));
    }
}

// Builds a pair with the exact types of the log, so that constants such as CALLBACK_CHUNK_FINISHED
// compare without conversions at each use.
std::pair<DWORD, LONGLONG> Progress(DWORD reason, LONGLONG bytes) { return {reason, bytes}; }

struct ProgressLog {
    std::vector<std::pair<DWORD, LONGLONG>> calls;  // reason, bytes so far
    // Stays -1 if the callback is never called, which no real file size can be.
    LONGLONG total = -1;
    // Returned at each report of a finished chunk. Any answer but PROGRESS_CONTINUE is meant to
    // end the reports, so in those tests it is given once.
    DWORD answerAfterFirstChunk = PROGRESS_CONTINUE;
};

// The callback of the copy tests. It gets its ProgressLog through the data pointer of CopyFileExW,
// notes the reason and the bytes so far, and answers with what the log holds.
DWORD RecordProgress(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD reason,
                     HANDLE source, HANDLE destination, void* data) {
    auto* log = static_cast<ProgressLog*>(data);
    log->total = total.QuadPart;
    log->calls.emplace_back(reason, transferred.QuadPart);
    // The handles are real handles of the copy.
    LARGE_INTEGER size{};
    // A handle that cannot be queried cancels the copy, and so shows up as a failed CopyFileExW in
    // the test.
    if (!GetFileSizeEx(source, &size) || !GetFileSizeEx(destination, &size)) return PROGRESS_CANCEL;
    return reason == CALLBACK_CHUNK_FINISHED ? log->answerAfterFirstChunk : PROGRESS_CONTINUE;
}

// The kernel copies between files of one file system; from another one (a memory file system
// linked into the drive) the copy goes through a buffer. Both report the same chunks.
TEST_F(FileApiTest, CopyReportsProgressChunkByChunk) {
    // Two full chunks of 1 MiB and a last one of 5 bytes, so a copy that handles just whole chunks
    // would be noticed.
    const std::size_t size = 2 * 1024 * 1024 + 5;
    std::string content(size, '\0');
    // The values run from 0 to 250 and the pattern shifts every 4099 bytes, so a chunk copied to
    // the wrong place does not match by its plain repetition.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4099) % 251);
    Put(L"C:\\Data\\big.bin", content);
    // A writable array, because mkdtemp puts the final name over the X characters.
    char memoryFolder[] = "/dev/shm/orv-copy-XXXXXX";
    // Where this folder cannot be made, the second source is left out and the first one is still
    // tested.
    const bool haveMemoryFolder = ::mkdtemp(memoryFolder) != nullptr;
    struct Remove {
        const char* folder;
        // A destructor does the removal so that it also happens when an ASSERT leaves the test
        // early. Errors are ignored, as the folder is a leftover by then.
        ~Remove() {
            std::error_code ignored;
            if (folder) std::filesystem::remove_all(folder, ignored);
        }
    } remove{haveMemoryFolder ? memoryFolder : nullptr};
    if (haveMemoryFolder) {
        // Makes the other file system appear as the folder C:\Memory.
        std::filesystem::create_directory_symlink(memoryFolder, Host("Memory"));
        Put(L"C:\\Memory\\big.bin", content);
    }
    for (const wchar_t* source : {L"C:\\Data\\big.bin", L"C:\\Memory\\big.bin"}) {
        // Index 3 is the first letter after "C:\": "M" marks the source in C:\Memory.
        if (!haveMemoryFolder && source[3] == L'M') continue;
        // Clears the copy of the previous round; in the first round there is none and the failure
        // does not matter.
        DeleteFileW(L"C:\\Data\\big.copy");
        ProgressLog log;
        ASSERT_TRUE(CopyFileExW(source, L"C:\\Data\\big.copy", RecordProgress, &log, nullptr, 0)) << GetLastError();
        EXPECT_EQ(log.total, static_cast<LONGLONG>(size));
        // One report at the start and three for the chunks, which end at 1048576, 2097152 and
        // 2097157 bytes.
        ASSERT_EQ(log.calls.size(), 4u);
        EXPECT_EQ(log.calls[0], Progress(CALLBACK_STREAM_SWITCH, 0));
        EXPECT_EQ(log.calls[1], Progress(CALLBACK_CHUNK_FINISHED, 1LL << 20));
        EXPECT_EQ(log.calls[3], Progress(CALLBACK_CHUNK_FINISHED, static_cast<LONGLONG>(size)));
        EXPECT_TRUE(Orvena::Testing::ReadFile(Host("Data/big.copy")) == content);  // 2 MiB: no dump on failure
    }
}

TEST_F(FileApiTest, ACancelledCopyLeavesNoDestination) {
    // Three chunks, so an answer given after the first comes while there is still something to
    // copy.
    Put(L"C:\\Data\\big.bin", std::string(3 * 1024 * 1024, 'b'));
    // The two answers have the same outcome here: the call fails and the part already written is
    // removed.
    for (DWORD answer : {PROGRESS_CANCEL, PROGRESS_STOP}) {
        ProgressLog log;
        log.answerAfterFirstChunk = answer;
        EXPECT_FALSE(CopyFileExW(L"C:\\Data\\big.bin", L"C:\\Data\\big.copy", RecordProgress, &log, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED);
        EXPECT_FALSE(Exists(L"C:\\Data\\big.copy"));
    }
    BOOL cancel = 1;
    // The flag is set before the call, so the copy has to look at it even without a callback.
    EXPECT_FALSE(CopyFileExW(L"C:\\Data\\big.bin", L"C:\\Data\\big.copy", nullptr, nullptr, &cancel, 0));
    EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED);
    EXPECT_FALSE(Exists(L"C:\\Data\\big.copy"));
    // PROGRESS_QUIET copies on without further calls.
    ProgressLog quiet;
    quiet.answerAfterFirstChunk = PROGRESS_QUIET;
    EXPECT_TRUE(CopyFileExW(L"C:\\Data\\big.bin", L"C:\\Data\\big.copy", RecordProgress, &quiet, nullptr, 0));
    // The start and the first chunk; with PROGRESS_CONTINUE the same 3 MiB would give four calls.
    EXPECT_EQ(quiet.calls.size(), 2u);
}

TEST_F(FileApiTest, CopiesAnEmptyFileWithOneChunkReport) {
    Put(L"C:\\Data\\empty", "");
    ProgressLog log;
    ASSERT_TRUE(CopyFileExW(L"C:\\Data\\empty", L"C:\\Data\\empty.copy", RecordProgress, &log, nullptr,
                            COPY_FILE_FAIL_IF_EXISTS));
    // A caller that waits for a finished chunk gets one even with nothing to copy: the start, then
    // a chunk at 0 bytes.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1], Progress(CALLBACK_CHUNK_FINISHED, 0));
    EXPECT_EQ(Get(L"C:\\Data\\empty.copy"), "");
}

// --- Moves ---

struct MoveCase {
    const wchar_t* target;
    DWORD flags;
    DWORD error;  // 0: the move succeeds
};

// Sets the stage for the move cases: a source, an existing target file, an existing folder and a
// second drive.
class MoveTest : public FileApiTest, public ::testing::WithParamInterface<MoveCase> {
protected:
    void SetUp() override {
        // Has to come first, since it makes C:\Data, in which the files below are put.
        FileApiTest::SetUp();
        // Makes D: exist. It is a plain folder on the host, so the drive itself decides what
        // counts as another device.
        std::filesystem::create_directories(root.Path() / "drive_d");
        Put(L"C:\\Data\\src.txt", "src");
        Put(L"C:\\Data\\existing.txt", "existing");
        ASSERT_TRUE(CreateDirectoryW(L"C:\\Data\\folder", nullptr));
    }
};

TEST_P(MoveTest, MovesOrFailsLikeWindows) {
    const auto& c = GetParam();
    BOOL moved = MoveFileExW(L"C:\\Data\\src.txt", c.target, c.flags);
    if (c.error == 0) {
        EXPECT_TRUE(moved);
        EXPECT_FALSE(Exists(L"C:\\Data\\src.txt"));
        // The content is checked at the target, which also shows that a replaced file holds the
        // new text.
        EXPECT_EQ(Get(c.target), "src");
    } else {
        EXPECT_FALSE(moved);
        EXPECT_EQ(GetLastError(), c.error);
        // A failed move has to leave the source in place with its content.
        EXPECT_EQ(Get(L"C:\\Data\\src.txt"), "src");
    }
}

// An existing file needs MOVEFILE_REPLACE_EXISTING, and even that does not replace a folder.
// Another drive needs MOVEFILE_COPY_ALLOWED; without it the move fails with ERROR_NOT_SAME_DEVICE.
INSTANTIATE_TEST_SUITE_P(
    Targets, MoveTest,
    ::testing::Values(MoveCase{L"C:\\Data\\new.txt", MOVEFILE_WRITE_THROUGH, 0},
                      MoveCase{L"C:\\Data\\existing.txt", MOVEFILE_WRITE_THROUGH, ERROR_ALREADY_EXISTS},
                      MoveCase{L"C:\\Data\\EXISTING.TXT", MOVEFILE_REPLACE_EXISTING, 0},
                      MoveCase{L"C:\\Data\\folder", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
                      MoveCase{L"C:\\Data\\folder\\in.txt", 0, 0},
                      MoveCase{L"C:\\None\\in.txt", 0, ERROR_PATH_NOT_FOUND},
                      MoveCase{L"D:\\moved.txt", MOVEFILE_WRITE_THROUGH, ERROR_NOT_SAME_DEVICE},
                      MoveCase{L"D:\\moved.txt", MOVEFILE_COPY_ALLOWED, 0},
                      MoveCase{L"C:\\Data\\a*.txt", 0, ERROR_INVALID_NAME}));

TEST_F(FileApiTest, RenamingToAnotherCaseChangesTheSpelling) {
    Put(L"C:\\Data\\readme.txt", "r");
    // Ignoring case the target already exists, but it is the source itself, so no replace flag is
    // needed.
    ASSERT_TRUE(MoveFileExW(L"C:\\Data\\readme.txt", L"C:\\Data\\README.TXT", 0));
    EXPECT_TRUE(std::filesystem::exists(Host("Data/README.TXT")));
    // Both spellings are checked on the host, since the layer would find the file under either
    // one.
    EXPECT_FALSE(std::filesystem::exists(Host("Data/readme.txt")));
    // A move onto itself does nothing.
    EXPECT_TRUE(MoveFileExW(L"C:\\Data\\README.TXT", L"C:\\Data\\README.TXT", 0));
    EXPECT_EQ(Get(L"C:\\Data\\readme.txt"), "r");
}

TEST_F(FileApiTest, MoveRespectsOpenHandles) {
    Put(L"C:\\Data\\src.txt", "src");
    Put(L"C:\\Data\\dst.txt", "dst");
    {
        // The block closes the handle at its end, so the next step starts with the file free.
        Handle open(Open(L"C:\\Data\\src.txt", GENERIC_READ, kShareRW));
        EXPECT_FALSE(MoveFileExW(L"C:\\Data\\src.txt", L"C:\\Data\\other.txt", 0));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    {
        Handle open(Open(L"C:\\Data\\src.txt", GENERIC_READ, kShareAll));
        // Renaming needs the same sharing as deleting, and with it the file moves while the handle
        // is open.
        EXPECT_TRUE(MoveFileExW(L"C:\\Data\\src.txt", L"C:\\Data\\moved.txt", 0));
    }
    {
        // A target in use cannot be replaced, whatever its sharing.
        Handle open(Open(L"C:\\Data\\dst.txt", GENERIC_READ, kShareAll));
        EXPECT_FALSE(MoveFileExW(L"C:\\Data\\moved.txt", L"C:\\Data\\dst.txt", MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    // The same call that failed inside the block succeeds once the target is closed.
    EXPECT_TRUE(MoveFileExW(L"C:\\Data\\moved.txt", L"C:\\Data\\dst.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Get(L"C:\\Data\\dst.txt"), "src");
}

TEST_F(FileApiTest, MovesFolders) {
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Data\\old", nullptr));
    Put(L"C:\\Data\\old\\f.txt", "f");
    ASSERT_TRUE(MoveFileExW(L"C:\\Data\\old", L"C:\\Data\\new", 0));
    EXPECT_EQ(Get(L"C:\\Data\\new\\f.txt"), "f");
    // A folder cannot be moved below itself.
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\new", L"C:\\Data\\new\\inside", 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    std::filesystem::create_directories(root.Path() / "drive_d");
    // MOVEFILE_COPY_ALLOWED covers files; a folder still cannot go to another drive.
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\new", L"D:\\new", MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
}

TEST_F(FileApiTest, MoveArgumentsAreChecked) {
    Put(L"C:\\Data\\f.txt", "f");
    // A null target is refused when the flags do not ask for a delayed move.
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\f.txt", nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The delay flag cannot be combined with MOVEFILE_COPY_ALLOWED, so this fails even though a
    // null target goes with a delay.
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\f.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\none.txt", L"C:\\Data\\x.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// --- Paths of this machine ---

TEST_F(FileApiTest, PathsOfThisMachineWorkAsTheyAre) {
    Orvena::Testing::TempDir temp;
    // The temporary folder is a host path, widened for the calls; no drive letter is involved.
    std::wstring folder = FromUtf8(temp.Path().string());
    Put(folder + L"/plain.txt", "p");
    EXPECT_EQ(Orvena::Testing::ReadFile(temp.Path() / "plain.txt"), "p");
    // Backslashes separate here too, as every caller of the layer writes them.
    EXPECT_EQ(Get(folder + L"\\plain.txt"), "p");
    // A path below the root is the drive path it stands for.
    Put(L"C:\\Data\\via-drive.txt", "d");
    // Gives the host's own path of a file that was written through C:, and must reach the same
    // file.
    EXPECT_EQ(Get(FromUtf8(Host("Data/via-drive.txt").string())), "d");
}

}  // namespace

namespace {

// The volume and index pair of the file a path opens.
std::pair<DWORD, ULONGLONG> Identity(const std::wstring& path) {
    // Asks for attributes alone, which takes part in no sharing, so files that are open elsewhere
    // can still be identified.
    Handle file(Open(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    EXPECT_TRUE(file.valid()) << ToUtf8(path);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(file.get(), &info)) << ToUtf8(path);
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return {info.dwVolumeSerialNumber, (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

TEST_F(FileApiTest, FileInformationTellsOneFileByAnyOfItsNames) {
    Put(L"C:\\Data\\one.txt", "12345");
    Put(L"C:\\Data\\two.txt", "12345");
    // A link on the host gives the file a second path through another folder.
    std::filesystem::create_directory_symlink(Host("Data"), Host("Link"));
    const auto one = Identity(L"C:\\Data\\one.txt");
    EXPECT_EQ(Identity(L"c:\\DATA\\One.TXT"), one);
    // There is no folder "sub": the ".." removes it from the path before the file is looked up.
    EXPECT_EQ(Identity(L"C:\\Data\\.\\sub\\..\\one.txt"), one);
    EXPECT_EQ(Identity(L"C:\\Link\\one.txt"), one);
    // The same content and size, but another file: the identity does not depend on what a file
    // holds.
    EXPECT_NE(Identity(L"C:\\Data\\two.txt"), one);

    Handle file(Open(L"C:\\Data\\one.txt", GENERIC_READ, FILE_SHARE_READ));
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file.get(), &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    // The symbolic link made above leads to the folder and does not count as a further link of the
    // file.
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // The handle is good here, so the null result pointer alone causes the refusal.
    EXPECT_FALSE(GetFileInformationByHandle(file.get(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    file.Reset();
    EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
