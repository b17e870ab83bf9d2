/*
 * Exercises named mutexes through CreateMutexW, WaitForSingleObject and ReleaseMutex: what a
 * second open of a name gives, which thread owns the mutex, and how ownership passes on. Helper
 * threads make the calls that must come from elsewhere and report through an atomic, read after a
 * join or while the helper still waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Mutex.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;

TEST(MutexTest, OpenersOwnershipAndRelease) {
    ScopedPlatformRoot root;
    HANDLE first = CreateMutexW(nullptr, 1, L"Global\\Test");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // Initial ownership is asked for again, but the mutex exists already, so this adds no
    // acquisition: the two releases below use up all there are.
    HANDLE second = CreateMutexW(nullptr, 1, L"Global\\Test");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // A different spelling is a different mutex.
    HANDLE other = CreateMutexW(nullptr, 0, L"Global/Test");
    EXPECT_EQ(GetLastError(), 0u);

    // Owned by this thread through either handle, re-entrantly.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    std::atomic<DWORD> elsewhere{1};
    std::thread([&] { elsewhere = WaitForSingleObject(second, 50); }).join();
    EXPECT_EQ(elsewhere.load(), WAIT_TIMEOUT);
    // Ownership lies with the thread and not with the handle. The error is read in the thread that
    // made the failing call.
    std::thread([&] { elsewhere = ReleaseMutex(first) ? 0 : GetLastError(); }).join();
    EXPECT_EQ(elsewhere.load(), static_cast<DWORD>(ERROR_NOT_OWNER));

    // These match the creation and the wait above; a third release has nothing left to give back.
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_TRUE(ReleaseMutex(second));
    EXPECT_FALSE(ReleaseMutex(first));
    std::thread([&] {
        elsewhere = WaitForSingleObject(second, 1000);
        ReleaseMutex(second);
    }).join();
    EXPECT_EQ(elsewhere.load(), WAIT_OBJECT_0);

    EXPECT_EQ(CreateMutexW(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    for (HANDLE handle : {first, second, other})
        EXPECT_TRUE(CloseHandle(handle));
}

TEST(MutexTest, AWaitingThreadTakesOverWhenTheOwnerThreadReleases) {
    ScopedPlatformRoot root;
    HANDLE mutex = CreateMutexW(nullptr, 1, L"Local\\Handover");
    std::atomic<DWORD> result{1};
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    });
    // Gives the waiter time to block; a result still at 1 shows that its wait has not returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 1u);
    EXPECT_TRUE(ReleaseMutex(mutex));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    CloseHandle(mutex);
}

}  // namespace
