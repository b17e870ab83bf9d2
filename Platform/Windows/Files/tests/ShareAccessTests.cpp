/*
 * Verifies that a rule set on a network share limits who can open files on it. OpenAs takes on a
 * network identity, tries the file and returns the error. The test calls it before the rule exists
 * and then with matching and non-matching credentials.
 */
#include <gtest/gtest.h>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/ShareAccess.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/Accounts.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

// Opens \\srv\share\f.txt for reading as the given network identity (none for an empty user);
// the last error when it fails, else 0.
DWORD OpenAs(const wchar_t* user, const wchar_t* password) {
    HANDLE token = nullptr;
    if (*user != L'\0') {
        // A logon for new credentials succeeds even when the password is wrong, since it is meant
        // for network access only. A bad password therefore shows up when the file is opened.
        EXPECT_TRUE(LogonUserW(user, nullptr, password, LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_DEFAULT, &token));
        EXPECT_TRUE(ImpersonateLoggedOnUser(token));
    }
    HANDLE file = CreateFileW(L"\\\\srv\\share\\f.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // Read before the handles are closed and the identity is dropped, because those calls may
    // change the last error.
    const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (token != nullptr) {
        // The identity belongs to the thread and would otherwise carry over into the next case.
        RevertToSelf();
        CloseHandle(token);
    }
    return error;
}

TEST(ShareAccessTest, ARuledShareOpensOnlyForItsAccountAndPassword) {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::WriteFile(root.Path() / "unc" / "srv" / "share" / "f.txt", "x");
    // Without a rule the share opens even with no identity.
    EXPECT_EQ(OpenAs(L"", L""), 0u);
    SetShareAccessRule(L"srv", L"share", L"deployer", L"pa55");
    // Account names ignore case and passwords do not. A different account gets another error than
    // a wrong password or no identity.
    const struct {
        const wchar_t* user;
        const wchar_t* password;
        DWORD error;
    } cases[] = {
        {L"", L"", 1326}, {L"deployer", L"pa55", 0}, {L"DEPLOYER", L"pa55", 0}, {L"deployer", L"pa56", 1326},
        {L"someone", L"pa55", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(OpenAs(c.user, c.password), c.error) << ToUtf8(c.user);
}

}  // namespace
}  // namespace Platform
