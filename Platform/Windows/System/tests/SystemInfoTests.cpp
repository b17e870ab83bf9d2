/*
 * Checks the system information calls against fixed names and against what Linux itself reports.
 * Language names are compared with known locale IDs, the processor architecture with uname, and
 * the total memory with /proc/meminfo, so the second test adapts to the machine it runs on.
 */
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/SystemInfo.h"

namespace {

using namespace Platform;

TEST(SystemInfoTest, LanguageNamesComeFromWindowsLocaleIds) {
    struct Case {
        LCID locale;
        const wchar_t* name;
    };
    for (const Case& c : {Case{1033, L"English (United States)"}, Case{0x0C0A, L"Spanish (Spain)"},
                          Case{0x0416, L"Portuguese (Brazil)"}, Case{0x0407, L"German (Germany)"}}) {
        wchar_t name[64];
        const int written = GetLocaleInfoW(c.locale, LOCALE_SLANGUAGE, name, 64);
        // The count includes the terminating null: "German (Germany)" has 16 characters and gives
        // 17. Asking with no buffer gives the same number.
        EXPECT_EQ(written, static_cast<int>(std::wcslen(c.name)) + 1);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(GetLocaleInfoW(c.locale, LOCALE_SLANGUAGE, nullptr, 0), written);
    }
    // Four characters can't hold the name, so the result is 0 and the reason is in the last error.
    wchar_t small[4];
    EXPECT_EQ(GetLocaleInfoW(1033, LOCALE_SLANGUAGE, small, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetLocaleInfoW(1033, 0x1001, small, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(SystemInfoTest, TheArchitectureAndMemoryAreThisMachines) {
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    const std::string machine = name.machine;
    // On any other machine type the expected value is the reported one, so the comparison holds by
    // itself.
    const WORD expected = machine == "x86_64"    ? PROCESSOR_ARCHITECTURE_AMD64
                          : machine == "aarch64" ? PROCESSOR_ARCHITECTURE_ARM64
                                                 : system.wProcessorArchitecture;
    EXPECT_EQ(system.wProcessorArchitecture, expected);
    EXPECT_GE(system.dwNumberOfProcessors, 1u);

    MEMORYSTATUSEX memory{};
    EXPECT_FALSE(GlobalMemoryStatusEx(&memory)) << "the record's length must be set";
    memory.dwLength = sizeof(memory);
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kilobytes = 0;
    // The first line holds the total in kilobytes, hence the division by 1024 below.
    meminfo >> key >> kilobytes;
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_EQ(memory.ullTotalPhys / 1024, kilobytes);
    EXPECT_LE(memory.ullAvailPhys, memory.ullTotalPhys);
    EXPECT_LE(memory.dwMemoryLoad, 100u);
}

}  // namespace
