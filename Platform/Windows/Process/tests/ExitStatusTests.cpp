#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;

constexpr const char* kCodeVariable = "ORV_TEST_EXIT_CODE";
constexpr const char* kGoVariable = "ORV_TEST_EXIT_AFTER";  // a file the child waits for first
constexpr const char* kChildFilter = "--gtest_filter=ExitChild.DISABLED_ExitsWithTheGivenCode";

TEST(ExitStatusTest, FailuresNeverReadAsSuccess) {
    struct Case {
        std::int64_t code;
        int status;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{-1, 255}, Case{255, 255}, Case{1063, 1063 & 0xFF},
                          Case{1603, 1603 & 0xFF}, Case{3010, 3010 & 0xFF}, Case{1280, 1}, Case{256, 1},
                          Case{static_cast<std::int64_t>(0x80070005), 5}, Case{0x80000000LL, 1}}) {
        EXPECT_EQ(Platform::ToExitStatus(c.code), c.status) << c.code;
    }
}

// The child side: exits the way a program of ours does, with the code it is given.
TEST(ExitChild, DISABLED_ExitsWithTheGivenCode) {
    if (const char* go = std::getenv(kGoVariable)) {
        while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::_Exit(PrepareExit(std::stoll(std::getenv(kCodeVariable))));
}

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

Child Start(const std::wstring& commandLine) {
    std::wstring line = commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &startup, &info))
        << ToUtf8(commandLine) << " error " << GetLastError();
    CloseHandle(info.hThread);
    return {info.hProcess, info.dwProcessId};
}

Child StartOurs(std::int64_t code, const std::filesystem::path& go = {}) {
    setenv(kCodeVariable, std::to_string(code).c_str(), 1);
    if (go.empty()) {
        unsetenv(kGoVariable);
    } else {
        setenv(kGoVariable, go.c_str(), 1);
    }
    return Start(L"\"" + FromUtf8(Self()) + L"\" " + FromUtf8(kChildFilter) + L" --gtest_also_run_disabled_tests");
}

DWORD Finish(const Child& child) {
    EXPECT_EQ(WaitForSingleObject(child.process, 60000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(child.process, &code));
    CloseHandle(child.process);
    return code;
}

bool NoRecords() {
    std::error_code ec;
    return !std::filesystem::exists(ExitRecordsFolder(), ec) || std::filesystem::is_empty(ExitRecordsFolder(), ec);
}

// Programs of ours started through the process layer report their full code; the same
// programs started from a shell give the 8-bit status, never 0 for a failure.
TEST(ExitStatusTest, ChildrenReportTheirFullCode) {
    ScopedPlatformRoot root;
    struct Case {
        std::int64_t code;
        DWORD full;
        int shellStatus;
    };
    const Case cases[] = {{0, 0, 0},          {1, 1, 1},          {255, 255, 255},   {256, 256, 1},
                          {1063, 1063, 39},   {1603, 1603, 67},   {3010, 3010, 194}, {14109, 14109, 29},
                          {-1, 0xFFFFFFFF, 255}};
    for (const Case& c : cases) {
        EXPECT_EQ(Finish(StartOurs(c.code)), c.full) << c.code;
        EXPECT_TRUE(NoRecords()) << "the parent removes the record it read, code " << c.code;

        setenv(kCodeVariable, std::to_string(c.code).c_str(), 1);
        const auto shell = Orvena::Testing::RunProcess(
            "/bin/sh", {"-c", "\"$0\" " + std::string(kChildFilter) + " --gtest_also_run_disabled_tests", Self()});
        EXPECT_EQ(shell.exitStatus, c.shellStatus) << c.code;
        // Nobody read that record; the next boot of the machine removes it.
        RemoveExitRecords();
    }
}

TEST(ExitStatusTest, ProgramsNotOfOursAndSignals) {
    ScopedPlatformRoot root;
    EXPECT_EQ(Finish(Start(L"/bin/sh -c \"exit 7\"")), 7u);

    Orvena::Testing::TempDir dir;
    const Child waiting = StartOurs(1603, dir.Path() / "never");
    ASSERT_EQ(kill(static_cast<pid_t>(waiting.pid), SIGKILL), 0);
    EXPECT_EQ(Finish(waiting), 128u + SIGKILL);
}

// A program file written through the file layer has no execute bit; Windows would start it
// all the same, and so does this machine, for the file's owner.
TEST(ExitStatusTest, AProgramFileWithoutExecuteBitStarts) {
    ScopedPlatformRoot root;
    const std::filesystem::path program = root.Path() / "unpacked.exe";
    std::filesystem::copy_file("/bin/sh", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_read);
    EXPECT_EQ(Finish(Start(L"\"" + FromUtf8(program.string()) + L"\" -c \"exit 9\"")), 9u);
    const auto granted = std::filesystem::status(program).permissions();
    EXPECT_NE(granted & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    EXPECT_NE(granted & std::filesystem::perms::group_exec, std::filesystem::perms::none);
    EXPECT_EQ(granted & std::filesystem::perms::others_exec, std::filesystem::perms::none);
}

// A record left by an earlier process that had the child's id is not the child's, even when
// its code would agree with the child's status; it goes when the id's new owner ends.
TEST(ExitStatusTest, AStaleRecordUnderAReusedIdIsIgnoredAndRemoved) {
    ScopedPlatformRoot root;
    Orvena::Testing::TempDir dir;
    const Child child = StartOurs(1603 & 0xFF, dir.Path() / "go");
    const auto startTime = ProcessStartTime(static_cast<int>(child.pid));
    ASSERT_TRUE(startTime);
    const auto stale = ExitRecordsFolder() / (std::to_string(child.pid) + "." + std::to_string(*startTime - 1));
    Orvena::Testing::WriteFile(stale, "1603\n");
    Orvena::Testing::WriteFile(dir.Path() / "go", "");
    EXPECT_EQ(Finish(child), 67u);
    EXPECT_FALSE(std::filesystem::exists(stale));
}

// A record of the child's own that does not agree with how it ended is not that exit's.
TEST(ExitStatusTest, ARecordThatDisagreesWithTheStatusIsIgnored) {
    ScopedPlatformRoot root;
    Orvena::Testing::TempDir dir;
    const Child child = StartOurs(5, dir.Path() / "go");
    const auto startTime = ProcessStartTime(static_cast<int>(child.pid));
    ASSERT_TRUE(startTime);
    Orvena::Testing::WriteFile(ExitRecordsFolder() / (std::to_string(child.pid) + "." + std::to_string(*startTime)),
                               "1603\n");
    Orvena::Testing::WriteFile(dir.Path() / "go", "");
    EXPECT_EQ(Finish(child), 5u);
    EXPECT_TRUE(NoRecords());
}

}  // namespace
