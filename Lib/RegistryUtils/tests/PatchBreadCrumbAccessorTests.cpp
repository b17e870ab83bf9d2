/*
 * Checks that post-boot patch states written through CPatchBreadCrumbAccessor land in the registry
 * under parent, patch and instance key, and can be erased again. The PatchBreadCrumbTest cases
 * each create a ScopedPlatformRoot before touching the registry. Results are read directly through
 * KVWin32::CRegistryKey, not through the accessor, so a mistake shared by its recording and
 * erasing cannot hide itself. One case runs this same executable as a child process to do the
 * writing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Lib/RegistryUtils/PatchBreadCrumbAccessor.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Testing::ScopedPlatformRoot;
using RegistryUtils::CPatchBreadCrumbAccessor;

const wchar_t* const kParent = L"Software\\Microsoft\\Updates\\Brennick92";
const wchar_t* const kPatch = L"0f8fad5b-d9cb-469f-a165-70867728950e";

// A missing key gives `<no key>`, a text that no test records, so a lost key and a wrong state
// show up as different failures.
std::wstring InstallState(const std::wstring& instanceKey) {
    const auto key = KVWin32::CRegistryKey::LocalMachine.OpenSubKey(
        (std::wstring(kParent) + L"\\" + kPatch + L"\\" + instanceKey).c_str(), Platform::KEY_READ);
    return key.IsEmpty() ? L"<no key>" : key.GetValueString(L"InstallState");
}

bool Exists(const std::wstring& below) {
    return KVWin32::CRegistryKey::LocalMachine.SubKeyExists((std::wstring(kParent) + below).c_str());
}

// The child side: records two bread crumbs in the machine named by PLATFORM_ROOT.
TEST(BreadCrumbChild, DISABLED_Records) {
    CPatchBreadCrumbAccessor accessor(kParent);
    accessor.RecordPostBootPatchInstallationState(KVCore::CGuid::Parse(kPatch), L"Installed", std::nullopt);
    accessor.RecordPostBootPatchInstallationState(KVCore::CGuid::Parse(kPatch), L"Uninstalled", L"SQL2019");
}

TEST(PatchBreadCrumbTest, BreadCrumbsOfOneProcessReadBackInAnother) {
    ScopedPlatformRoot root;
    // The binary starts itself with just the writing test selected. The DISABLED_ prefix keeps
    // that test out of ordinary runs, so without the second flag the child would write nothing.
    const auto child = Orvena::Testing::RunProcess(
        std::filesystem::read_symlink("/proc/self/exe"),
        {"--gtest_filter=BreadCrumbChild.DISABLED_Records", "--gtest_also_run_disabled_tests"});
    ASSERT_EQ(child.exitStatus, 0) << child.output;
    EXPECT_EQ(InstallState(L"NotAnInstancePatch"), L"Installed");
    EXPECT_EQ(InstallState(L"SQL2019"), L"Uninstalled");
}

TEST(PatchBreadCrumbTest, EraseRemovesTheInstanceKeyAndKeepsThePatchKey) {
    ScopedPlatformRoot root;
    CPatchBreadCrumbAccessor accessor(kParent);
    const auto patch = KVCore::CGuid::Parse(kPatch);
    accessor.RecordPostBootPatchInstallationState(patch, L"Installed", L"A");
    accessor.RecordPostBootPatchInstallationState(patch, L"Installed", std::nullopt);
    // A key below the instance key makes the erase prove that it removes a whole tree, since a
    // plain registry delete refuses a key that has subkeys.
    KVWin32::CRegistryKey::LocalMachine.CreateSubKey((std::wstring(kParent) + L"\\" + kPatch + L"\\A\\Below").c_str());

    accessor.EraseBreadCrumb(patch, L"A");
    EXPECT_FALSE(Exists(std::wstring(L"\\") + kPatch + L"\\A"));
    EXPECT_EQ(InstallState(L"NotAnInstancePatch"), L"Installed");
    accessor.EraseBreadCrumb(patch, std::nullopt);
    EXPECT_TRUE(Exists(std::wstring(L"\\") + kPatch));
    EXPECT_FALSE(Exists(std::wstring(L"\\") + kPatch + L"\\NotAnInstancePatch"));
    accessor.EraseBreadCrumb(patch, L"NeverWritten");  // a missing bread crumb is no error
}

// An instance name comes from package data and names the key that erasing deletes with all
// below it: one that is empty or reaches another key is refused before anything changes.
TEST(PatchBreadCrumbTest, InstanceNamesThatAreNoKeyNameAreRefused) {
    ScopedPlatformRoot root;
    CPatchBreadCrumbAccessor accessor(kParent);
    const auto patch = KVCore::CGuid::Parse(kPatch);
    accessor.RecordPostBootPatchInstallationState(patch, L"Installed", L"Kept");
    // The empty name would address the patch key itself, the second climbs out of it, and the
    // third ends in a separator.
    for (const std::wstring& name : {std::wstring(), std::wstring(L"..\\..\\Other"), std::wstring(L"Kept\\")}) {
        EXPECT_THROW(accessor.RecordPostBootPatchInstallationState(patch, L"Installed", name), KVCore::CArgumentException);
        EXPECT_THROW(accessor.EraseBreadCrumb(patch, name), KVCore::CArgumentException);
    }
    // The refused calls must leave the earlier record untouched, even for `Kept\`, which differs
    // from its key by just a trailing backslash.
    EXPECT_EQ(InstallState(L"Kept"), L"Installed");
    EXPECT_FALSE(Exists(std::wstring(L"\\") + kPatch + L"\\.."));
    EXPECT_THROW(CPatchBreadCrumbAccessor(L""), KVCore::CArgumentException);
}

}  // namespace
