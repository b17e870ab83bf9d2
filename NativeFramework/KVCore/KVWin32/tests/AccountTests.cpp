/*
 * The tests pin down how account names are split and normalized, and how a thread takes on another
 * account and gives it up again. The name tests are pure string checks apart from the machine name
 * and the current user, which are looked up at run time. The impersonation tests read the identity
 * back through Platform::GetThreadNetworkIdentity, before, inside and after the scope of each
 * context object. As that identity belongs to a thread, they run in threads of their own and join
 * them before the test ends.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/CoreTraceCapture.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/ImpersonationContext.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/Accounts.h"

namespace {

using namespace KVCore;
using namespace KVWin32;
using KVCore::Security::Cryptography::CProtectedString;

// Returns a copy of the caught exception, so that the caller can inspect it after the handler has
// ended. An exception of an unrelated type passes through and fails the test; a derived one is cut
// down to Exception by the copy.
template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

// Falls back to root when the user id has no entry in the password database, as may happen in a
// container.
std::wstring CurrentUser() {
    const passwd* entry = getpwuid(getuid());
    return CString::FromUtf8(entry != nullptr ? entry->pw_name : "root");
}

struct SplitCase {
    const wchar_t* account;
    const wchar_t* domain;
    const wchar_t* user;
};

class SplitAccountNameTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAccountNameTest, SplitsAtTheAtSignFirst) {
    // Both outputs start with a stale value, so a case expecting an empty part proves that it is
    // overwritten.
    std::wstring domain = L"stale";
    std::wstring user = L"stale";
    CWindowsAccount::SplitAccountName(GetParam().account, domain, user);
    EXPECT_EQ(domain, GetParam().domain);
    EXPECT_EQ(user, GetParam().user);
}

INSTANTIATE_TEST_SUITE_P(Names, SplitAccountNameTest,
                         ::testing::Values(SplitCase{L"CORP\\deploy", L"CORP", L"deploy"},
                                           SplitCase{L"deploy@corp.example", L"corp.example", L"deploy"},
                                           SplitCase{L"CORP\\deploy@corp.example", L"corp.example", L"CORP\\deploy"},
                                           SplitCase{L"deploy", L"", L"deploy"}, SplitCase{L".\\admin", L".", L"admin"},
                                           SplitCase{L"a\\b\\c", L"a", L"b\\c"}, SplitCase{L"", L"", L""}));

TEST(WindowsAccountTest, NormalizesOnlyTheLocalDomain) {
    const std::wstring user = CurrentUser();
    const std::wstring machine = CEnvironment::GetMachineName(KVWin32::ComputerNameNetBIOS);
    // The account must exist for the dot to be replaced, hence the real current user here.
    EXPECT_EQ(CWindowsAccount::NormalizeLocalAccount(L".\\" + user), machine + L"\\" + user);
    EXPECT_EQ(CWindowsAccount::NormalizeLocalAccount(user + L"@."), machine + L"\\" + user);
    // A name without a domain stays bare, even though it is the same existing user; just a dot as
    // the domain asks for the machine name.
    for (const std::wstring& unchanged : {std::wstring(), L"CORP\\" + user, user, user + L"@corp"}) {
        EXPECT_EQ(CWindowsAccount::NormalizeLocalAccount(unchanged), unchanged);
    }
}

TEST(WindowsAccountTest, UnknownLocalAccountIsTracedAndKept) {
    Testing::CoreTraceCapture capture;
    EXPECT_EQ(CWindowsAccount::NormalizeLocalAccount(L".\\no-such-user-here"), L".\\no-such-user-here");
    const auto events = capture.Events();
    // Stops here when the count is wrong, since the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, L"KVN.Core");
    EXPECT_EQ(events[0].kind, Diagnostics::TraceEventKind::Warning);
    EXPECT_EQ(events[0].message, L"Unable to load account: 1332.");
}

TEST(ImpersonationContextTest, ThreadActsAsTheAccountForTheScopeOnly) {
    std::thread([] {
        std::wstring user;
        std::wstring domain;
        EXPECT_FALSE(Platform::GetThreadNetworkIdentity(user, domain));
        {
            // The account is made up: with this logon type the context is expected to take it
            // without checking that it exists.
            CImpersonationContext outer(L"CORP\\share-reader", CProtectedString(L"S3cret!"),
                                        Platform::LOGON32_LOGON_NEW_CREDENTIALS);
            ASSERT_TRUE(Platform::GetThreadNetworkIdentity(user, domain));
            EXPECT_EQ(user, L"share-reader");
            EXPECT_EQ(domain, L"CORP");
            {
                // Contexts nest like a stack: the inner one is destroyed first and has to restore
                // the outer account, not the thread's original state.
                CImpersonationContext inner(L"other@example", CProtectedString(L"x"),
                                            Platform::LOGON32_LOGON_NEW_CREDENTIALS);
                ASSERT_TRUE(Platform::GetThreadNetworkIdentity(user, domain));
                EXPECT_EQ(user, L"other");
            }
            // The outer impersonation comes back.
            ASSERT_TRUE(Platform::GetThreadNetworkIdentity(user, domain));
            EXPECT_EQ(user, L"share-reader");
        }
        EXPECT_FALSE(Platform::GetThreadNetworkIdentity(user, domain));
    }).join();
}

TEST(ImpersonationContextTest, FailuresLeaveTheThreadUnchanged) {
    std::thread([] {
        // The exception comes from the constructor, so no context object exists whose destructor
        // could tidy up; the constructor has to leave the thread as it found it.
        EXPECT_EQ(Catch<CArgumentException>([] {
                      CImpersonationContext(L"", CProtectedString(L"x"), Platform::LOGON32_LOGON_NEW_CREDENTIALS);
                  }).GetParamName(),
                  L"userName");
        try {
            CImpersonationContext(L"user", CProtectedString(L"x"), Platform::LOGON32_LOGON_INTERACTIVE);
            // Records the failure without leaving the lambda, so the identity check below still
            // runs.
            ADD_FAILURE() << "no exception";
        } catch (const CWin32Exception& e) {
            EXPECT_EQ(e.GetCode(), 50);
        }
        std::wstring user;
        std::wstring domain;
        EXPECT_FALSE(Platform::GetThreadNetworkIdentity(user, domain));
    }).join();
}

}  // namespace
