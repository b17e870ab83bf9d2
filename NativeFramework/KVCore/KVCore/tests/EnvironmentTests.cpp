/*
 * Checks CEnvironment against the system underneath it: variables, expansion of references, the
 * current directory, the machine name, the processor and the administrator flag. Several results
 * are compared with getenv, gethostname, uname or geteuid, so the Windows-style answers are tied
 * to the POSIX state. Tests that need Windows paths or settings first create a ScopedPlatformRoot
 * and fill it with files. Variables and the current directory belong to the whole process, so the
 * variable tests use KV_ names of their own and the directory tests restore what they found.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace KVCore;
using Orvena::Testing::ScopedPlatformRoot;

TEST(EnvironmentTest, VariablesIgnoreCaseAndEmptyValuesRemove) {
    CEnvironment::SetEnvironmentVariableW(L"KV_TEST_VARIABLE", L"C:\\Windows");
    EXPECT_EQ(CEnvironment::GetEnvironmentVariableW(L"KV_TEST_VARIABLE"), L"C:\\Windows");
    EXPECT_EQ(CEnvironment::GetEnvironmentVariableW(L"kv_test_variable"), L"C:\\Windows");
    // Setting it in another spelling replaces it.
    CEnvironment::SetEnvironmentVariableW(L"Kv_Test_Variable", L"\u00E9t\u00E9");
    EXPECT_EQ(CEnvironment::GetEnvironmentVariableW(L"KV_TEST_VARIABLE"), L"\u00E9t\u00E9");
    // Names are case-sensitive to getenv, so replacing means the old spelling is removed and only
    // the new one remains, with its value stored as UTF-8.
    EXPECT_EQ(getenv("KV_TEST_VARIABLE"), nullptr);
    EXPECT_STREQ(getenv("Kv_Test_Variable"), "\xC3\xA9t\xC3\xA9");

    // An empty value deletes the variable whatever spelling it was stored under. Reading a missing
    // variable gives an empty string, so this getter cannot tell unset from empty.
    CEnvironment::SetEnvironmentVariableW(L"KV_TEST_VARIABLE", L"");
    EXPECT_EQ(CEnvironment::GetEnvironmentVariableW(L"KV_TEST_VARIABLE"), L"");
    EXPECT_EQ(getenv("Kv_Test_Variable"), nullptr);
    // Removing a variable that does not exist is no error.
    CEnvironment::SetEnvironmentVariableW(L"KV_TEST_NEVER_SET", L"");

    EXPECT_THROW(CEnvironment::SetEnvironmentVariableW(nullptr, L"x"), CArgumentNullException);
    try {
        CEnvironment::SetEnvironmentVariableW(L"", L"x");
        ADD_FAILURE();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"name");
    }
    EXPECT_THROW(CEnvironment::GetEnvironmentVariableW(nullptr), CArgumentNullException);
    try {
        // An equals sign separates name from value in the environment block, so it cannot be part
        // of a name.
        CEnvironment::SetEnvironmentVariableW(L"A=B", L"x");
        ADD_FAILURE();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), 87);
    }
}

TEST(EnvironmentTest, ExpansionIsOneLeftToRightPass) {
    CEnvironment::SetEnvironmentVariableW(L"KV_WINDIR", L"C:\\Windows");
    CEnvironment::SetEnvironmentVariableW(L"KV_LOOP", L"a%KV_LOOP%b");
    CEnvironment::SetEnvironmentVariableW(L"KV_PERCENT", L"50%");
    CEnvironment::SetEnvironmentVariableW(L"KV_X", L"x");
    // Set directly, because SetEnvironmentVariableW would remove a variable given an empty value.
    // Expansion must treat it as present and put in nothing.
    setenv("KV_EMPTY", "", 1);
    // A "%" with no partner stays as text. In "%%KV_X%" the first sign has no name before the next
    // one, so it is kept, and the second opens the reference, giving "%x".
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"%KV_WINDIR%\\x", L"C:\\Windows\\x"},
        {L"%kv_windir%\\x", L"C:\\Windows\\x"},
        {L"100%", L"100%"},
        {L"%%", L"%%"},
        {L"%%KV_X%", L"%x"},
        {L"", L""},
        {L"no references", L"no references"},
        {L"[%KV_EMPTY%]", L"[]"},
        {L"%KV_X%%KV_X%", L"xx"},
        // A value is put in as it is: a reference to itself cannot loop ...
        {L"%KV_LOOP%", L"a%KV_LOOP%b"},
        // ... and a "%" it brings in never pairs with one of the text.
        {L"%KV_PERCENT% and %KV_X%", L"50% and x"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(CEnvironment::ExpandEnvironmentVariables(text), expected) << CString::ToMultiByte(text);
    }
    try {
        // One missing name makes the whole call fail, even though the reference before it could be
        // expanded, and the message names the culprit.
        CEnvironment::ExpandEnvironmentVariables(L"%KV_WINDIR%\\%KV_MISSING%");
        ADD_FAILURE();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"toExpand");
        EXPECT_EQ(e.GetMessage(),
                  L"'A string to expand has a reference to non-existent environment variable 'KV_MISSING'': parameter "
                  L"name: 'toExpand'");
    }
    EXPECT_THROW(CEnvironment::ExpandEnvironmentVariables(nullptr), CArgumentNullException);
}

// Saves the working directory before each test and returns to it afterwards, whatever the test's
// outcome. The restore runs after the test body's locals are gone, so it must lead to a directory
// outside the temporary ones.
class CurrentDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override { m_previous = std::filesystem::current_path(); }
    void TearDown() override { std::filesystem::current_path(m_previous); }

private:
    std::filesystem::path m_previous;
};

TEST_F(CurrentDirectoryTest, WindowsPathsOnThePlatformRoot) {
    ScopedPlatformRoot root;
    // Under the root, drive_c stands for C: and unc/server/share for the matching network path.
    std::filesystem::create_directories(root.Path() / "drive_c" / "Work" / "Sub");
    std::filesystem::create_directories(root.Path() / "unc" / "server" / "share" / "dir");

    // The lookup ignores case, but the path reads back with the spelling found on disk.
    CEnvironment::SetCurrentDirectoryW(L"C:\\work\\SUB");
    EXPECT_EQ(CEnvironment::GetCurrentDirectoryW(), L"C:\\Work\\Sub");
    CEnvironment::SetCurrentDirectoryW(std::wstring(L"C:\\"));
    // The root of a drive keeps its backslash, since "C:" alone means something else in Windows
    // paths.
    EXPECT_EQ(CEnvironment::GetCurrentDirectoryW(), L"C:\\");
    CEnvironment::SetCurrentDirectoryW(L"\\\\server\\share\\dir");
    EXPECT_EQ(CEnvironment::GetCurrentDirectoryW(), L"\\\\server\\share\\dir");

    Orvena::Testing::TempDir outside;
    CEnvironment::SetCurrentDirectoryW(CString::FromUtf8(outside.Path().string()));
    // A directory outside the root has no drive letter and reads back as a native path. Symbolic
    // links are resolved on the expected side, because the system reports the working directory in
    // resolved form.
    EXPECT_EQ(CEnvironment::GetCurrentDirectoryW(),
              CString::FromUtf8(std::filesystem::weakly_canonical(outside.Path()).string()));

    // The code depends on what is missing: 2 when only the last part does not exist, 3 when a
    // directory on the way to it is absent.
    const std::pair<const wchar_t*, std::int32_t> failures[] = {
        {L"C:\\Work\\Missing", 2}, {L"C:\\Missing\\Deeper", 3}};
    for (const auto& [path, code] : failures) {
        try {
            CEnvironment::SetCurrentDirectoryW(path);
            ADD_FAILURE() << CString::ToMultiByte(path);
        } catch (const KVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetCode(), code) << CString::ToMultiByte(path);
        }
    }
    Orvena::Testing::WriteFile(root.Path() / "drive_c" / "file.txt", "x");
    try {
        // The path exists but is a file, which gets a code different from both kinds of missing
        // path.
        CEnvironment::SetCurrentDirectoryW(L"C:\\file.txt");
        ADD_FAILURE();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), 267);
    }
    EXPECT_THROW(CEnvironment::SetCurrentDirectoryW(nullptr), CArgumentNullException);
    EXPECT_THROW(CEnvironment::SetCurrentDirectoryW(L""), CArgumentException);
}

TEST(EnvironmentTest, MachineName) {
    char buffer[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminator in place even if the name is
    // cut.
    ASSERT_EQ(gethostname(buffer, sizeof(buffer) - 1), 0);
    const std::wstring full = CString::FromUtf8(buffer);
    // If the name has no dot, find returns npos and substr keeps the whole of it.
    const std::wstring host = full.substr(0, full.find(L'.'));
    EXPECT_EQ(CEnvironment::GetMachineName(KVWin32::ComputerNameDnsHostname), host);
    EXPECT_EQ(CEnvironment::GetMachineName(KVWin32::ComputerNameDnsFullyQualified), full);
    const std::wstring netbios = CEnvironment::GetMachineName(KVWin32::ComputerNameNetBIOS);
    EXPECT_LE(netbios.size(), 15u);
    // The NetBIOS name is limited to 15 characters, so a longer host name is cut and a shorter one
    // keeps its length.
    EXPECT_EQ(netbios.size(), std::min<std::size_t>(host.size(), 15));
    // Asks only that no lower-case letter is left, because digits and hyphens have no case.
    for (wchar_t c : netbios) EXPECT_FALSE(std::iswlower(c));
    try {
        CEnvironment::GetMachineName(static_cast<KVWin32::COMPUTER_NAME_FORMAT>(8));
        ADD_FAILURE();
    } catch (const KVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), 87);
    }
}

TEST(EnvironmentTest, ProcessorArchitectureIsTheMachines) {
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    const std::string machine = name.machine;
    // The expected value is fixed for the two named machines. On others it is the call's own
    // result, so the test makes no claim there.
    const KVWin32::WORD expected = machine == "x86_64"    ? KVWin32::PROCESSOR_ARCHITECTURE_AMD64
                                   : machine == "aarch64" ? KVWin32::PROCESSOR_ARCHITECTURE_ARM64
                                                          : CEnvironment::GetProcessorArchitecture();
    EXPECT_EQ(CEnvironment::GetProcessorArchitecture(), expected);
}

TEST(EnvironmentTest, AdministratorFollowsTheMachineSettings) {
    ScopedPlatformRoot root;
    // With no settings file in the fresh root, the answer follows the effective user id.
    EXPECT_EQ(CEnvironment::IsUserAdministrator(), geteuid() == 0);
    Orvena::Testing::WriteFile(root.Path() / "windows" / "system.ini", "administrator = yes\n");
    EXPECT_TRUE(CEnvironment::IsUserAdministrator());
    // The file is rewritten between calls and each answer must follow it, so the setting cannot be
    // cached for the life of the process.
    Orvena::Testing::WriteFile(root.Path() / "windows" / "system.ini", "administrator = no\n");
    EXPECT_FALSE(CEnvironment::IsUserAdministrator());
    Orvena::Testing::WriteFile(root.Path() / "windows" / "system.ini", "administrator = maybe\n");
    // A word that is neither yes nor no raises an error and does not fall back to the user id.
    EXPECT_THROW(CEnvironment::IsUserAdministrator(), KVWin32::CWin32Exception);
}

}  // namespace
