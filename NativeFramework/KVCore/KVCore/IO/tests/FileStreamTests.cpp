/*
 * Drives CFileStream through its life on files under a scoped platform root: opening, reading,
 * seeking, resizing, locking, moving and closing. Each test creates its own file, mostly through
 * OpenNew, then checks returned values and the exceptions of refused calls. System failures are
 * expected as CWin32Exception with the Win32 code, bad arguments and closed handles as other
 * exception types. The last test forks, and the two processes steer each other through signal
 * files so that a byte lock is really contended.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVCore;
using namespace KVCore::IO;
using namespace Platform;

class FileStreamTest : public ::testing::Test {
protected:
    // Share mode 0 keeps the file exclusive while the returned stream lives, so a test must close
    // it before opening the same name again; CREATE_ALWAYS empties a file that is already there.
    static CFileStream OpenNew(const wchar_t* name) {
        return CFileStream(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    }
    Orvena::Testing::ScopedPlatformRoot root;
};

TEST_F(FileStreamTest, CapabilitiesFollowTheDesiredAccess) {
    OpenNew(L"C:\\f.bin").Close();
    // Each mask is 4, plus 1 for read access, plus 2 for write access: attribute-only access
    // leaves 4, read and write together give 4 + 1 + 2 = 7. Generic and file-specific rights must
    // give the same result.
    const std::pair<DWORD, std::uint32_t> cases[] = {
        {GENERIC_READ, 5}, {GENERIC_READ | GENERIC_WRITE, 7}, {GENERIC_WRITE, 6},
        {FILE_READ_DATA, 5}, {FILE_WRITE_DATA | FILE_READ_DATA, 7}, {FILE_READ_ATTRIBUTES, 4},
    };
    for (const auto& [access, expected] : cases) {
        CFileStream stream(L"C:\\f.bin", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0);
        EXPECT_EQ(stream.GetCapabilities(), expected) << std::hex << access;
        EXPECT_EQ(stream.GetName(), L"C:\\f.bin");
    }
}

TEST_F(FileStreamTest, OpeningFailuresCarryTheWin32Error) {
    try {
        CFileStream stream(L"C:\\missing.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
        FAIL();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
        // rfind with start 0 can match only at index 0, which makes this a prefix test; the
        // system's own text after the colon is left open.
        EXPECT_EQ(e.GetMessage().rfind(L"Could not create a file stream on 'C:\\missing.bin': ", 0), 0u)
            << CString::ToMultiByte(e.GetMessage());
    }
    EXPECT_THROW(CFileStream(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0), CArgumentNullException);
    EXPECT_THROW(CFileStream(L"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0), CArgumentException);

    // Overlapped handles are refused, and the file opened for the check is closed again.
    EXPECT_THROW(CFileStream(L"C:\\o.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED),
                 CNotSupportedException);
    // Share mode 0 gives this open its meaning: it throws if the refused constructor above left
    // its handle open.
    CFileStream again(L"C:\\o.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0);
}

TEST_F(FileStreamTest, ReadWriteSeekAndGreedyRead) {
    auto stream = OpenNew(L"C:\\data.bin");
    stream.Write("0123456789", 10);
    EXPECT_EQ(stream.GetLength(), 10);
    EXPECT_EQ(stream.GetPosition(), 10);
    EXPECT_EQ(stream.Seek(0, SeekOrigin::Begin), 0);
    char buffer[46] = {};
    EXPECT_EQ(stream.GreedyRead(buffer, 46), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(stream.Read(buffer, 46), 0u);
    EXPECT_EQ(stream.GreedyRead(buffer, 0), 0u);

    // Past the end is allowed; the file grows only when written there.
    EXPECT_EQ(stream.Seek(90, SeekOrigin::Current), 100);
    EXPECT_EQ(stream.GetLength(), 10);
    stream.Write("x", 1);
    EXPECT_EQ(stream.GetLength(), 101);
    EXPECT_EQ(stream.Seek(-1, SeekOrigin::End), 100);
    try {
        stream.Seek(-1000, SeekOrigin::Begin);
        FAIL();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_NEGATIVE_SEEK));
    }
    EXPECT_THROW(stream.Read(nullptr, 1), CArgumentNullException);
    EXPECT_THROW(stream.Write(nullptr, 1), CArgumentNullException);
    stream.Flush();
}

// The position after SetLength is the smaller of the old position and the new length: 100 drops to
// 0 when the file is emptied, while 20 stays at 20 for lengths 50 and 80.
TEST_F(FileStreamTest, SetLengthKeepsThePositionInsideTheFile) {
    auto stream = OpenNew(L"C:\\len.bin");
    std::string data(200, 'a');
    stream.Write(data.data(), 200);
    stream.Seek(100, SeekOrigin::Begin);
    stream.SetLength(0);
    EXPECT_EQ(stream.GetLength(), 0);
    EXPECT_EQ(stream.GetPosition(), 0);

    stream.Write(data.data(), 200);
    stream.Seek(20, SeekOrigin::Begin);
    stream.SetLength(50);
    EXPECT_EQ(stream.GetLength(), 50);
    EXPECT_EQ(stream.GetPosition(), 20);
    stream.SetLength(80);
    EXPECT_EQ(stream.GetLength(), 80);
    EXPECT_EQ(stream.GetPosition(), 20);
}

TEST_F(FileStreamTest, ClosedStreamAndMovedFromStreamHoldNoHandle) {
    auto stream = OpenNew(L"C:\\c.bin");
    CFileStream moved(std::move(stream));
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_THROW(stream.GetLength(), CInvalidOperationException);
    moved.Write("ab", 2);
    moved.Close();
    moved.Close();
    char byte;
    // std::function gives the differently typed lambdas one element type. The variable byte needs
    // no value, because each call has to throw on the closed handle before it touches the buffer.
    for (auto action : std::initializer_list<std::function<void()>>{
             [&] { moved.GetCapabilities(); }, [&] { moved.Read(&byte, 1); }, [&] { moved.Write(&byte, 1); },
             [&] { moved.Flush(); }, [&] { moved.Seek(0, SeekOrigin::Begin); }, [&] { moved.GetPosition(); },
             [&] { moved.GetLength(); }, [&] { moved.SetLength(0); }, [&] { moved.Lock(0, 1); },
             [&] { moved.Unlock(0, 1); }}) {
        try {
            action();
            ADD_FAILURE() << "no exception";
        } catch (const CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), L"The handle is invalid");
        }
    }
    EXPECT_EQ(moved.GetName(), L"C:\\c.bin");
}

TEST_F(FileStreamTest, LockLengthMustBePositive) {
    auto stream = OpenNew(L"C:\\l.bin");
    for (std::int64_t length : {0, -5}) {
        try {
            stream.Lock(0, length);
            FAIL();
        } catch (const CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), L"length");
            EXPECT_EQ(e.GetActualValue(), std::to_wstring(length));
        }
        EXPECT_THROW(stream.Unlock(0, length), CArgumentOutOfRangeException);
    }
    // Length 1 passes the argument check, so this call reaches the system, which reports that the
    // range was never locked.
    try {
        stream.Unlock(0, 1);
        FAIL();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_NOT_LOCKED));
    }
}

// Waits until `path` exists; false after ten seconds.
bool WaitForFile(const std::filesystem::path& path) {
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Another process holds the first byte locked: this one cannot read it, and its own Lock
// waits until the other releases.
TEST_F(FileStreamTest, LockContentionBetweenTwoProcesses) {
    {
        // The inner scope closes this exclusive stream before the fork; otherwise neither process
        // could open the file, and the child would inherit the handle.
        auto stream = OpenNew(L"C:\\shared.txt");
        stream.Write("hello", 5);
    }
    // The file held tells the parent that the child has the lock; release tells the child to give
    // it up.
    const auto held = root.Path() / "held";
    const auto release = root.Path() / "release";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stays 1 on a timeout or an exception and becomes 0 only after the unlock, so the parent
        // reads the child's outcome from its exit code. The child leaves through _exit, which
        // skips the fixture's destructor and the rest of the test run.
        int status = 1;
        try {
            CFileStream stream(L"C:\\shared.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0);
            stream.Lock(0, 1);
            Orvena::Testing::WriteFile(held, "");
            if (WaitForFile(release)) {
                stream.Unlock(0, 1);
                status = 0;
            }
        } catch (...) {
        }
        ::_exit(status);
    }

    ASSERT_TRUE(WaitForFile(held));
    CFileStream stream(L"C:\\shared.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0);
    char buffer[5];
    try {
        stream.Read(buffer, 5);
        ADD_FAILURE() << "read of a locked byte succeeded";
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_LOCK_VIOLATION));
    }
    stream.Seek(1, SeekOrigin::Begin);
    EXPECT_EQ(stream.Read(buffer, 4), 4u) << "bytes outside the lock stay readable";

    std::atomic<bool> locked{false};
    // Lock blocks, so it needs its own thread; this one must stay free to write the release file.
    std::thread waiter([&] {
        stream.Lock(0, 1);
        locked = true;
    });
    // Gives the waiter time to reach Lock; a Lock that did not wait would have set the flag by
    // then.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(locked) << "the lock was granted while the other process held it";
    // Must come before join: the waiter returns only after the child sees this file and unlocks.
    Orvena::Testing::WriteFile(release, "");
    waiter.join();
    EXPECT_TRUE(locked);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The waiter took this lock, but it goes with the stream's handle, so this thread can release
    // it.
    stream.Unlock(0, 1);
}

}  // namespace
