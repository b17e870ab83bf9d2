/*
 * Runs the real launcher as a separate process and checks both the code it prints and the status
 * it exits with. The program it launches is mostly this test binary itself, started again with a
 * filter that selects the disabled child test, which ends with the code found in an environment
 * variable. Each test has its own platform root.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/ExitStatus.h"

namespace {

using Orvena::Testing::RunProcess;
using Orvena::Testing::ScopedPlatformRoot;

constexpr const char* kCodeVariable = "ORV_TEST_EXIT_CODE";

// The child side: a program of ours ending with the code it is given.
TEST(LauncherChild, DISABLED_ExitsWithTheGivenCode) {
    // _Exit ends the process here, so the test framework cannot replace the status with its own
    // result.
    std::_Exit(Platform::PrepareExit(std::stoll(std::getenv(kCodeVariable))));
}

// The link is resolved here because the launcher would find itself behind "/proc/self/exe".
std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> ChildArguments() {
    return {Self(), "--gtest_filter=LauncherChild.DISABLED_ExitsWithTheGivenCode", "--gtest_also_run_disabled_tests"};
}

TEST(LauncherTest, PrintsTheFullCodeAndExitsWithItsStatus) {
    ScopedPlatformRoot root;
    struct Case {
        std::int64_t code;
        const char* printed;
        int status;
    };
    // The status is the code's low byte: 1603 is 0x643, and 0x43 is 67. For 256 that byte is 0, so
    // 1 is expected to keep a failure from looking like success; only code 0 gives 0.
    for (const Case& c : {Case{1603, "Exit code: 1603 (0x00000643)", 67}, Case{-1, "Exit code: 4294967295 (0xFFFFFFFF)", 255},
                          Case{256, "Exit code: 256 (0x00000100)", 1}, Case{0, "Exit code: 0 (0x00000000)", 0}}) {
        const auto result = RunProcess(ORV_LAUNCHER, ChildArguments(), {{kCodeVariable, std::to_string(c.code)}});
        EXPECT_NE(result.output.find(c.printed), std::string::npos) << result.output;
        EXPECT_EQ(result.exitStatus, c.status) << c.code;
        Platform::RemoveExitRecords();  // the launcher's own record: nobody here reads it
    }
}

TEST(LauncherTest, ALauncherStartedByALauncherPassesTheFullCodeOn) {
    ScopedPlatformRoot root;
    std::vector<std::string> arguments = {ORV_LAUNCHER};
    for (const auto& argument : ChildArguments()) arguments.push_back(argument);
    const auto result = RunProcess(ORV_LAUNCHER, arguments, {{kCodeVariable, "3010"}});
    // Both print the child's code: the inner one from the child's record, the outer one from the inner's.
    const std::string line = "Exit code: 3010 (0x00000BC2)";
    const auto first = result.output.find(line);
    ASSERT_NE(first, std::string::npos) << result.output;
    // Searching from one past the first hit demands a second printed line.
    EXPECT_NE(result.output.find(line, first + 1), std::string::npos) << result.output;
    EXPECT_EQ(result.exitStatus, 3010 & 0xFF);
}

TEST(LauncherTest, ProgramsOfOthersAndMissingPrograms) {
    ScopedPlatformRoot root;
    auto result = RunProcess(ORV_LAUNCHER, {"/bin/sh", "-c", "exit 7"});
    EXPECT_NE(result.output.find("Exit code: 7 (0x00000007)"), std::string::npos) << result.output;
    EXPECT_EQ(result.exitStatus, 7);

    // Error 2 is Windows' "file not found"; 127 is the launcher's own status for a program that
    // did not start.
    result = RunProcess(ORV_LAUNCHER, {"C:\\nowhere\\missing.exe"});
    EXPECT_NE(result.output.find("Cannot start C:\\nowhere\\missing.exe: error 2"), std::string::npos) << result.output;
    EXPECT_EQ(result.exitStatus, 127);
}

}  // namespace
