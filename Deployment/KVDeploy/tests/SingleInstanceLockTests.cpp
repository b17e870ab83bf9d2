/*
 * Tests two things a deployment finds out about other processes: whether another deployment holds
 * the machine-wide lock, and whether it was started by Windows Update. The lock tests start a
 * helper process that takes the lock, wait for its ready file and then release it, kill it or let
 * the limit run out while this process tries to take the lock. The update tests pass made-up
 * process tables to the detection, and the last one builds a real chain of processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Deployment/KVDeploy/SingleInstanceLock.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that
// children get the same environment as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using KVDeploy::CSingleInstanceLock;
using KVDeployment::Testing::DeployTraceCapture;
using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::TempDir;

// The first argument must be the full path of the program, since posix_spawn does not search PATH.
pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// Gives back the raw wait status: 0 means a normal exit with code 0, while a process ended by a
// signal gives another value. It blocks until the child ends, so the holder has to be released or
// killed first.
int Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// ASSERT_TRUE leaves this function only, which must therefore return void; the caller goes on
// after a failure.
void WaitFor(const fs::path& file) {
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return fs::exists(file); }, std::chrono::seconds(30),
                                            std::chrono::milliseconds(10)));
}

class SingleInstanceLockTest : public ::testing::Test {
protected:
    // Another orchestrator process that holds the lock until Release().
    pid_t Holder() {
        const pid_t pid = Spawn({KVDEPLOY_LOCK_HOST, "hold", (temp.Path() / "ready").string(),
                                 (temp.Path() / "release").string()});
        // The ready file shows that the lock is taken. Without this wait the test could get the
        // lock first and never have to wait.
        WaitFor(temp.Path() / "ready");
        return pid;
    }
    void Release() { Orvena::Testing::WriteFile(temp.Path() / "release", ""); }

    ScopedPlatformRoot root;
    TempDir temp;
};

TEST_F(SingleInstanceLockTest, TheSecondProcessWaitsUntilTheFirstLetsGo) {
    const pid_t holder = Holder();
    DeployTraceCapture trace;
    // The delay lets the main thread reach the lock while it is still held, so that it really has
    // to wait.
    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Release();
    });
    {
        // The limit is far longer than the delay, so the wait ends by the release and not by a
        // timeout.
        CSingleInstanceLock lock(KVCore::CTimeSpan::FromMinutes(60));
        EXPECT_TRUE(lock.HadToWait());
        // A nested take on the holding thread does not wait for itself.
        CSingleInstanceLock nested(KVCore::CTimeSpan::FromSeconds(2));
        EXPECT_TRUE(nested.HadToWait());
    }
    releaser.join();
    EXPECT_EQ(Reap(holder), 0);
    // Two messages for each take: the nested one also traces a wait, in line with its HadToWait()
    // being true, though the same thread already holds the lock.
    EXPECT_EQ(trace.Messages(), (std::vector<std::wstring>{L"Waiting for another deployment to finish.",
                                                           L"Exclusively continuing deployment.",
                                                           L"Waiting for another deployment to finish.",
                                                           L"Exclusively continuing deployment."}));
    // Released for good: the next take does not wait.
    CSingleInstanceLock again(KVCore::CTimeSpan::FromSeconds(2));
    EXPECT_FALSE(again.HadToWait());
}

TEST_F(SingleInstanceLockTest, AKilledHolderLeavesTheLockAbandonedAndTheWaiterContinues) {
    const pid_t holder = Holder();
    DeployTraceCapture trace;
    std::thread killer([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // SIGKILL cannot be caught, so the holder has no chance to let go of the lock in an
        // orderly way.
        kill(holder, SIGKILL);
    });
    {
        CSingleInstanceLock lock(KVCore::CTimeSpan::FromMinutes(60));
        EXPECT_TRUE(lock.HadToWait());
    }
    killer.join();
    // The status is not compared with 0, because a killed process does not end with a normal exit.
    Reap(holder);
    // The extra message in the middle is the one difference from an orderly release. The waiter
    // owns the lock afterwards and goes on.
    EXPECT_EQ(trace.Messages(), (std::vector<std::wstring>{L"Waiting for another deployment to finish.",
                                                           L"Other deployment appeared to abnormally terminate.",
                                                           L"Exclusively continuing deployment."}));
}

TEST_F(SingleInstanceLockTest, ALiveHolderPastTheLimitIsATimeout) {
    const pid_t holder = Holder();
    DeployTraceCapture trace;
    // The constructor throws, so no lock object comes into being and there is nothing to give
    // back.
    EXPECT_THROW(CSingleInstanceLock(KVCore::CTimeSpan::FromSeconds(2)), KVCore::CTimeoutException);
    EXPECT_EQ(trace.Messages().back(), L"Timed out waiting for the other deployment to finish. Failed.");
    // Comes after the check, so that the holder is alive for the whole two seconds.
    Release();
    EXPECT_EQ(Reap(holder), 0);
}

TEST_F(SingleInstanceLockTest, TwoPlatformRootsNeverWaitForEachOther) {
    const pid_t holder = Holder();
    {
        // Takes the place of the fixture's root inside this block. The lock belongs to a root, so
        // the holder in the first one does not matter here.
        ScopedPlatformRoot other;
        CSingleInstanceLock lock(KVCore::CTimeSpan::FromSeconds(2));
        EXPECT_FALSE(lock.HadToWait());
    }
    Release();
    EXPECT_EQ(Reap(holder), 0);
    // The folder that holds the mutexes is open to its owner alone, which is mode 0700.
    const auto mode = fs::status(root.Path() / "machine" / "mutexes").permissions();
    EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_all);
}

TEST(UpdateFlowTest, OnlyWindowsUpdateThenKVDeployAboveThisProcess) {
    struct Case {
        // Maps a process id to that of its parent; a missing entry means that the parent is not
        // known.
        std::map<Platform::DWORD, Platform::DWORD> parents;
        bool expected;
        // The ids whose parent was asked for, in order. It shows that the search stops as soon as
        // the answer is settled.
        std::vector<Platform::DWORD> asked;
    };
    // The odd capitals check that names are compared without regard to case.
    const std::map<Platform::DWORD, std::wstring> names{{10, L"WUAUCLT.EXE"}, {20, L"kvdeploy.EXE"}, {21, L"other.exe"},
                                                        {11, L"svchost.exe"}};
    // The answer is true only when the parent 20 is KVDeploy and the grandparent 10 is the update
    // client. With 21 as parent the search ends there, although 10 stands above it.
    const Case cases[] = {
        {{}, false, {100}},
        {{{100, 21}, {21, 10}}, false, {100}},  // the grandparent is never asked
        {{{100, 20}}, false, {100, 20}},
        {{{100, 20}, {20, 11}}, false, {100, 20}},
        {{{100, 20}, {20, 10}}, true, {100, 20}},
    };
    for (const Case& c : cases) {
        std::vector<Platform::DWORD> asked;
        const bool result = KVDeploy::IsRunningInWindowsUpdateFlow(
            100,
            [&](Platform::DWORD id) -> std::optional<Platform::DWORD> {
                asked.push_back(id);
                const auto found = c.parents.find(id);
                return found == c.parents.end() ? std::nullopt : std::optional<Platform::DWORD>(found->second);
            },
            [&](Platform::DWORD id) { return names.at(id); });
        // names.at() throws for an id outside the table, so reading the name of an unexpected
        // process also fails the test.
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(asked, c.asked);
    }
}

// A parent or grandparent that has ended by the time its program is read (its name then empty)
// is said to have ended, by its number, and the standard flow continues.
TEST(UpdateFlowTest, AnAncestorThatHasEndedIsSaidToHaveEnded) {
    const std::map<Platform::DWORD, Platform::DWORD> parents{{100, 20}, {20, 10}};
    for (const bool parentEnded : {true, false}) {
        // In the first round 20 has no name and the search stops at the parent. In the second 20
        // is KVDeploy, so the search goes on to 10 and finds that one without a name.
        const std::map<Platform::DWORD, std::wstring> names{{20, parentEnded ? L"" : L"KVDeploy.exe"}, {10, L""}};
        DeployTraceCapture trace;
        EXPECT_FALSE(KVDeploy::IsRunningInWindowsUpdateFlow(
            100, [&](Platform::DWORD id) -> std::optional<Platform::DWORD> { return parents.at(id); },
            [&](Platform::DWORD id) { return names.at(id); }));
        EXPECT_EQ(trace.Messages().back(),
                  parentEnded ? L"The parent process (20) has ended. Windows update deployment flow detection will be "
                                L"skipped and standard flow will continue."
                              : L"The grandparent process (10) has ended. Windows update deployment flow detection will "
                                L"be skipped and standard flow will continue.");
    }
}

TEST(UpdateFlowTest, ARealChainOfProcesses) {
    TempDir temp;
    // A process is known by its program's file name, so copies of the shell under these two names
    // can play the ancestors.
    fs::copy_file("/bin/sh", temp.Path() / "wuauclt.exe");
    fs::copy_file("/bin/sh", temp.Path() / "KVDeploy.exe");
    const fs::path out = temp.Path() / "flow";
    // Each shell runs a second command after the child, so none of them replaces itself with it.
    const std::string inner = std::string(KVDEPLOY_LOCK_HOST) + " flow '" + out.string() + "'; true";
    // The outer shell takes the part in double quotes as one argument, and the single quotes
    // around the output path inside it are left for the inner shell.
    const pid_t pid = Spawn({(temp.Path() / "wuauclt.exe").string(), "-c",
                             "'" + (temp.Path() / "KVDeploy.exe").string() + "' -c \"" + inner + "\"; true"});
    EXPECT_EQ(Reap(pid), 0);
    // Both scripts end with true, so their exit status says nothing about the detection; the
    // answer comes from the file.
    EXPECT_EQ(ReadFile(out), "1");
}

}  // namespace
