// Execute::Run: the command line is split as a Windows program splits it and started without a
// shell, detached from the caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace {

namespace fs = std::filesystem;
using Orvena::Common::Execute;

TEST(ExecuteTest, RunStartsTheProgramWithItsArgumentsAndNoShell) {
    Orvena::Testing::TempDir folder;
    const fs::path blank = folder.Path() / "a b";
    const fs::path shellText = folder.Path() / "x$HOME|y";
    // touch makes one file per argument: a quoted blank stays in its argument, and text a shell
    // would act on reaches the program unchanged.
    Execute execute(L"/usr/bin/touch \"" + Platform::FromUtf8(blank.string()) + L"\"");
    ASSERT_EQ(execute.Run(Platform::FromUtf8(shellText.string())), 0);
    EXPECT_TRUE(Orvena::Testing::Eventually([&] { return fs::exists(blank) && fs::exists(shellText); }));
    EXPECT_FALSE(fs::exists(folder.Path() / "a"));
}

TEST(ExecuteTest, AProgramThatCannotStartGivesThePlatformsError) {
    Orvena::Testing::TempDir folder;
    EXPECT_EQ(Execute(L"\"" + Platform::FromUtf8((folder.Path() / "missing").string()) + L"\" /s").Run(L""),
              static_cast<int>(Platform::ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Execute(L"").Run(L""), static_cast<int>(Platform::ERROR_INVALID_PARAMETER));
}

}  // namespace
