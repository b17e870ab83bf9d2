#include "Platform/AgentCommon/RegistryFunctions.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Registry/Registry.h"

namespace {

using namespace Orvena::Common;
using Orvena::Testing::ScopedPlatformRoot;

constexpr const char* kTokenKey = "Software\\Orvena\\Ruraz9\\TOKEN";

// Where a selector's keys really live, seen through the platform calls in the native view.
struct HiveCase {
    const char* label;
    HKeyMap selector;
    Platform::HKEY root;
    const wchar_t* physicalPath;
};

class RegistryFunctionsHiveTest : public ::testing::TestWithParam<HiveCase> {};

TEST_P(RegistryFunctionsHiveTest, SelectorNamesItsHiveAndView) {
    ScopedPlatformRoot root;
    const HiveCase& c = GetParam();
    ASSERT_FALSE(Win32Functions::ExistsRegistry(kTokenKey, c.selector));
    ASSERT_TRUE(Win32Functions::CreateRegistryKey(kTokenKey, c.selector));
    ASSERT_TRUE(Win32Functions::ExistsRegistry(kTokenKey, c.selector));
    ASSERT_TRUE(Win32Functions::SetStringToRegistry(kTokenKey, "tok", "", c.selector));

    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::RegOpenKeyExW(c.root, c.physicalPath, 0, Platform::KEY_READ | Platform::KEY_WOW64_64KEY, &key),
              Platform::ERROR_SUCCESS);
    Platform::DWORD type = 0, size = 0;
    EXPECT_EQ(Platform::RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size), Platform::ERROR_SUCCESS);
    EXPECT_EQ(type, Platform::REG_SZ);
    EXPECT_EQ(size, 4 * sizeof(wchar_t));
    Platform::RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, RegistryFunctionsHiveTest,
    ::testing::Values(
        HiveCase{"LocalMachine", HKeyMap::LocalMachine, HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\TOKEN"},
        HiveCase{"LocalMachine32", HKeyMap::LocalMachine32, HKEY_LOCAL_MACHINE,
                 L"Software\\WOW6432Node\\Orvena\\Ruraz9\\TOKEN"},
        HiveCase{"CurrentUser", HKeyMap::CurrentUser, HKEY_CURRENT_USER, L"Software\\Orvena\\Ruraz9\\TOKEN"},
        HiveCase{"Users", HKeyMap::Users, HKEY_USERS, L"Software\\Orvena\\Ruraz9\\TOKEN"},
        HiveCase{"ClassesRoot", HKeyMap::ClassesRoot, HKEY_CLASSES_ROOT, L"Software\\Orvena\\Ruraz9\\TOKEN"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RegistryFunctionsTest, StringsRoundTripAsUtf8) {
    ScopedPlatformRoot root;
    const auto hive = HKeyMap::LocalMachine32;
    ASSERT_TRUE(Win32Functions::CreateRegistryKey(kTokenKey, hive));
    const std::string token = "t\xC3\xB6ken-\xF0\x9D\x84\x9E";  // "töken-" and a G clef
    ASSERT_TRUE(Win32Functions::SetStringToRegistry(kTokenKey, token, "", hive));
    EXPECT_EQ(Win32Functions::GetStringFromRegistry(kTokenKey, "", hive), token);
    ASSERT_TRUE(Win32Functions::SetStringToRegistry(kTokenKey, "", "Named", hive));
    EXPECT_EQ(Win32Functions::GetStringFromRegistry(kTokenKey, "named", hive), "");
    EXPECT_EQ(Win32Functions::GetStringFromRegistry(kTokenKey, "", hive), token);
}

TEST(RegistryFunctionsTest, FailuresAreFalseOrEmpty) {
    ScopedPlatformRoot root;
    const auto hive = HKeyMap::LocalMachine32;
    EXPECT_EQ(Win32Functions::GetStringFromRegistry(kTokenKey, "", hive), "");
    EXPECT_FALSE(Win32Functions::SetStringToRegistry(kTokenKey, "tok", "", hive));  // no key
    EXPECT_FALSE(Win32Functions::CreateRegistryKey(kTokenKey, static_cast<HKeyMap>(77)));
    EXPECT_FALSE(Win32Functions::ExistsRegistry(kTokenKey, static_cast<HKeyMap>(77)));

    ASSERT_TRUE(Win32Functions::CreateRegistryKey(kTokenKey, hive));
    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\TOKEN", 0,
                                      Platform::KEY_WRITE | Platform::KEY_WOW64_32KEY, &key),
              Platform::ERROR_SUCCESS);
    const Platform::DWORD number = 7;
    ASSERT_EQ(Platform::RegSetValueExW(key, L"", 0, Platform::REG_DWORD, reinterpret_cast<const Platform::BYTE*>(&number),
                                       sizeof number),
              Platform::ERROR_SUCCESS);
    Platform::RegCloseKey(key);
    EXPECT_EQ(Win32Functions::GetStringFromRegistry(kTokenKey, "", hive), "");  // not a string

    ASSERT_TRUE(Platform::InjectRegistryFault(
        Platform::RegistryFault{Platform::RegistryCall::SetValue, L"", Platform::ERROR_ACCESS_DENIED, 1}));
    EXPECT_FALSE(Win32Functions::SetStringToRegistry(kTokenKey, "tok", "", hive));
    EXPECT_TRUE(Win32Functions::SetStringToRegistry(kTokenKey, "tok", "", hive));
}

}  // namespace
