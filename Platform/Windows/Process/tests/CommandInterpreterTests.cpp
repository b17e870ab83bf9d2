// The command interpreter stand-in as a program started through CreateProcessW: it reads its
// command line unsplit, takes the text after /C with the outer-quote rule, expands %NAME% from
// its environment and exits with the command's status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Platform {
namespace {

class CommandInterpreterTest : public ::testing::Test {
protected:
    CommandInterpreterTest() {
        Orvena::Testing::InstallCommandInterpreter();
        std::filesystem::create_directories(MapPath(L"C:\\Work"));
    }

    // Runs the interpreter with `arguments` after its name; returns its exit code.
    DWORD Run(const std::wstring& arguments, const std::wstring& environment = L"") {
        // The command line is copied into a local string because CreateProcessW takes a writable
        // buffer. Its first word only fills the program name's place, since the path is passed
        // separately.
        std::wstring commandLine = L"cmd.exe " + arguments;
        std::wstring block = environment;
        // An environment block ends with two nulls: this one closes the last entry, and the
        // string's own terminator closes the block.
        block += L'\0';
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION information{};
        // An empty `environment` passes null, so the child inherits the test's variables;
        // otherwise it gets only those in the block.
        EXPECT_TRUE(CreateProcessW(L"C:\\Windows\\System32\\cmd.exe", commandLine.data(), nullptr, nullptr, 0,
                                   CREATE_NO_WINDOW | (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
                                   environment.empty() ? nullptr : block.data(), L"C:\\Work", &startup, &information));
        // The exit code is final only once the process has ended, so the wait comes first.
        EXPECT_EQ(WaitForSingleObject(information.hProcess, 60'000), WAIT_OBJECT_0);
        DWORD exitCode = 0;
        EXPECT_TRUE(GetExitCodeProcess(information.hProcess, &exitCode));
        CloseHandle(information.hProcess);
        CloseHandle(information.hThread);
        return exitCode;
    }
    std::string Output(const wchar_t* name) { return Orvena::Testing::ReadFile(MapPath(std::wstring(L"C:\\Work\\") + name)); }

    // Members are built before the constructor body runs, so the install and the folder creation
    // already act under this root.
    Orvena::Testing::ScopedPlatformRoot root;
};

TEST_F(CommandInterpreterTest, ExitStatusOfTheCommand) {
    EXPECT_EQ(Run(L"/U /Q /D /V:ON /C \"exit 42\""), 42u);
    EXPECT_EQ(Run(L"/c exit 3"), 3u);
    EXPECT_EQ(Run(L"/Q"), 1u);  // no command
}

TEST_F(CommandInterpreterTest, OuterQuotesGoAndInnerOnesStay) {
    // The three spaces outside the inner quotes separate words and shrink to one; the two inside
    // survive.
    ASSERT_EQ(Run(L"/C \"echo \"a  b\"   c> out.txt\""), 0u);
    EXPECT_EQ(Output(L"out.txt"), "a  b c\n");
}

TEST_F(CommandInterpreterTest, VariablesExpandIgnoringCaseAndUnknownOnesStay) {
    const std::wstring environment = std::wstring(L"PATH=/usr/bin:/bin") + L'\0' + L"Fixes=C:\\S\\" + L'\0' + L"Empty=";
    // An unknown name's closing percent sign may open the next name: `%s|' '%` stays, yet
    // `%FIXES%` after it expands. In `50%%empty%%` the first sign stays, `%empty%` becomes nothing
    // and the last sign stays, giving `50%%`. printf repeats its format for each argument, hence
    // the three bars.
    ASSERT_EQ(Run(L"/C \"printf '%s|' '%FIXES%' %nope% 50%%empty%%> out.txt\"", environment), 0u);
    EXPECT_EQ(Output(L"out.txt"), "C:\\S\\|%nope%|50%%|");
}

TEST_F(CommandInterpreterTest, TheHandedCommandLineIsNotInheritedByTheCommand) {
    ASSERT_EQ(Run(L"/C \"env > env.txt\""), 0u);
    EXPECT_EQ(Output(L"env.txt").find(kCommandLineVariable), std::string::npos);
}

TEST(CommandLineTest, ProcessNotStartedThroughTheLayerJoinsItsArguments) {
    // Only the program's name is looked for, as its folder and arguments depend on how the tests
    // are run.
    const std::wstring commandLine = GetCommandLineW();
    EXPECT_NE(commandLine.find(L"PlatformWindowsProcessTests"), std::wstring::npos);
}

}  // namespace
}  // namespace Platform
