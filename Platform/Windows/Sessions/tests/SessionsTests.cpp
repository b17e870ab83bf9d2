/*
 * Runs the session calls against a session table kept under a scoped platform root. The fixture
 * writes two sessions into that table before each of its tests, and the tests look at them through
 * the Windows-shaped calls as well as through the Sessions functions, sometimes changing the table
 * or record files on disk in between. Tests that need a user's token or start a program as another
 * user are skipped, wholly or from that point on, unless they run as root. The last test uses no
 * fixture and no table, so it sees the sessions of logind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/Sessions/Sessions.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether the process waits in a sleep system call: /bin/sleep once its start-up is over.
bool Sleeping(DWORD pid) {
    // The first word of this file is the number of the system call the process is blocked in.
    // While the process runs the word is "running", so the read of a number fails and the answer
    // is false, as it is when the file cannot be opened.
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (file >> number) && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

// Session 3 has a name and a display, session 7 has neither, so both the table's own values and
// the fallbacks can be seen.
class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sessions::PutTableSession({3, 0, "ann", ":3"});
        Sessions::PutTableSession({7, 65534, "", ""});
    }
    // Built before SetUp and destroyed after the test, so the table goes under this root and each
    // test starts with just the two sessions above.
    Orvena::Testing::ScopedPlatformRoot _root;
};

TEST_F(SessionsTest, TableListsItsSessionsBesideTheServicesSession) {
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    // The two sessions of the table and session 0, which is listed without being in it.
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(sessions[0].SessionId, 0u);
    EXPECT_EQ(sessions[0].State, WTSDisconnected);
    EXPECT_EQ(std::wstring(sessions[1].pWinStationName), L"Console");
    EXPECT_EQ(sessions[1].SessionId, 3u);
    EXPECT_EQ(sessions[2].SessionId, 7u);
    EXPECT_EQ(sessions[2].State, WTSActive);
    EXPECT_EQ(std::wstring(sessions[2].pWinStationName), L"RDP-Tcp#7");
    // The station names are pointers handed out with the list, so they are read before it is
    // freed.
    WTSFreeMemory(sessions);

    EXPECT_TRUE(Sessions::RemoveTableSession(3));
    // The result tells whether there was a session to remove, so a second removal gives false.
    EXPECT_FALSE(Sessions::RemoveTableSession(3));
    // Session 0 does not count as a user session: only session 7 is left.
    ASSERT_EQ(Sessions::UserSessions().size(), 1u);
}

TEST_F(SessionsTest, TableLinesThatNameNoSessionAreSkipped) {
    // Of the four added lines, the first has an id that is no number, the second names session 0
    // and the third has no user id. The fourth lacks only name and display and is taken with both
    // empty, which makes three sessions with 3 and 7.
    std::ofstream(_root.Path() / "sessions" / "table", std::ios::app) << "x\t1\tbad\t\n0\t0\tservices\t\n12\n9\t5\n";
    const auto sessions = Sessions::ReadSessionTable();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[2], (Sessions::SessionEntry{9, 5, "", ""}));
    // Tabs separate the fields of a line, so a name that holds one is refused rather than written.
    EXPECT_THROW(Sessions::PutTableSession({4, 0, "tab\tname", ""}), std::runtime_error);
}

TEST_F(SessionsTest, UserNameIsTheTablesElseTheAccountsElseEmpty) {
    // Gives nullopt for a failed call, which keeps it apart from a session whose user name is
    // empty.
    const auto name = [](DWORD session) -> std::optional<std::wstring> {
        wchar_t* buffer = nullptr;
        DWORD bytes = 0;
        if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &buffer, &bytes)) {
            return std::nullopt;
        }
        std::wstring text(buffer);
        // The terminator counts: "ann" is 3 characters and 1 terminator, so 4 * sizeof(wchar_t)
        // bytes.
        EXPECT_EQ(bytes, (text.size() + 1) * sizeof(wchar_t));
        WTSFreeMemory(buffer);
        return text;
    };
    EXPECT_EQ(name(3), L"ann");
    EXPECT_EQ(name(7), L"nobody");  // no name in the table: the account's
    // Relies on user id 4242 having no account here: neither table nor account gives a name, and
    // the call still succeeds with an empty text.
    Sessions::PutTableSession({8, 4242, "", ""});
    EXPECT_EQ(name(8), L"");
    EXPECT_EQ(name(0), L"");
    EXPECT_EQ(name(99), std::nullopt);
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SessionsTest, ProcessSessionIsWhatTheLauncherRecorded) {
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session));
    // Without a record a living process belongs to session 0. The start value 99 shows that the
    // call wrote the answer.
    EXPECT_EQ(session, 0u);
    EXPECT_FALSE(Sessions::LaunchedHere(::getpid()));
    Sessions::RecordProcessSession(::getpid(), 3);
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session));
    EXPECT_EQ(session, 3u);
    EXPECT_TRUE(Sessions::OnThisMachine(::getpid()));

    // A record of an earlier process with the same id does not count.
    std::ofstream(_root.Path() / "sessions" / "processes" / std::to_string(::getpid()), std::ios::trunc) << "1 7\n";
    // Neither number of the rewritten line comes back; the process is treated as one without a
    // record.
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session));
    EXPECT_EQ(session, 0u);

    // Far above the highest process id Linux gives out, so no such process can exist.
    EXPECT_FALSE(ProcessIdToSessionId(0x7ffffff0u, &session));
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(SessionsTest, TokenOnlyForASessionWithAUser) {
    HANDLE token = nullptr;
    // Checked before the skip, so the missing user must be reported even to a caller without the
    // privilege.
    EXPECT_FALSE(WTSQueryUserToken(0, &token));
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_NO_TOKEN));
    EXPECT_FALSE(WTSQueryUserToken(42, &token));
    if (::geteuid() != 0) GTEST_SKIP() << "a session's token needs the service's privilege (root)";
    ASSERT_TRUE(WTSQueryUserToken(7, &token));
    EXPECT_TRUE(CloseHandle(token));
}

TEST_F(SessionsTest, ProgramRunsAsTheSessionsUserAndIsRecordedInItsSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    // The program runs as user 65534, who must be able to enter the root's folder.
    fs::permissions(_root.Path(), fs::perms(0755));
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(7, &token));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    std::wstring commandLine = L"/bin/sleep 120";
    // A descriptor of the caller's without close-on-exec, as a library may leave one.
    int leaked[2];
    // Both ends stay open in this process until the call has returned, so the new process could
    // inherit them.
    ASSERT_EQ(::pipe(leaked), 0);
    const bool created = CreateProcessAsUserW(token, nullptr, commandLine.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                              &startup, &started);
    ::close(leaked[0]);
    ::close(leaked[1]);
    ASSERT_TRUE(created) << GetLastError();
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(started.dwProcessId, &session));
    EXPECT_EQ(session, 7u);
    const std::string process = "/proc/" + std::to_string(started.dwProcessId);
    struct stat info {};
    ASSERT_EQ(::stat(process.c_str(), &info), 0);
    // The owner of a process's folder in /proc shows the user it runs as.
    EXPECT_EQ(info.st_uid, 65534u);
    // Once the program is past its own start-up (sleep reads its locale files first) and sleeps,
    // it holds its standard streams, which lead nowhere, and nothing of the caller's.
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return Sleeping(started.dwProcessId); }, 30s, 5ms));
    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(process + "/fd")) {
        // One text for each descriptor, its number and where it leads, such as "0 /dev/null".
        descriptors.push_back(entry.path().filename().string() + " " + fs::read_symlink(entry.path()).string());
    }
    // A folder is listed in no fixed order, so the texts are sorted before they are compared.
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    EXPECT_TRUE(TerminateProcess(started.hProcess, 5));
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);

    // A program the account cannot run leaves no process behind.
    std::wstring missing = L"/nonexistent/program";
    // The failure to start the program must reach the caller as the result of this call, not as a
    // process that ends at once.
    EXPECT_FALSE(CreateProcessAsUserW(token, nullptr, missing.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                      &startup, &started));
    CloseHandle(token);
}

TEST_F(SessionsTest, AnEnvironmentWithoutTheCallersHoldsTheMachinesAndTheUsersVariables) {
    if (::geteuid() != 0) GTEST_SKIP() << "a session's token needs the service's privilege (root)";
    // Set before both blocks are built and removed again before the checks, so that it does not
    // stay for later tests.
    ASSERT_EQ(::setenv("ORV_TEST_CALLERS_OWN", "caller", 1), 0);
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(3, &token));
    // A block is a row of zero-terminated texts closed by an empty one: "A=1", "B=2", "" gives two
    // entries. Each entry is converted into a text of its own, so the list outlives the block.
    const auto variables = [&](BOOL inherit) {
        std::vector<std::string> entries;
        void* block = nullptr;
        EXPECT_TRUE(CreateEnvironmentBlock(&block, token, inherit));
        for (auto* entry = static_cast<const wchar_t*>(block); entry != nullptr && *entry != L'\0';
             entry += std::wcslen(entry) + 1) {
            entries.push_back(ToUtf8(entry));
        }
        DestroyEnvironmentBlock(block);
        return entries;
    };
    const auto has = [](const std::vector<std::string>& entries, const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    const auto own = variables(0);
    const auto inherited = variables(1);
    ::unsetenv("ORV_TEST_CALLERS_OWN");
    CloseHandle(token);
    EXPECT_TRUE(has(inherited, "ORV_TEST_CALLERS_OWN=caller"));
    EXPECT_FALSE(has(own, "ORV_TEST_CALLERS_OWN=caller"));
    // The machine, named, and the session's user and display.
    EXPECT_TRUE(has(own, "PLATFORM_ROOT=" + Root().string())) << testing::PrintToString(own);
    EXPECT_TRUE(has(own, "DISPLAY=:3"));
    // Session 3 belongs to user id 0, whose home comes from the account.
    EXPECT_TRUE(has(own, "HOME=/root")) << testing::PrintToString(own);
    if (const char* path = std::getenv("PATH")) {
        EXPECT_TRUE(has(own, std::string("PATH=") + path));
    }
}

TEST(SessionsLogind, SessionsAreLogindsWithoutATable) {
    Orvena::Testing::ScopedPlatformRoot root;
    EXPECT_FALSE(Sessions::HasSessionTable());
    if (!Sessions::LogindRuns()) GTEST_SKIP() << "logind does not run on this machine";
    // Passes with no sessions too; id 0 is kept for the services session.
    for (const auto& session : Sessions::UserSessions()) EXPECT_NE(session.id, 0u);
}

}  // namespace
}  // namespace Platform::Testing
