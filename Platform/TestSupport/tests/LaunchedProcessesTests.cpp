/*
 * Checks when a forked child counts as launched, and that it can be ended before its exec. The
 * fixture's child blocks on a pipe, so each test decides whether it goes on to become sleep or is
 * killed while still a copy of the test. SetUp records it in session 1 under a fresh platform
 * root, and TearDown kills and reaps it unless the test has already done so.
 */
#include "Platform/TestSupport/LaunchedProcesses.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Sessions/SessionTable.h"

namespace Orvena::Testing {
namespace {

// A child recorded in a session the way the launcher records one: after its fork, while it
// waits at a gate, before its exec of /bin/sleep.
class LaunchedProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(_gate, O_CLOEXEC), 0);
        _child = ::fork();
        ASSERT_GE(_child, 0);
        if (_child == 0) {
            ::close(_gate[1]);
            char go = 0;
            // A gate closed without a byte reads as 0, so the child leaves by itself if the test
            // process goes away.
            if (::read(_gate[0], &go, 1) != 1) ::_exit(0);
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(_gate[0]);
        Platform::Sessions::RecordProcessSession(_child, 1);
    }
    void TearDown() override {
        if (_gate[1] >= 0) ::close(_gate[1]);
        if (_child > 0) {
            ::kill(_child, SIGKILL);
            ::waitpid(_child, nullptr, 0);
        }
    }

    void OpenTheGate() {
        ASSERT_EQ(::write(_gate[1], "g", 1), 1);
        ::close(_gate[1]);
        // Keeps TearDown from closing the descriptor a second time, when its number may belong to
        // something else.
        _gate[1] = -1;
    }
    bool Listed(const std::vector<pid_t>& processes) const {
        return std::find(processes.begin(), processes.end(), _child) != processes.end();
    }
    bool Ran() const {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(_child) + "/exe", error).filename() == "sleep";
    }

    ScopedPlatformRoot root;
    int _gate[2] = {-1, -1};
    pid_t _child = -1;
};

TEST_F(LaunchedProcessesTest, AChildIsListedOnceItRunsItsOwnProgram) {
    ASSERT_TRUE(Platform::Sessions::LaunchedHere(_child));
    // Before its exec the child is a copy of this test, whatever program name is asked for.
    EXPECT_FALSE(Listed(LaunchedProcesses()));
    EXPECT_FALSE(Listed(LaunchedProcesses(std::filesystem::path(::program_invocation_name).filename().string())));
    EXPECT_TRUE(Listed(LaunchedProcesses({}, true)));

    OpenTheGate();
    // Writing the byte only lets the child go on; its exec comes some time later, so the test
    // polls for it.
    ASSERT_TRUE(Eventually([&] { return Ran(); }));
    EXPECT_TRUE(Listed(LaunchedProcesses()));
    EXPECT_TRUE(Listed(LaunchedProcesses("sleep")));
}

TEST_F(LaunchedProcessesTest, AChildStillBeforeItsExecIsEnded) {
    KillLaunchedProcesses();
    int status = 0;
    ASSERT_EQ(::waitpid(_child, &status, 0), _child);
    // The child is reaped, so TearDown must not signal a process id that may be in use again.
    _child = -1;
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace Orvena::Testing
