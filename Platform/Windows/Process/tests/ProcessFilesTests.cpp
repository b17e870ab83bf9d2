// Reads of other processes' /proc files, and the process layer's readers over them, when the
// other process ends at any step of the read: nothing throws, the process reads as gone. The
// steps are forced by a preloaded library (ORV_PROC_READ_FAULTS) in a child of the test, which
// reads this test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Mutex.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/ProcessFiles.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/Process/Toolhelp.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;

constexpr const char* kTargetVariable = "ORV_TEST_READ_TARGET";
constexpr const wchar_t* kMutexName = L"Global\\ReadsOfGoneOwners";

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(ProcessFilesTest, StatLinesAreTakenApartOnlyWhenWhole) {
    const auto whole = ParseProcessStat("77 (a) b (c)) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->name, "a) b (c)");
    EXPECT_EQ(whole->state, 'S');
    EXPECT_EQ(whole->parent, 4);
    EXPECT_EQ(whole->threads, 20u);
    EXPECT_EQ(whole->startTime, 22u);
    // What a read cut short by the process's end, or an empty one, leaves.
    for (const char* cut : {"", "77 (a", "77 (a) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21",
                            "77 (a) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22",
                            "77 (a) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n",
                            "77 (a) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 2x\n"}) {
        EXPECT_FALSE(ParseProcessStat(cut)) << cut;
    }
}

TEST(ProcessFilesTest, ThisProcessReadsWholeAndAReapedOneAsGone) {
    const auto own = ReadProcessStat(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->parent, ::getppid());
    EXPECT_GE(own->threads, 1u);
    const auto arguments = ReadProcessStrings(::getpid(), "cmdline");
    ASSERT_TRUE(arguments);
    ASSERT_FALSE(arguments->empty());
    EXPECT_EQ(std::filesystem::path((*arguments)[0]).filename(), std::filesystem::path(Self()).filename());

    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(ReadProcessStat(child));
    EXPECT_FALSE(ReadProcessStrings(child, "environ"));
    EXPECT_FALSE(ProcessStartTime(child));
}

// A child known only by the window of its spawn takes the record that started in it, and no
// record of an earlier process with its id.
TEST(ProcessFilesTest, AnExitRecordIsTakenByTheSpawnWindowWhenTheStartTimeWasNotRead) {
    ScopedPlatformRoot root;
    const auto folder = ExitRecordsFolder();
    std::filesystem::create_directories(folder);
    const int pid = 4242;
    const int status = 3010 & 0xFF;  // as waitpid reports `exit(194)`
    const int waitStatus = status << 8;
    Orvena::Testing::WriteFile(folder / "4242.999", "3010\n");
    EXPECT_FALSE(TakeExitRecord(folder, pid, StartTimeWindow{1000, 1010}, waitStatus));
    EXPECT_FALSE(std::filesystem::exists(folder / "4242.999"));
    Orvena::Testing::WriteFile(folder / "4242.1004", "3010\n");
    EXPECT_EQ(TakeExitRecord(folder, pid, StartTimeWindow{1000, 1010}, waitStatus), 3010u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The child side, run under the preloaded library: reads the test process, which looks gone
// at the chosen step.
TEST(ReadsOfAGoneProcess, DISABLED_NeverThrowAndReadAsGone) {
    const pid_t target = static_cast<pid_t>(std::stol(std::getenv(kTargetVariable)));
    // The library is in place: the target's stat fails, this process's own does not.
    EXPECT_FALSE(ReadProcessStat(target));
    EXPECT_TRUE(ReadProcessStat(::getpid()));
    // A list of strings cut short still reads as a list (an ended process's environment may
    // be empty); one whose open or read failed is gone.
    const std::string step = std::getenv("ORV_PROC_READ_FAULT");
    const auto environment = ReadProcessStrings(target, "environ");
    if (step == "open" || step == "read" || step == "cut") {
        EXPECT_FALSE(environment);
    }

    // The process snapshot leaves it out and keeps this process.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    bool sawTarget = false;
    bool sawSelf = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        sawTarget = sawTarget || entry.th32ProcessID == static_cast<DWORD>(target);
        sawSelf = sawSelf || entry.th32ProcessID == static_cast<DWORD>(::getpid());
    }
    CloseHandle(snapshot);
    EXPECT_FALSE(sawTarget);
    EXPECT_TRUE(sawSelf);

    // Its start time is unknown: it has gone.
    EXPECT_FALSE(ProcessStartTime(target));

    // The owner record of the mutex names it: the mutex was abandoned.
    HANDLE mutex = CreateMutexW(nullptr, 0, kMutexName);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);

    // This process cannot read its child's start time, the child reads its own: the child's
    // full code still comes back.
    setenv("ORV_TEST_EXIT_CODE", "3010", 1);
    unsetenv("ORV_TEST_EXIT_AFTER");
    std::wstring line = L"\"" + FromUtf8(Self()) +
                        L"\" --gtest_filter=ExitChild.DISABLED_ExitsWithTheGivenCode --gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &startup, &info));
    EXPECT_FALSE(ProcessStartTime(static_cast<int>(info.dwProcessId)));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 3010u);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
}

class ReadStepTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadStepTest, AProcessThatEndsAtThisStepOfTheReadIsGone) {
    ScopedPlatformRoot root;
    // This process takes the mutex and leaves its record as an owner that ended would; it
    // keeps the name open so that the record stays.
    HANDLE mutex = CreateMutexW(nullptr, 0, kMutexName);
    ASSERT_NE(mutex, nullptr);
    const auto stat = ReadProcessStat(::getpid());
    ASSERT_TRUE(stat);
    Orvena::Testing::WriteFile(Root() / "machine" / "mutexes" / "Global%5CReadsOfGoneOwners.owner",
                               std::to_string(::getpid()) + " " + std::to_string(stat->startTime) + "\n");

    std::string sanitizerOptions = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // The library comes before the sanitizer's runtime in the child's list of libraries.
    sanitizerOptions += (sanitizerOptions.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    const auto result = Orvena::Testing::RunProcess(
        Self(), {"--gtest_filter=ReadsOfAGoneProcess.DISABLED_NeverThrowAndReadAsGone", "--gtest_also_run_disabled_tests"},
        {{"LD_PRELOAD", ORV_PROC_READ_FAULTS},
         {"ORV_PROC_READ_FAULT", GetParam()},
         {"ASAN_OPTIONS", sanitizerOptions},
         {kTargetVariable, std::to_string(::getpid())}},
        120);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 1 test"));
    CloseHandle(mutex);
}

INSTANTIATE_TEST_SUITE_P(Steps, ReadStepTest, ::testing::Values("open", "read", "cut", "short", "empty"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
