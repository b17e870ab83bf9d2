/*
 * The tests run CRegistryKey against the registry of a temporary platform root: reading and
 * writing values, opening, creating and deleting keys, and the errors these raise. They start from
 * the predefined roots, mostly LocalMachine, and reach other keys by relative paths. Opening a
 * missing key yields an empty object, and only its later use throws. Value types that SetValue
 * doesn't write are stored by a direct platform call. The final test reads what a new machine
 * already contains, in the 64-bit and the 32-bit view.
 */
#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace KVCore;
using namespace KVWin32;

// The copy it returns lets the tests compare the code, message or parameter name in a single
// expression.
template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

// Stores bytes as they are, with any type, which SetValue can't do. The size is in bytes, not
// characters. A failed assertion leaves just this helper, and the calling test goes on.
void SetRaw(const CRegistryKey& key, const wchar_t* name, Platform::DWORD type, const void* data, Platform::DWORD size) {
    ASSERT_EQ(Platform::RegSetValueExW(key.GetHandle(), name, 0, type, static_cast<const Platform::BYTE*>(data), size),
              Platform::ERROR_SUCCESS);
}

class RegistryKeyTest : public ::testing::Test {
protected:
    // A new root for each test, so keys left behind by one can't influence another.
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(RegistryKeyTest, RootsAreThePredefinedKeys) {
    EXPECT_EQ(CRegistryKey::LocalMachine.GetHandle(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(CRegistryKey::ClassesRoot.GetHandle(), HKEY_CLASSES_ROOT);
    EXPECT_EQ(CRegistryKey::Users.GetHandle(), HKEY_USERS);
    EXPECT_EQ(CRegistryKey::LocalMachine.GetViewBits(), 0u);
}

TEST_F(RegistryKeyTest, ValuesReadAsTheirTypesSay) {
    const CRegistryKey key = CRegistryKey::LocalMachine.CreateSubKey(L"SOFTWARE\\Orvena\\Deploy");
    key.SetValue(L"Plain", L"value");
    // Written as Plain and read as plain: value names ignore case.
    EXPECT_EQ(key.GetValueString(L"plain"), L"value");
    // A missing value reads as an empty string, so a caller can't tell it from a stored empty one
    // by this call.
    EXPECT_EQ(key.GetValueString(L"Missing"), L"");

    const Platform::DWORD number = 5;
    SetRaw(key, L"Number", Platform::REG_DWORD, &number, sizeof(number));
    // A number is not converted to text; reading it as a string fails with code 13.
    EXPECT_EQ(Catch<CWin32Exception>([&] { key.GetValueString(L"Number"); }).GetCode(), 13);

    const wchar_t doubled[] = L"two\0\0";
    // Five characters are stored: t, w, o and two nulls. Reading drops one null, so four remain,
    // and the expected string needs its explicit length because it would otherwise end at the
    // first null.
    SetRaw(key, L"Doubled", Platform::REG_SZ, doubled, 5 * sizeof(wchar_t));
    EXPECT_EQ(key.GetValueString(L"Doubled"), std::wstring(L"two\0", 4)) << "one terminator is dropped";

    CEnvironment::SetEnvironmentVariableW(L"KVTESTWINDIR", L"C:\\Windows");
    // The size passed below includes the terminator, so the expanded text must also come out
    // without it.
    const wchar_t expand[] = L"%KVTESTWINDIR%\\x";
    SetRaw(key, L"Expand", Platform::REG_EXPAND_SZ, expand, sizeof(expand));
    EXPECT_EQ(key.GetValueString(L"Expand"), L"C:\\Windows\\x");
    CEnvironment::SetEnvironmentVariableW(L"KVTESTWINDIR", L"");
    // The same stored value now fails: expansion happens at each read, with the environment of
    // that moment.
    Catch<CArgumentException>([&] { key.GetValueString(L"Expand"); });

    EXPECT_EQ(Catch<CArgumentNullException>([&] { key.SetValue(nullptr, L"x"); }).GetParamName(), L"name");
    EXPECT_EQ(Catch<CArgumentNullException>([&] { key.SetValue(L"x", nullptr); }).GetParamName(), L"value");
}

TEST_F(RegistryKeyTest, MissingSubKeysAndEmptyKeys) {
    const CRegistryKey missing = CRegistryKey::LocalMachine.OpenSubKey(L"SOFTWARE\\Nothing", Platform::KEY_READ);
    EXPECT_TRUE(missing.IsEmpty());
    // The message is checked too, since the exception type alone wouldn't show that the empty
    // handle was the cause.
    auto invalid = Catch<CInvalidOperationException>([&] { missing.GetValueString(L"x"); });
    EXPECT_NE(invalid.GetMessage().find(L"The handle is invalid"), std::wstring::npos);
    EXPECT_FALSE(CRegistryKey::LocalMachine.SubKeyExists(L"SOFTWARE\\Nothing"));
    EXPECT_EQ(Catch<CArgumentNullException>([] { CRegistryKey::LocalMachine.OpenSubKey(nullptr, 0); }).GetParamName(),
              L"name");
    // Deleting a key that doesn't exist is no error; an exception here would fail the test.
    CRegistryKey::LocalMachine.DeleteSubKey(L"SOFTWARE\\Nothing");
}

TEST_F(RegistryKeyTest, DeleteSubKeyRemovesTheWholeTree) {
    const CRegistryKey root = CRegistryKey::LocalMachine.CreateSubKey(L"SOFTWARE\\Tree");
    // Creates the missing levels A and B on the way to C, which gives the deletion below a tree of
    // several levels.
    root.CreateSubKey(L"A\\B\\C").SetValue(L"v", L"1");
    root.CreateSubKey(L"A\\D").SetValue(L"v", L"2");
    root.CreateSubKey(L"E");
    EXPECT_TRUE(CRegistryKey::LocalMachine.SubKeyExists(L"SOFTWARE\\Tree\\A\\B\\C"));
    const CRegistryKey copy = root;  // copies share the key
    // Deletes through the copy and checks through the original, as both stand for the same key.
    // Its sibling E must survive.
    copy.DeleteSubKey(L"A");
    EXPECT_FALSE(root.SubKeyExists(L"A"));
    EXPECT_TRUE(root.SubKeyExists(L"E"));
    CRegistryKey::LocalMachine.DeleteSubKey(L"SOFTWARE\\Tree");
    EXPECT_FALSE(CRegistryKey::LocalMachine.SubKeyExists(L"SOFTWARE\\Tree"));
}

TEST_F(RegistryKeyTest, RegistryErrorsCarryTheName) {
    // The platform is told to refuse the creation of a key, since an access error is hard to
    // provoke otherwise. It must be set up before the call it should hit.
    ASSERT_TRUE(Platform::InjectRegistryFault({Platform::RegistryCall::CreateKey, L"", Platform::ERROR_ACCESS_DENIED, 1}));
    auto denied = Catch<CWin32Exception>([] { CRegistryKey::LocalMachine.CreateSubKey(L"SOFTWARE\\Locked"); });
    EXPECT_EQ(denied.GetCode(), 5);
    EXPECT_NE(denied.GetMessage().find(L"SOFTWARE\\Locked"), std::wstring::npos);
}

}  // namespace

namespace {

// A fresh machine looks installed to the orchestrator too: what its registry wrapper reads in
// either view is what a new Windows installation of the machine's description holds.
TEST(RegistryKeyFreshMachineTest, SeededValuesReadInBothViews) {
    Orvena::Testing::ScopedPlatformRoot root;
    // Pairs the access bits that choose a view with the program folder expected there.
    struct View {
        Platform::REGSAM bits;
        const wchar_t* programFiles;
    };
    for (const View& view : {View{Platform::KEY_WOW64_64KEY, L"C:\\Program Files"},
                             View{Platform::KEY_WOW64_32KEY, L"C:\\Program Files (x86)"}}) {
        const CRegistryKey nt = CRegistryKey::LocalMachine.OpenSubKey(
            L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", Platform::KEY_READ | view.bits);
        // An empty key would throw at the first read, so the test stops here and names the view.
        ASSERT_FALSE(nt.IsEmpty()) << view.bits;
        EXPECT_EQ(nt.GetValueString(L"SystemRoot"), L"C:\\Windows");
        EXPECT_EQ(nt.GetValueString(L"ProductName"), L"Windows 11 Pro");
        EXPECT_EQ(nt.GetValueString(L"DisplayVersion"), L"23H2");
        EXPECT_EQ(nt.GetValueString(L"CurrentBuild"), L"22631");
        const CRegistryKey windows = CRegistryKey::LocalMachine.OpenSubKey(
            L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", Platform::KEY_READ | view.bits);
        ASSERT_FALSE(windows.IsEmpty()) << view.bits;
        // This is the value that differs between the views; the one with (x86) in its name is the
        // same in both.
        EXPECT_EQ(windows.GetValueString(L"ProgramFilesDir"), view.programFiles);
        EXPECT_EQ(windows.GetValueString(L"ProgramFilesDir (x86)"), L"C:\\Program Files (x86)");
    }
}

}  // namespace
