#include "Platform/Windows/Process/Modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/VersionResource.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using ::testing::HasSubstr;

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` over the start of the file at `path`, in place: the same file, not a new one
// renamed over it, as anyone who may write to its folder could.
void WriteInPlace(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// What the library's export answers; -1 when it has none.
int Probe(Platform::HMODULE module) {
    const auto probe = reinterpret_cast<int (*)()>(Platform::GetProcAddress(module, "OrvenaModuleProbe"));
    return probe != nullptr ? probe() : -1;
}

// The first number of the version of the file at `path`, as the version calls read it; -1 when
// they read none.
int VersionOf(const std::wstring& path) {
    const Platform::DWORD size = Platform::GetFileVersionInfoSizeW(path.c_str(), nullptr);
    if (size == 0) return -1;
    std::vector<std::uint8_t> block(size);
    void* value = nullptr;
    Platform::UINT length = 0;
    if (!Platform::GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !Platform::VerQueryValueW(block.data(), L"\\", &value, &length)) {
        return -1;
    }
    Platform::VS_FIXEDFILEINFO info{};
    std::memcpy(&info, value, sizeof(info));
    return static_cast<int>(info.dwFileVersionMS >> 16);
}

// A library file held open for execution, as a caller that checks a library before it loads it
// holds it; the check reads the file through the handle.
class HeldLibrary {
public:
    explicit HeldLibrary(const std::wstring& path)
        : _handle(Platform::CreateFileW(path.c_str(), Platform::GENERIC_READ | Platform::GENERIC_EXECUTE,
                                        Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING, 0, nullptr)) {}
    ~HeldLibrary() {
        if (IsHeld()) Platform::CloseHandle(_handle);
    }
    HeldLibrary(const HeldLibrary&) = delete;
    HeldLibrary& operator=(const HeldLibrary&) = delete;

    bool IsHeld() const { return _handle != Platform::INVALID_HANDLE_VALUE && _handle != nullptr; }
    // The whole file, as read through the handle.
    std::string Check() const {
        std::string bytes;
        char buffer[64 * 1024];
        Platform::DWORD read = 0;
        while (Platform::ReadFile(_handle, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
        return bytes;
    }

private:
    Platform::HANDLE _handle;
};

class ModulesTest : public ::testing::Test {
protected:
    // Copies the built library `built` to C:\Libraries\<name>; its Windows path.
    std::wstring Install(const char* built, const std::string& name) {
        const std::filesystem::path folder = m_root.Path() / "drive_c" / "Libraries";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(built, folder / name, std::filesystem::copy_options::overwrite_existing);
        return L"C:\\Libraries\\" + Platform::FromUtf8(name);
    }

    Orvena::Testing::ScopedPlatformRoot m_root;
};

// Another library's bytes, as long as the first library's file: what a write into the checked
// file, after its check, leaves there.
std::string OtherBytesOfTheSameLength() {
    std::string other = ReadBytes(ORV_MODULE_PROBE_B);
    const std::size_t length = std::filesystem::file_size(ORV_MODULE_PROBE_A);
    EXPECT_LT(other.size(), length);
    other.resize(length, '\0');
    return other;
}

// A library written in place after its check, before it is loaded and while it loads, is never
// what runs or what its version is read from: the checked bytes are.
TEST_F(ModulesTest, ALibraryWrittenInPlaceAfterItsCheckIsNotWhatRuns) {
    const std::wstring path = Install(ORV_MODULE_PROBE_A, "Probe.dll");
    const std::filesystem::path file = Platform::MapPath(path);
    const std::string checked = ReadBytes(file);
    const std::string other = OtherBytesOfTheSameLength();
    HeldLibrary held(path);
    ASSERT_TRUE(held.IsHeld());
    ASSERT_EQ(held.Check(), checked);

    WriteInPlace(file, other);
    ASSERT_EQ(ReadBytes(file), other);
    EXPECT_EQ(held.Check(), "");  // the handle read to its end
    EXPECT_EQ(VersionOf(path), 1);
    Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
    EXPECT_EQ(Probe(module), 1);
    EXPECT_TRUE(Platform::FreeLibrary(module));

    // Writes that go on while the library loads, one way and back, change nothing either.
    std::atomic<bool> done = false;
    std::thread writer([&] {
        while (!done) {
            WriteInPlace(file, other);
            WriteInPlace(file, checked);
        }
    });
    for (int load = 0; load < 20; ++load) {
        module = Platform::LoadLibraryW(path.c_str());
        if (module == nullptr) {
            ADD_FAILURE() << Platform::ToUtf8(Platform::GetLastLoadFailureText());
            break;
        }
        EXPECT_EQ(Probe(module), 1);
        EXPECT_EQ(VersionOf(path), 1);
        Platform::FreeLibrary(module);
    }
    done = true;
    writer.join();
}

// Two handles on one file share what the first check read: a library checked through one and
// loaded through another, opened after a write, is loaded as checked.
TEST_F(ModulesTest, AHandleOpenedAfterTheWriteLoadsWhatTheFirstOneChecked) {
    const std::wstring path = Install(ORV_MODULE_PROBE_A, "Probe.dll");
    HeldLibrary checker(path);
    ASSERT_FALSE(checker.Check().empty());
    WriteInPlace(Platform::MapPath(path), OtherBytesOfTheSameLength());
    HeldLibrary loader(path);
    Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
    EXPECT_EQ(Probe(module), 1);
    Platform::FreeLibrary(module);
}

// A library whose RUNPATH names $ORIGIN finds its dependency beside it, held or not; without
// the dependency the load fails as a module not found, and says which one.
TEST_F(ModulesTest, ADependencyBesideTheLibraryIsFoundThroughItsOrigin) {
    const std::wstring path = Install(ORV_MODULE_PROBE_BESIDE, "Beside.dll");
    const std::string dependency = std::filesystem::path(ORV_MODULE_PROBE_DEPENDENCY).filename().string();
    Install(ORV_MODULE_PROBE_DEPENDENCY, dependency);
    for (const bool holding : {true, false}) {
        SCOPED_TRACE(holding ? "held" : "by its path");
        std::optional<HeldLibrary> held;
        if (holding) held.emplace(path);
        Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
        EXPECT_EQ(Probe(module), 43);
        EXPECT_TRUE(Platform::FreeLibrary(module));
    }
    std::filesystem::remove(Platform::MapPath(L"C:\\Libraries\\" + Platform::FromUtf8(dependency)));
    HeldLibrary held(path);
    EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
    EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_MOD_NOT_FOUND));
    EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()), HasSubstr(dependency));
}

// A library cut short after its headers, as a half-written file is, is refused as a bad image
// that says so, held or by its path; the loader, given it, would map segments past the end of the
// file and the process would die of SIGBUS. Each load runs in a child, where a crash shows as one.
TEST_F(ModulesTest, ALibraryCutShortIsRefusedInWordsAndNeverCrashes) {
    const std::string whole = ReadBytes(ORV_MODULE_PROBE_A);
    for (const std::size_t length : {std::size_t{100}, std::size_t{600}, whole.size() / 4, whole.size() / 2}) {
        const std::wstring path = Install(ORV_MODULE_PROBE_A, "Short" + std::to_string(length) + ".dll");
        std::filesystem::resize_file(Platform::MapPath(path), length);
        for (const bool holding : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + (holding ? " bytes, held" : " bytes, by its path"));
            Orvena::Testing::ExpectInOwnProcess([&] {
                std::optional<HeldLibrary> held;
                if (holding) held.emplace(path);
                EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
                EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
                const std::string words = Platform::ToUtf8(Platform::GetLastLoadFailureText());
                EXPECT_THAT(words, HasSubstr("Short" + std::to_string(length) + ".dll"));
                EXPECT_THAT(words, ::testing::Not(HasSubstr("/proc/self/fd")));
            });
        }
    }
}

// The highest descriptor number open in this process.
int HighestDescriptor() {
    int highest = 2;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
        }
        ::closedir(folder);
    }
    return highest;
}

// Out of descriptors, a held library's load fails with that error, in words, and the library is
// not loaded by its path instead.
TEST_F(ModulesTest, OutOfDescriptorsAHeldLibraryIsNotLoadedByItsPath) {
    const std::wstring path = Install(ORV_MODULE_PROBE_A, "Probe.dll");
    Orvena::Testing::ExpectInOwnProcess([&] {
        HeldLibrary held(path);
        ASSERT_FALSE(held.Check().empty());
        // Every number below a lowered limit taken: the next descriptor, the loader's, has none
        // left. The checks come after the descriptors are back: the sanitizers need some.
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        const rlimit lowered{static_cast<rlim_t>(HighestDescriptor() + 1), before.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<int> filling;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filling.push_back(fd);
        Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
        const Platform::DWORD error = Platform::GetLastError();
        for (const int fd : filling) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(error, static_cast<Platform::DWORD>(Platform::ERROR_TOO_MANY_OPEN_FILES));
        EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()), HasSubstr("Too many open files"));
        EXPECT_EQ(dlopen(Platform::MapPath(path).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        EXPECT_EQ(Platform::GetModuleHandleW(L"Probe.dll"), nullptr);
    });
}

// No count of tries limits how many libraries load from their copies: 32 at once all load, each
// its own, and again after all were freed, when the numbers the first ones had come back.
TEST_F(ModulesTest, ThirtyTwoHeldLibrariesAllLoad) {
    constexpr int kLibraries = 32;
    for (const char* built : {ORV_MODULE_PROBE_A, ORV_MODULE_PROBE_B}) {
        const int expected = built == std::string(ORV_MODULE_PROBE_A) ? 1 : 2;
        std::vector<std::unique_ptr<HeldLibrary>> held;
        std::vector<Platform::HMODULE> modules;
        for (int i = 0; i < kLibraries; ++i) {
            const std::wstring path = Install(built, "Probe" + std::to_string(i) + ".dll");
            held.push_back(std::make_unique<HeldLibrary>(path));
            Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
            ASSERT_NE(module, nullptr) << i << ": " << Platform::ToUtf8(Platform::GetLastLoadFailureText());
            EXPECT_THAT(modules, ::testing::Not(::testing::Contains(module))) << i;
            modules.push_back(module);
        }
        for (Platform::HMODULE module : modules) {
            EXPECT_EQ(Probe(module), expected);
            EXPECT_TRUE(Platform::FreeLibrary(module));
        }
    }
}

}  // namespace
