// Held loads against the system loader alone: a second held load whose needs earlier held loads
// answer, and a seeded batch of damaged library images, each given to the loader alone and to
// the gate, in programs of their own.
#include "Platform/Windows/Process/Modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/TestSupport/ElfImageMaker.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Lay(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Loads the library at the Windows path `path` as a checked library is loaded: held open for
// execution and read whole through the handle first. The handle stays open for the test's
// process, as a caller keeps it while it uses the library.
Platform::HMODULE LoadChecked(const std::wstring& path) {
    Platform::HANDLE held = Platform::CreateFileW(path.c_str(), Platform::GENERIC_READ | Platform::GENERIC_EXECUTE,
                                                  Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(held, Platform::INVALID_HANDLE_VALUE);
    char buffer[64 * 1024];
    Platform::DWORD read = 0;
    while (Platform::ReadFile(held, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    }
    return Platform::LoadLibraryW(path.c_str());
}

int Probe(Platform::HMODULE module) {
    const auto probe = reinterpret_cast<int (*)()>(Platform::GetProcAddress(module, "OrvenaModuleProbe"));
    return probe != nullptr ? probe() : -1;
}

// A held library whose dependency is no file beside it but a copy an earlier held load brought
// in (the process answers its name with that copy, by its DT_SONAME): the system loader's trial
// of the second load is given what the first load was given, so it maps and relocates the second
// library as the process will, and what kills the loader is refused in words; the whole library
// loads from its checked bytes, its need answered by the first load's copy.
TEST(HeldLoadChainTest, ANeedAnsweredByAnEarlierHeldLoadsCopyIsTriedWithThatCopy) {
    const std::string beside = Bytes(ORV_MODULE_PROBE_BESIDE);
    const struct {
        const char* name;
        std::string second;
        std::vector<std::string> refusal;  // none: it loads
    } cases[] = {
        {"the second library whole", beside, {}},
        {"a relocation outside every segment in the second library", Orvena::Testing::WithARelocationOutside(beside),
         {"C:\\Libraries\\Second\\Second.dll is not a library this platform can load",
          "the system loader, trying it apart, died of signal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Orvena::Testing::ScopedPlatformRoot root;
        const fs::path libraries = root.Path() / "drive_c" / "Libraries";
        Lay(libraries / "First" / "First.dll", beside);
        Lay(libraries / "First" / "libOrvenaModuleProbeDependency.so", Bytes(ORV_MODULE_PROBE_DEPENDENCY));
        Lay(libraries / "Second" / "Second.dll", c.second);
        Orvena::Testing::ExpectInOwnProcess([&] {
            Platform::HMODULE first = LoadChecked(L"C:\\Libraries\\First\\First.dll");
            ASSERT_NE(first, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
            EXPECT_EQ(Probe(first), 43);
            Platform::HMODULE second = LoadChecked(L"C:\\Libraries\\Second\\Second.dll");
            const std::string said = Platform::ToUtf8(Platform::GetLastLoadFailureText());
            if (c.refusal.empty()) {
                ASSERT_NE(second, nullptr) << said;
                EXPECT_EQ(Probe(second), 43);
            } else {
                EXPECT_EQ(second, nullptr);
                EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT)) << said;
                for (const auto& part : c.refusal) EXPECT_THAT(said, HasSubstr(part));
                EXPECT_EQ(Probe(first), 43);
            }
        });
    }
}

}  // namespace
