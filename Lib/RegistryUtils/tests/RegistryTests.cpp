/*
 * Exercises CRegistryEx inside a scoped platform root, with faults injected into chosen registry
 * calls, for a remote machine `srv` and for the local one. The fixture installs a manual clock, so
 * the pauses between tries are measured as clock time and the number of tries follows from them.
 * Captured traces, the return value and GetLastError together show which path a call took.
 * Injected faults are not tied to one accessor: they last until they are used up or cleared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Lib/RegistryUtils/Registry.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/CoreTraceCapture.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Testing::CoreTraceCapture;
using Orvena::Testing::ScopedPlatformRoot;
using namespace Platform;

const wchar_t* const kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Remote faults are matched by this full path, with machine and root name in front of the subkey
// that Open receives.
const wchar_t* const kRemoteCurrentVersion = L"\\\\srv\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class RegistryAccessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Gives `srv` its directory under the scoped root before an accessor connects to it.
        std::filesystem::create_directories(root.Path() / "unc" / "srv");
        // Pauses then move the manual clock forward, which is what Paused() measures.
        clock->SetAutoAdvance(true);
    }
    // Clock time the accessor spent pausing between tries.
    std::chrono::milliseconds Paused() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->SteadyNow() - start);
    }
    // ASSERT_TRUE returns from the enclosing function, so this one must be void. A failed
    // injection marks the test as failed but does not stop the caller.
    static void Fail(RegistryCall call, const wchar_t* key, LONG error, int times) {
        ASSERT_TRUE(InjectRegistryFault(RegistryFault{call, key, error, times}));
    }

    // The order of these members matters: `scopedClock` and `start` are both initialized from
    // `clock`, and the root, declared first, is destroyed last.
    ScopedPlatformRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    Clock::SteadyTime start = clock->SteadyNow();
};

// Passing remote failures are tried nine times, then the root is connected anew once.
TEST_F(RegistryAccessorTest, OpensRetryPassingFailuresAndReconnectOnce) {
    struct Case {
        int failures;
        bool opened;
        bool reconnected;
        std::chrono::milliseconds paused;
    };
    // Nine tries hold eight pauses of 1 ms. With 8 failures the ninth try succeeds. With 9 the
    // first round is lost (8 ms), and the first try after reconnecting succeeds. With 17 the
    // second round needs its ninth try, so 8 + 8 = 16 ms. With -1 the fault does not run out and
    // both rounds fail.
    for (const Case& c : {Case{8, true, false, std::chrono::milliseconds(8)}, Case{9, true, true, std::chrono::milliseconds(8)},
                          Case{17, true, true, std::chrono::milliseconds(16)}, Case{-1, false, true, std::chrono::milliseconds(16)}}) {
        SCOPED_TRACE(c.failures);
        ClearRegistryFaults();
        Fail(RegistryCall::OpenKey, kRemoteCurrentVersion, RPC_S_CALL_FAILED, c.failures);
        RegistryUtils::CRegistryEx accessor(L"\\\\srv");
        CoreTraceCapture traces;
        // Restarting the measurement here leaves out the pauses of earlier cases, which ran on the
        // same clock.
        start = clock->SteadyNow();
        EXPECT_EQ(accessor.Open(kCurrentVersion, HKEY_LOCAL_MACHINE, false), c.opened);
        EXPECT_EQ(traces.Contains(TraceEventKind::Error, L"Unexpected invalid handle when trying to open a registry key.  Retry 1 time"),
                  c.reconnected);
        // The fatal trace belongs to the final failure alone: an open that succeeds after
        // reconnecting must not write it.
        EXPECT_EQ(traces.Contains(TraceEventKind::Error, L"TagFatalRegOpen:srv Reg Open *1726*"), !c.opened);
        EXPECT_EQ(Paused(), c.paused);
        EXPECT_EQ(accessor.GetLastError(), c.opened ? 0u : 1726u);
    }
    // The endless fault of the last case is still active, so this open fails as well, and
    // `throwOnError` turns the failure into an exception.
    RegistryUtils::CRegistryEx accessor(L"srv");
    try {
        accessor.Open(kCurrentVersion, HKEY_LOCAL_MACHINE, true);
        ADD_FAILURE() << "no exception";
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), RPC_S_CALL_FAILED);
    }
}

TEST_F(RegistryAccessorTest, ABusyServerIsWaitedForOnOpensOnly) {
    Fail(RegistryCall::OpenKey, kRemoteCurrentVersion, RPC_S_SERVER_TOO_BUSY, 5);
    RegistryUtils::CRegistryEx accessor(L"srv");
    ASSERT_TRUE(accessor.Open(kCurrentVersion, HKEY_LOCAL_MACHINE, false));
    // Five busy answers cost five pauses of 1 ms, and the sixth try opens the key.
    EXPECT_EQ(Paused(), std::chrono::milliseconds(5));

    // One busy answer is enough to tell the calls apart: if Query retried it as Open does, the
    // first Query would succeed.
    Fail(RegistryCall::QueryValue, kRemoteCurrentVersion, RPC_S_SERVER_TOO_BUSY, 1);
    CoreTraceCapture traces;
    std::wstring value;
    EXPECT_FALSE(accessor.Query(value));
    EXPECT_TRUE(traces.Contains(TraceEventKind::Verbose, L"ERROR: QueryType for SystemRoot Err = 1723"));
    EXPECT_TRUE(accessor.Query(value));  // the fault was used up
    EXPECT_EQ(value, L"C:\\Windows");
}

TEST_F(RegistryAccessorTest, AMissingKeyIsFalseWithoutTraceOrException) {
    for (const wchar_t* machine : {L"", L"srv"}) {
        RegistryUtils::CRegistryEx accessor(machine);
        CoreTraceCapture traces;
        // Passing true for `throwOnError` is the point here: a missing key must stay a plain false
        // even when exceptions are asked for.
        EXPECT_FALSE(accessor.Open(L"SOFTWARE\\Missing", HKEY_LOCAL_MACHINE, true));
        EXPECT_EQ(accessor.GetLastError(), 2u);
        EXPECT_TRUE(traces.Events().empty());
    }
}

TEST_F(RegistryAccessorTest, ARemoteMachineHasNoCurrentUser) {
    RegistryUtils::CRegistryEx accessor(L"srv");
    CoreTraceCapture traces;
    EXPECT_FALSE(accessor.Open(L"Software", HKEY_CURRENT_USER, false));
    EXPECT_TRUE(traces.Contains(TraceEventKind::Error, L"HKEY_CURRENT_USER - SETROOT FAILED, value is 0x"));
    // The refusal that Open reported as false comes out of SetRoot as an exception when the caller
    // asks for one.
    EXPECT_THROW(accessor.SetRoot(HKEY_CURRENT_USER, true), KVWin32::CWin32Exception);

    // This machine's names are no remote machine.
    RegistryUtils::CRegistryEx local(L"\\\\localhost");
    EXPECT_TRUE(local.IsLocal());
    EXPECT_TRUE(local.Open(L"Software", HKEY_CURRENT_USER, false));
}

TEST_F(RegistryAccessorTest, QueryReadsTheSystemRootAsStored) {
    struct Case {
        DWORD type;
        std::wstring stored;
        bool read;
    };
    const Case cases[] = {
        {REG_SZ, L"C:\\Windows", true},
        {REG_EXPAND_SZ, L"%SystemDrive%\\Windows", true},  // not expanded
        {REG_MULTI_SZ, L"D:\\Win", true},
        {REG_SZ, std::wstring(129, L'w'), true},           // 258 bytes of UTF-16 and the terminator
        {REG_SZ, std::wstring(130, L'w'), false},          // 262 bytes do not fit
        {REG_DWORD, L"", false},
    };
    // Each round writes the same value of the same key again, so it replaces what the previous
    // case stored.
    for (const Case& c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
        if (c.type == REG_DWORD) {
            // A number has no text form to return, so Query must refuse it by type and not by
            // size.
            const DWORD number = 7;
            RegSetValueExW(key, L"SystemRoot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        } else {
            // The size is in bytes and includes the terminator: the 10 characters of `C:\Windows`
            // are passed as 11 * sizeof(wchar_t).
            RegSetValueExW(key, L"SystemRoot", 0, c.type, reinterpret_cast<const BYTE*>(c.stored.c_str()),
                           static_cast<DWORD>((c.stored.size() + 1) * sizeof(wchar_t)));
        }
        RegCloseKey(key);
        RegistryUtils::CRegistryEx accessor(L"");
        ASSERT_TRUE(accessor.Open(L"SOFTWARE\\Test", HKEY_LOCAL_MACHINE, true));
        std::wstring value;
        EXPECT_EQ(accessor.Query(value), c.read) << c.type << " " << c.stored.size();
        if (c.read) {
            EXPECT_EQ(value, c.stored);
        }
    }
    // No key has been opened on this accessor, and Query must answer false instead of failing in
    // some other way.
    RegistryUtils::CRegistryEx closed(L"");
    std::wstring value;
    EXPECT_FALSE(closed.Query(value));
}

}  // namespace
