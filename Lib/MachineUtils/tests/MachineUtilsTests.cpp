/*
 * Tests the machine helpers against a simulated platform: a temporary root directory stands for
 * the machines, their registries and shares, and a manual clock supplies the time. MachineTest
 * holds that root and clock for the folder, retry and time tests, which change registry values,
 * inject faults or move the clock and then look at the results. The process tests use real child
 * processes, because they depend on when a child ends and is reaped. The descriptor test checks
 * path rewriting and that temporary shares vanish with their owner.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "Lib/MachineUtils/MachineUtils.h"
#include "Lib/NetworkUtils/Shares.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// The key that GetDirectory builds from the base "SOFTWARE" and its own suffix; the two must agree
// for the changes made here to be seen.
const wchar_t* const kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// 2025-03-09 05:29:30 UTC: half a minute before daylight saving time starts in Newfoundland.
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::seconds(1741498170));

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Gives the remote machine "srv" its C$ share, which the descriptor later finds for drive
        // C.
        std::filesystem::create_directories(root.Path() / "unc" / "srv" / "C$");
        clock->SetAutoAdvance(true);
    }
    // Overwrites the value under an already opened machine key. A failed ASSERT leaves just this
    // helper, not the calling test.
    static void SetSystemRoot(HKEY machine, const std::wstring& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(machine, kCurrentVersion, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        // The registry counts bytes and expects the terminator to be included, hence size plus one
        // times the character width.
        ASSERT_EQ(RegSetValueExW(key, L"SystemRoot", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Member order matters: the clock must exist before scopedClock installs it, and destruction
    // in reverse order removes it again before the clock and root go.
    ScopedPlatformRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kInstant);
    ScopedClock scopedClock{clock};
};

TEST_F(MachineTest, TheJobsFolderFollowsTheSystemRoot) {
    EXPECT_EQ(MachineUtils::CSystemTasksFolder(L"", nullptr).GetPath(), L"C:\\Windows\\tasks\\");
    EXPECT_EQ(MachineUtils::CSystemTasksFolder(L"localhost", nullptr).GetPath(), L"C:\\Windows\\tasks\\");
    MachineUtils::CSystemTasksFolder remote(L"srv", nullptr);
    EXPECT_EQ(remote.GetPath(), L"\\\\srv\\C$\\Windows\\tasks\\");

    HKEY srv = nullptr;
    ASSERT_EQ(RegConnectRegistryW(L"srv", HKEY_LOCAL_MACHINE, &srv), ERROR_SUCCESS);
    // The trailing backslash makes the new value distinguishable: the old object must still give
    // its cached path, while a new one shows the doubled separator, since the suffix brings its
    // own. The name "\\srv" also checks that leading backslashes are dropped from the host.
    SetSystemRoot(srv, L"C:\\Windows\\");
    EXPECT_EQ(remote.GetPath(), L"\\\\srv\\C$\\Windows\\tasks\\");  // read once
    EXPECT_EQ(MachineUtils::CSystemTasksFolder(L"\\\\srv", nullptr).GetPath(), L"\\\\srv\\C$\\Windows\\\\tasks\\");

    // Through a descriptor, the remote form uses the machine's shares.
    MachineUtils::CMachine machine(L"srv");
    // Here the trailing backslash disappears, because ResolvePathToMachine strips it. The base
    // without a closing backslash covers the branch that adds one.
    EXPECT_EQ(MachineUtils::CSystemInformation(L"srv", L"SOFTWARE", &machine).GetDirectory(false), L"\\\\srv\\C$\\Windows");

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(srv, kCurrentVersion, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Without the value GetDirectory returns empty text, so nothing but the suffix remains.
    ASSERT_EQ(RegDeleteValueW(key, L"SystemRoot"), ERROR_SUCCESS);
    RegCloseKey(key);
    RegCloseKey(srv);
    EXPECT_EQ(MachineUtils::CSystemTasksFolder(L"srv", nullptr).GetPath(), L"\\tasks\\");
}

// Each open of the accessor already tries nine times, reconnects and tries nine more; the
// lookup then waits at most 256 ms and opens again, three times.
TEST_F(MachineTest, ABusyRemoteRegistryIsAskedAgainThreeTimes) {
    constexpr int kFailuresPerOpen = 18;
    constexpr auto kAccessorPauses = std::chrono::milliseconds(16);
    const std::wstring key = std::wstring(L"\\\\srv\\HKEY_LOCAL_MACHINE\\") + kCurrentVersion;
    // 3 * 18 = 54 failures use up exactly three opens, so the fourth succeeds and no fault is left
    // over for the second half.
    ASSERT_TRUE(InjectRegistryFault(RegistryFault{RegistryCall::OpenKey, key, RPC_S_SERVER_TOO_BUSY, 3 * kFailuresPerOpen}));
    auto start = clock->SteadyNow();
    EXPECT_EQ(MachineUtils::CSystemTasksFolder(L"srv", nullptr).GetPath(), L"\\\\srv\\C$\\Windows\\tasks\\");
    // Removes the accessor's own waits, 16 ms for each failed open, leaving the three random
    // pauses. At 1 to 256 ms each they add up to between 3 and 768 ms.
    auto paused = clock->SteadyNow() - start - 3 * kAccessorPauses;
    EXPECT_GE(paused, std::chrono::milliseconds(3));
    EXPECT_LE(paused, std::chrono::milliseconds(3 * 256));

    // 4 * 18 = 72 failures also cover the last permitted open, so the error reaches the caller.
    ASSERT_TRUE(InjectRegistryFault(RegistryFault{RegistryCall::OpenKey, key, RPC_S_CALL_FAILED, 4 * kFailuresPerOpen}));
    start = clock->SteadyNow();
    try {
        MachineUtils::CSystemTasksFolder(L"srv", nullptr).GetPath();
        ADD_FAILURE() << "no exception";
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), RPC_S_CALL_FAILED);
    }
    // Four opens fail but there are still three pauses, as nothing is waited for after the last
    // one.
    paused = clock->SteadyNow() - start - 4 * kAccessorPauses;
    EXPECT_LE(paused, std::chrono::milliseconds(3 * 256));
}

// The process's and the machine's zone, set for one test.
class ScopedZone {
public:
    ScopedZone(const std::filesystem::path& root, const std::string& zone) {
        const char* current = std::getenv("TZ");
        // Copied into a string, since the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        if (current) _saved = current;
        setenv("TZ", zone.c_str(), 1);
        // Makes the C library take up the new TZ value before localtime_r and mktime are used.
        tzset();
        WriteFile(root / "machine" / "timezone", zone + "\n");
    }
    ~ScopedZone() {
        if (_saved) {
            // An unset variable and an empty one mean different things to the C library, so a TZ
            // that was absent is removed rather than set to empty text.
            setenv("TZ", _saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> _saved;
};

// Inverse of HighestDay for a single day: Day(1) is bit 0 and Day(31) is bit 30, which still
// leaves the number positive.
constexpr std::int32_t Day(int day) { return std::int32_t{1} << (day - 1); }

TEST_F(MachineTest, ATimeIsInThePastOfTheMachinesClockInItsZone) {
    struct Case {
        const char* zone;
        int advanceMinutes;
        DWORD minutesOfDay;  // local wall time on 2025-03-09
        bool past;
    };
    // The cases come in pairs around the clock's half minute: the minute just begun is past, the
    // next is not. POSIX zone texts count westwards, so "IST-5:30" lies east of UTC and 05:29:30
    // becomes 10:59:30. In Newfoundland the clock shows 01:59:30, and the next minute is 03:00
    // because the hour from 02:00 is skipped; sixty minutes later it shows 03:59:30.
    const Case cases[] = {
        {"UTC0", 0, 5 * 60 + 29, true},
        {"UTC0", 0, 5 * 60 + 30, false},
        {"IST-5:30", 0, 10 * 60 + 59, true},
        {"IST-5:30", 0, 11 * 60, false},
        {"NST3:30NDT,M3.2.0,M11.1.0", 0, 1 * 60 + 59, true},
        {"NST3:30NDT,M3.2.0,M11.1.0", 0, 3 * 60, false},   // the first minute of daylight saving time
        {"NST3:30NDT,M3.2.0,M11.1.0", 60, 3 * 60 + 59, true},
        {"NST3:30NDT,M3.2.0,M11.1.0", 60, 4 * 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.minutesOfDay));
        ScopedZone zone(root.Path(), c.zone);
        clock->Advance(std::chrono::minutes(c.advanceMinutes));
        // Day 2 alone would make every case past, so the false cases prove that the highest day is
        // taken.
        EXPECT_EQ(MachineUtils::CMachineTime::IsTimeInThePast(L"", true, 2025, 3, c.minutesOfDay, Day(9) | Day(2)), c.past);
        // Moves the clock back so that each case starts from kInstant.
        clock->Advance(-std::chrono::minutes(c.advanceMinutes));
    }
    ScopedZone zone(root.Path(), "UTC0");
    EXPECT_TRUE(MachineUtils::CMachineTime::IsTimeInThePast(L"srv", false, 2024, 12, 0, Day(31)));
    // The same date as the line above, but the time of an unknown machine cannot be read, which
    // counts as not past.
    EXPECT_FALSE(MachineUtils::CMachineTime::IsTimeInThePast(L"unknown", false, 2024, 12, 0, Day(31)));
    EXPECT_FALSE(MachineUtils::CMachineTime::IsTimeInThePast(L"", true, 2024, 12, 0, 0));
    EXPECT_FALSE(MachineUtils::CMachineTime::IsTimeInThePast(L"", true, 2024, 0, 0, Day(1)));
    EXPECT_FALSE(MachineUtils::CMachineTime::IsTimeInThePast(L"", true, 0, 12, 0, Day(1)));
    // Unlike a zero field, a year before the epoch is refused by CalendarTime with an exception.
    EXPECT_THROW(MachineUtils::CMachineTime::IsTimeInThePast(L"", true, 1900, 1, 0, Day(1)), KVWin32::CWin32Exception);
}

TEST(ProcessIdentityTest, AChildIsKnownUntilItIsReaped) {
    ScopedPlatformRoot root;
    // Kept in a writable string because CreateProcessW may modify its command line. Thirty seconds
    // outlast the lookups that need the child running.
    std::wstring line = L"/bin/sleep 30";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &startup, &child));
    CloseHandle(child.hThread);
    EXPECT_EQ(MachineUtils::GetParentProcessId(child.dwProcessId), static_cast<DWORD>(getpid()));
    EXPECT_EQ(MachineUtils::GetProcessName(child.dwProcessId), L"sleep");

    ASSERT_TRUE(TerminateProcess(child.hProcess, 1));
    // Waiting for the end matters, as termination is asynchronous and an earlier lookup could
    // still find the child.
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(child.hProcess);
    EXPECT_EQ(MachineUtils::GetParentProcessId(child.dwProcessId), std::nullopt);
    EXPECT_EQ(MachineUtils::GetProcessName(child.dwProcessId), L"");
}

// A process that has ended but is not yet reaped (a zombie keeps its number, not its program)
// has no name, as one that is gone: the read of its program says it ended, it throws nothing.
TEST(ProcessQueryTest, AProcessThatEndedBeforeItsProgramIsReadHasNoName) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the exit handlers and buffer flushes it inherited from
    // the test process.
    if (child == 0) ::_exit(0);
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    bool zombie = false;
    // Polls for up to 3000 * 10 ms, or 30 seconds, without calling waitpid, which would reap the
    // child and destroy the state under test.
    for (int i = 0; i < 3000 && !zombie; ++i) {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        // The program name stands in parentheses and may itself contain one, so the last ")" is
        // sought; the state letter follows it after one blank.
        const auto close = line.rfind(')');
        zombie = close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
        if (!zombie) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(zombie);
    EXPECT_EQ(MachineUtils::GetProcessName(static_cast<DWORD>(child)), L"");
    // Reaps the child only after the lookup, so that no zombie outlasts the test.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(MachineDescriptorTest, DrivesAreReachedThroughSharesAndTemporarySharesGo) {
    ScopedPlatformRoot root;
    const auto srv = root.Path() / "unc" / "srv";
    std::filesystem::create_directories(srv / "C$" / "Temp");
    std::filesystem::create_directories(srv / "D$");
    const std::regex temporary("patch-\\{[0-9a-f-]{36}\\}-patch");
    {
        // The inner scope ends the descriptor's life before the second listing, which therefore
        // sees the effect of its destructor.
        MachineUtils::CMachine machine(L"srv");
        EXPECT_FALSE(machine.IsLocalMachine());
        std::wstring path = L"  D:\\x\\";
        machine.ResolvePathToMachine(path);
        EXPECT_EQ(path, L"\\\\srv\\D$\\x");

        const std::wstring share = machine.CreateShare(L"C:\\Temp");
        EXPECT_TRUE(std::regex_match(ToUtf8(share), temporary)) << ToUtf8(share);
        bool listed = false;
        // Level 502 is asked for so that the path is compared as well as the name.
        for (const auto& entry : NetworkUtils::CShares::EnumerateShares(L"srv", 502)) {
            listed = listed || (entry.name == share && entry.path == L"C:\\Temp");
        }
        EXPECT_TRUE(listed);
    }
    for (const auto& entry : NetworkUtils::CShares::EnumerateShares(L"srv")) {
        EXPECT_FALSE(std::regex_match(ToUtf8(entry.name), temporary)) << "left behind: " << ToUtf8(entry.name);
    }
    // An empty name counts as this machine, so the path comes back unchanged and no share is
    // looked for.
    MachineUtils::CMachine local(L"");
    std::wstring path = L"D:\\x";
    local.ResolvePathToMachine(path);
    EXPECT_EQ(path, L"D:\\x");
}

}  // namespace
