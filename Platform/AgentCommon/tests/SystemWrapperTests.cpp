#include <cstdlib>

#include <gtest/gtest.h>

#include "Platform/AgentCommon/SystemWrapper.h"

namespace Orvena::Common::Testing {
namespace {

TEST(SystemWrapperTest, EnvironmentAndCommandsWithoutAShell) {
    SystemWrapper system;
    ::unsetenv("ORV_WRAPPER_TEST_UNSET");
    EXPECT_EQ(system.GetEnvironmentVar("ORV_WRAPPER_TEST_UNSET"), "");
    ::setenv("ORV_WRAPPER_TEST_SET", "value", 1);
    EXPECT_EQ(system.GetEnvironmentVar("ORV_WRAPPER_TEST_SET"), "value");
    // Arguments split as a Windows command line: double quotes group, single quotes and shell
    // characters are plain text.
    EXPECT_EQ(system.RunCommand("printf \"%s|\" \"a b\" ';' '$HOME'"), "a b|';'|'$HOME'|");
    EXPECT_EQ(CreateCommandLineWrapper()->RunCommand("no-such-program-here"), "");
    SystemWrapper moved(std::move(system));
    EXPECT_EQ(moved.RunCommand("echo moved"), "moved\n");
}

}  // namespace
}  // namespace Orvena::Common::Testing
