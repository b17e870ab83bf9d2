/*
 * Checks which processes CloseOtherAgentProcess ends, using real child processes of this same test
 * program. Agent starts the program again with a filter that selects one of two disabled tests:
 * one sleeps and plays the victim, the other makes the call. Which machine a child belongs to
 * comes from PLATFORM_ROOT in its environment, and its role from its command line. The one enabled
 * test starts the sleepers first, then runs the closers one after the other and reads from the
 * wait statuses who was ended.
 */
#include "Platform/AgentCommon/Threading.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The filter must match the full name of the disabled test below; if that is renamed alone, the
// child selects no test and exits at once.
constexpr const char* kSleeper = "--gtest_filter=CloseOtherAgentProcessTest.DISABLED_SleepsUntilEnded";
constexpr const char* kCloser = "--gtest_filter=CloseOtherAgentProcessTest.DISABLED_ClosesOtherAgents";

// Another process of this program, on `root` (or without the variable), with `arguments`.
class Agent {
public:
    Agent(std::vector<std::string> arguments, const std::optional<std::filesystem::path>& root) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> texts{self, "--gtest_also_run_disabled_tests"};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            // 14 is the length of "PLATFORM_ROOT=". The inherited entry is dropped even when no
            // root is given, so that such a child really runs without the variable.
            if (std::strncmp(*entry, "PLATFORM_ROOT=", 14) != 0) environment.emplace_back(*entry);
        }
        if (root) environment.push_back("PLATFORM_ROOT=" + root->string());
        // The pointers lead into the strings of texts and environment, so neither vector may
        // change from here until posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);
        if (posix_spawn(&_pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) _pid = -1;
        // The new image runs once the command line is the one given.
        const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(30s);
        // Until the child has changed to the new image its command line is not yet the given one,
        // and a closer that looks at processes by their arguments could miss it.
        while (std::chrono::steady_clock::now() < deadline && CommandLine().find("gtest_also_run") == std::string::npos) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ~Agent() {
        // Once a status is stored the child has been reaped and its number may belong to another
        // process, so it must not be signalled.
        if (_pid > 0 && !_status) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The wait status once the process has ended within `limit` (scaled); nothing while it runs.
    std::optional<int> Ended(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(limit);
        while (!_status) {
            int status = 0;
            // A successful waitpid reaps the child and cannot be repeated, so the status is kept
            // and later calls return it without waiting. The deadline is checked after the poll,
            // so even a limit of zero looks once.
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _status = status;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        return _status;
    }

private:
    std::string CommandLine() const {
        // The arguments in this file are separated by NUL bytes; it is read whole into a
        // std::string, whose find goes on past them.
        std::ifstream in("/proc/" + std::to_string(_pid) + "/cmdline", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    pid_t _pid = -1;
    std::optional<int> _status;
};

bool EndedByTerm(Agent& agent) {
    const auto status = agent.Ended(20s);
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM;
}

// The sleep is finite, so a child that nobody ends still goes away by itself.
TEST(CloseOtherAgentProcessTest, DISABLED_SleepsUntilEnded) { std::this_thread::sleep_for(120s); }

TEST(CloseOtherAgentProcessTest, DISABLED_ClosesOtherAgents) { Orvena::Common::CloseOtherAgentProcess(); }

TEST(CloseOtherAgentProcessTest, EndsOnlyAgentsOfTheSameRootThatTheCallerMayEnd) {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::ScopedPlatformRoot otherRoot;
    // The agents are declared after the roots and so are destroyed first: no child is left running
    // when its root goes.
    Agent service({kSleeper}, root.Path());
    Agent user({kSleeper, "user-mode"}, root.Path());
    Agent otherMachine({kSleeper}, otherRoot.Path());
    // Started without the variable: the default machine, not the caller's.
    Agent defaultMachine({kSleeper}, std::nullopt);

    // A user-session process ends the other user-session processes of its machine only.
    Agent userCloser({kCloser, "user-mode"}, root.Path());
    // The closer must have finished before the sleepers are judged; otherwise a service still
    // running would prove nothing.
    ASSERT_TRUE(userCloser.Ended(60s).has_value());
    EXPECT_TRUE(EndedByTerm(user));
    EXPECT_FALSE(service.Ended(300ms).has_value()) << "a user-session process ended the service";

    // The service ends every other agent of its machine.
    Agent serviceCloser({kCloser}, root.Path());
    ASSERT_TRUE(serviceCloser.Ended(60s).has_value());
    EXPECT_TRUE(EndedByTerm(service));
    EXPECT_FALSE(otherMachine.Ended(300ms).has_value());
    EXPECT_FALSE(defaultMachine.Ended(300ms).has_value());
}

}  // namespace
