/*
 * The tests check the Windows version that a machine reports: built-in defaults without a settings
 * file, the values of windows/system.ini when there is one, and an error when that file can't be
 * understood. Each test works below its own platform root, and a COSVersion reads the settings
 * when it is constructed.
 */
#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVWin32/Nls.h"
#include "NativeFramework/KVCore/KVWin32/OSVersion.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace KVWin32;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

TEST(OSVersionTest, DefaultsToACurrentWorkstation) {
    ScopedPlatformRoot root;
    const COSVersion version;
    EXPECT_EQ(version.GetMajorVersion(), 10u);
    EXPECT_EQ(version.GetMinorVersion(), 0u);
    EXPECT_EQ(version.GetBuildNumber(), 22631u);
    EXPECT_EQ(version.GetProductType(), VER_NT_WORKSTATION);
    EXPECT_EQ(version.GetPlatformId(), VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(version.GetServicePack(), L"");
    EXPECT_EQ(version.GetSystemDefaultLanguage(), 0x0409);
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
}

TEST(OSVersionTest, ReportsTheMachinesConfiguredWindows) {
    ScopedPlatformRoot root;
    // The mixed spelling is deliberate: Version and productType show that the case of keys doesn't
    // matter, and the remark and section lines must be skipped. Version 6.1.7601 splits into major
    // 6, minor 1 and build 7601.
    WriteFile(root.Path() / "windows" / "system.ini",
              "# an old server\n"
              "[version]\n"
              "Version = 6.1.7601\n"
              "productType = server\n"
              "servicePack = Service Pack 1\n"
              "servicePackMajor = 1\n"
              "suiteMask = 0x0110\n"
              "language = 0x0407\n");
    const COSVersion version;
    EXPECT_EQ(version.GetMajorVersion(), 6u);
    EXPECT_EQ(version.GetMinorVersion(), 1u);
    EXPECT_EQ(version.GetBuildNumber(), 7601u);
    EXPECT_EQ(version.GetProductType(), VER_NT_SERVER);
    EXPECT_EQ(version.GetServicePack(), L"Service Pack 1");
    EXPECT_EQ(version.GetServicePackMajor(), 1);
    EXPECT_EQ(version.GetSuiteMask(), 0x0110);
    EXPECT_EQ(version.GetSystemDefaultLanguage(), 0x0407);
    EXPECT_EQ(GetThreadLocale(), 0x0407u);

    // A snapshot: later changes reach only new objects.
    WriteFile(root.Path() / "windows" / "system.ini", "version = 6.3\n");
    EXPECT_EQ(version.GetMinorVersion(), 1u);
    const COSVersion later;
    EXPECT_EQ(later.GetMinorVersion(), 3u);
    // The new file gives only 6.3, so the build is 0 and not the default 22631.
    EXPECT_EQ(later.GetBuildNumber(), 0u);
}

TEST(OSVersionTest, UnreadableSettingsAreAWin32Failure) {
    ScopedPlatformRoot root;
    // In turn: a version that is no number, an unknown product type, an unknown key, a line
    // without an equals sign, a version of four parts, and a language above the 16-bit limit of
    // 65535.
    for (const char* content : {"version = ten\n", "productType = desktop\n", "colour = blue\n", "version 10.0\n",
                                "version = 10.0.1.2\n", "language = 70000\n"}) {
        WriteFile(root.Path() / "windows" / "system.ini", content);
        try {
            COSVersion version;
            // Naming the content tells which of the settings was wrongly accepted.
            ADD_FAILURE() << content;
        } catch (const CWin32Exception& e) {
            EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_INVALID_DATA)) << content;
        }
    }
    // The thread locale never fails: it falls back to the default language.
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
}

}  // namespace
