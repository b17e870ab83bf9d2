#include "Platform/Windows/Process/Modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "Platform/TestSupport/ElfImageMaker.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/SystemLibraries.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/LoaderProbe.h"
#include "Platform/Windows/Process/VersionResource.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace {

// What runs once right before the next open of a library by the loader in this program (a
// dlopen that opens, not one asking with RTLD_NOLOAD), then is cleared: a held load opens nothing
// before the system loader's trial of it has ended, so a test acts there between that trial and
// the load itself, as a writer racing the load could.
std::function<void()>& BeforeTheLoadersNextOpen() {
    static std::function<void()> before;
    return before;
}

}  // namespace

// Every dlopen of this test program passes here before the loader's own.
extern "C" void* dlopen(const char* file, int mode) noexcept {
    static const auto next = reinterpret_cast<void* (*)(const char*, int)>(::dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && (mode & RTLD_NOLOAD) == 0 && BeforeTheLoadersNextOpen()) {
        const std::function<void()> before = std::move(BeforeTheLoadersNextOpen());
        BeforeTheLoadersNextOpen() = nullptr;
        before();
    }
    return next(file, mode);
}

namespace {

using ::testing::HasSubstr;
using Orvena::Testing::SystemFileNamedOtherThanItsSoname;
using Orvena::Testing::SystemLibrary;
using Orvena::Testing::WithACopyOutsideOf;
using Orvena::Testing::WithReadOnlyDynamicSegment;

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
    Platform::HANDLE Handle() const { return _handle; }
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

// A library whose RUNPATH names $ORIGIN and the dependency it finds beside it, as built and as
// what replaces the dependency; with and without a DT_SONAME on the dependency. Held, a
// dependency's copy is loaded before the library and matched to the needed name by its
// DT_SONAME: one without is refused in words, the loader having no name to hand it by.
struct BesideCase {
    const char* name;
    const char* library;
    const char* dependency;
    const char* replaced;
    bool matched;  // the dependency's DT_SONAME is the name the library needs
};
constexpr BesideCase kBesideCases[] = {
    {"with a soname", ORV_MODULE_PROBE_BESIDE, ORV_MODULE_PROBE_DEPENDENCY, ORV_MODULE_PROBE_DEPENDENCY_REPLACED, true},
    {"without a soname", ORV_MODULE_PROBE_BESIDE_BARE, ORV_MODULE_PROBE_BARE_DEPENDENCY,
     ORV_MODULE_PROBE_BARE_DEPENDENCY_REPLACED, false},
};

// What a held load of a BesideCase's library gives: the checked dependency's answer, or the
// refusal of a dependency the loader would not match to its name.
void ExpectHeldBesideLoad(const BesideCase& c, Platform::HMODULE module) {
    if (!c.matched) {
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
        EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()),
                    HasSubstr("is refused: it has no DT_SONAME, so the loader would not take its checked copy"));
        return;
    }
    ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
    EXPECT_EQ(Probe(module), 43);
    EXPECT_TRUE(Platform::FreeLibrary(module));
}

// A library whose RUNPATH names $ORIGIN finds its dependency beside it, held or not; held, a
// dependency without a DT_SONAME is refused in words; without the dependency the load fails as a
// module not found, and says which one. Each case runs in a child: the loader keeps what a case
// loaded.
TEST_F(ModulesTest, ADependencyBesideTheLibraryIsFoundThroughItsOrigin) {
    for (const auto& c : kBesideCases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Install(c.library, "Beside.dll");
        const std::string dependency = std::filesystem::path(c.dependency).filename().string();
        Install(c.dependency, dependency);
        Orvena::Testing::ExpectInOwnProcess([&] {
            for (const bool holding : {true, false}) {
                SCOPED_TRACE(holding ? "held" : "by its path");
                std::optional<HeldLibrary> held;
                if (holding) held.emplace(path);
                Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
                if (holding) {
                    ExpectHeldBesideLoad(c, module);
                    continue;
                }
                ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
                EXPECT_EQ(Probe(module), 43);
                EXPECT_TRUE(Platform::FreeLibrary(module));
            }
        });
        Orvena::Testing::ExpectInOwnProcess([&] {
            std::filesystem::remove(Platform::MapPath(L"C:\\Libraries\\" + Platform::FromUtf8(dependency)));
            HeldLibrary held(path);
            EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
            EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_MOD_NOT_FOUND));
            EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()), HasSubstr(dependency));
        });
    }
}

// A dependency beside a held library, replaced after the library's check (renamed over, or
// written in place) and before its load, is not what runs: the one beside it at the check is
// (one without a DT_SONAME is refused, never the replacement run). Loaded by its path, the library takes the replacement, which is
// what tells the two apart.
TEST_F(ModulesTest, ADependencyReplacedAfterTheCheckIsNotWhatRuns) {
    for (const auto& c : kBesideCases) {
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inPlace ? ", written in place" : ", renamed over"));
            const std::wstring path = Install(c.library, "Beside.dll");
            const std::string dependency = std::filesystem::path(c.dependency).filename().string();
            const std::filesystem::path file = Platform::MapPath(Install(c.dependency, dependency));
            Orvena::Testing::ExpectInOwnProcess([&] {
                HeldLibrary held(path);
                ASSERT_FALSE(held.Check().empty());
                if (inPlace) {
                    std::string replacement = ReadBytes(c.replaced);
                    ASSERT_EQ(replacement.size(), std::filesystem::file_size(file));
                    WriteInPlace(file, replacement);
                } else {
                    const std::filesystem::path staged = file.parent_path() / "staged";
                    std::filesystem::copy_file(c.replaced, staged);
                    std::filesystem::rename(staged, file);
                }
                ExpectHeldBesideLoad(c, Platform::LoadLibraryW(path.c_str()));
            });
            Orvena::Testing::ExpectInOwnProcess([&] {
                std::filesystem::copy_file(c.replaced, file, std::filesystem::copy_options::overwrite_existing);
                Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
                ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
                EXPECT_EQ(Probe(module), 99);
            });
        }
    }
}

// The first program header of type `type` in the ELF image `bytes` (of this machine's class).
ElfW(Phdr)* ProgramHeader(std::string& bytes, std::uint32_t type) {
    ElfW(Ehdr) header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        auto* program = reinterpret_cast<ElfW(Phdr)*>(bytes.data() + header.e_phoff + i * sizeof(ElfW(Phdr)));
        if (program->p_type == type) return program;
    }
    return nullptr;
}

// Images of the probe library cut short, or whose headers give sizes that wrap when added to
// their offsets, as a half-written or a hostile file does: each refused as a bad image in words
// that say so, held or by its path. The loader, given one, would map segments past the end of the
// file and the process would die of SIGBUS. Each load runs in a child, where a crash shows as one.
TEST_F(ModulesTest, ALibraryCutShortIsRefusedInWordsAndNeverCrashes) {
    const std::string whole = ReadBytes(ORV_MODULE_PROBE_A);
    std::string wrappingSegment = whole;
    ProgramHeader(wrappingSegment, PT_LOAD)->p_offset = ~ElfW(Off){0} - 0xFFF;
    ProgramHeader(wrappingSegment, PT_LOAD)->p_filesz = 0x2000;
    std::string wrappingTable = whole;
    reinterpret_cast<ElfW(Ehdr)*>(wrappingTable.data())->e_phoff = ~ElfW(Off){0} - 0x10;
    const struct {
        std::string name;
        std::string bytes;
        const char* words;
    } cases[] = {
        {"100 bytes", whole.substr(0, 100), "is cut short: its program headers reach past its end (100 bytes)"},
        {"600 bytes", whole.substr(0, 600), "is cut short: a loadable segment"},
        {"a quarter", whole.substr(0, whole.size() / 4), "is cut short: a loadable segment"},
        {"a half", whole.substr(0, whole.size() / 2), "is cut short: a loadable segment"},
        {"a segment that wraps", wrappingSegment, "is cut short: a loadable segment of 8192 bytes at byte 18446744073709547520"},
        {"a header table that wraps", wrappingTable, "is cut short: its program headers reach past its end"},
    };
    int number = 0;
    for (const auto& c : cases) {
        const std::string file = "Short" + std::to_string(++number) + ".dll";
        const std::wstring path = Install(ORV_MODULE_PROBE_A, file);
        std::ofstream(Platform::MapPath(path), std::ios::binary | std::ios::trunc) << c.bytes;
        for (const bool holding : {true, false}) {
            SCOPED_TRACE(c.name + (holding ? ", held" : ", by its path"));
            Orvena::Testing::ExpectInOwnProcess([&] {
                std::optional<HeldLibrary> held;
                if (holding) held.emplace(path);
                EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
                EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
                const std::string words = Platform::ToUtf8(Platform::GetLastLoadFailureText());
                EXPECT_THAT(words, HasSubstr("C:\\Libraries\\" + file + " " + c.words));
                EXPECT_THAT(words, ::testing::Not(HasSubstr("/proc/self/fd")));
                EXPECT_THAT(words, ::testing::Not(HasSubstr(m_root.Path().string())));
            });
        }
    }
}

// The words of a refused held library describe the bytes that were refused, its checked copy:
// a library checked cut short and made whole on disk before its load is refused as cut short,
// and one checked whole and cut on disk afterwards loads.
TEST_F(ModulesTest, AHeldLibraryIsJudgedByItsCheckedBytes) {
    const std::string whole = ReadBytes(ORV_MODULE_PROBE_A);
    const std::wstring path = Install(ORV_MODULE_PROBE_A, "Probe.dll");
    const std::filesystem::path file = Platform::MapPath(path);
    std::filesystem::resize_file(file, whole.size() / 2);
    Orvena::Testing::ExpectInOwnProcess([&] {
        HeldLibrary held(path);
        ASSERT_EQ(held.Check().size(), whole.size() / 2);
        WriteInPlace(file, whole);
        EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
        EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
        EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()),
                    HasSubstr("reaches past its end (" + std::to_string(whole.size() / 2) + " bytes)"));
    });
    Orvena::Testing::ExpectInOwnProcess([&] {
        WriteInPlace(file, whole);
        HeldLibrary held(path);
        ASSERT_EQ(held.Check().size(), whole.size());
        std::filesystem::resize_file(file, 100);
        Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
        EXPECT_EQ(Probe(module), 1);
    });
}

// Another process may rename a file over a path that this one holds: a second handle on the path
// then holds another file, and neither is known to be the one the caller checked. The load is
// refused with the path's error and words, and loads nothing.
TEST_F(ModulesTest, APathWhoseHeldHandlesHoldTwoFilesIsRefused) {
    const std::wstring path = Install(ORV_MODULE_PROBE_A, "Probe.dll");
    const std::filesystem::path file = Platform::MapPath(path);
    Orvena::Testing::ExpectInOwnProcess([&] {
        HeldLibrary first(path);
        ASSERT_TRUE(first.IsHeld());
        const std::filesystem::path other = file.parent_path() / "Other.dll.new";
        std::filesystem::copy_file(ORV_MODULE_PROBE_B, other);
        std::filesystem::rename(other, file);
        HeldLibrary second(path);
        ASSERT_TRUE(second.IsHeld());
        EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
        EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_FILE_INVALID));
        EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()), HasSubstr("replaced while held"));
    });
}

// The probe library that searches for its dependency along `runpath`, written over the
// placeholder it was built with.
std::string WithRunpath(const std::string& runpath) {
    std::string bytes = ReadBytes(ORV_MODULE_PROBE_ANYWHERE);
    const std::string placeholder = "$ORIGIN/" + std::string(ORV_MODULE_PROBE_RUNPATH_PADDING, '_');
    const std::size_t at = bytes.find(placeholder + '\0');
    EXPECT_NE(at, std::string::npos);
    EXPECT_LE(runpath.size(), placeholder.size());
    if (at == std::string::npos) return bytes;
    std::string replacement = runpath;
    replacement.resize(placeholder.size(), '\0');
    bytes.replace(at, placeholder.size(), replacement);
    return bytes;
}

// The same with the search path an RPATH, which the loader searches before LD_LIBRARY_PATH, with
// those of the libraries that need it and of the program.
std::string WithRpath(const std::string& rpath) {
    std::string bytes = WithRunpath(rpath);
    const ElfW(Phdr)* dynamic = ProgramHeader(bytes, PT_DYNAMIC);
    EXPECT_NE(dynamic, nullptr);
    if (dynamic == nullptr) return bytes;
    for (auto* entry = reinterpret_cast<ElfW(Dyn)*>(bytes.data() + dynamic->p_offset); entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_RUNPATH) entry->d_tag = DT_RPATH;
    }
    return bytes;
}

// Sets an environment variable for the children started meanwhile (ExpectInOwnProcess starts
// the program over, so its loader reads them at its start), and takes it away again.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : _name(name) {
        if (const char* before = std::getenv(name)) _before = before;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (_before) {
            ::setenv(_name, _before->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* _name;
    std::optional<std::string> _before;
};

// Loads C:\Libraries\Held\Anywhere.dll, held and checked, in a program started over with
// `environment` set, which its loader reads at its start: it loads from its checked bytes (its
// dependency answers 43) when `words` is empty, else it is refused as a bad image with each of
// `words` in the refusal. Nothing from outside its folder is mapped (no `mark` is left); `more`
// checks the rest of a loaded or refused case in that program.
void ExpectHeldLoad(const std::vector<std::pair<const char*, std::string>>& environment,
                    const std::vector<std::string>& words, const std::filesystem::path& mark,
                    const std::function<void()>& more = {}, const std::function<void()>& afterCheck = {},
                    Platform::DWORD refusal = Platform::ERROR_BAD_EXE_FORMAT) {
    std::vector<std::unique_ptr<ScopedVariable>> variables;
    for (const auto& [name, value] : environment) variables.push_back(std::make_unique<ScopedVariable>(name, value));
    Orvena::Testing::ExpectInOwnProcess([&] {
        HeldLibrary held(L"C:\\Libraries\\Held\\Anywhere.dll");
        ASSERT_FALSE(held.Check().empty());
        if (afterCheck) afterCheck();
        Platform::HMODULE module = Platform::LoadLibraryW(L"C:\\Libraries\\Held\\Anywhere.dll");
        const std::string said = Platform::ToUtf8(Platform::GetLastLoadFailureText());
        if (words.empty()) {
            ASSERT_NE(module, nullptr) << said;
            EXPECT_EQ(Probe(module), 43);
        } else {
            EXPECT_EQ(module, nullptr);
            EXPECT_EQ(Platform::GetLastError(), refusal);
            for (const auto& part : words) EXPECT_THAT(said, HasSubstr(part));
        }
        EXPECT_FALSE(std::filesystem::exists(mark));
        if (more) more();
    });
}

// A held library's dependency is judged as the library is, and comes from the set sealed with it
// or from nowhere: cut short, built for another machine, a program, past the size a copy may have,
// found through a ".." above the root, through an absolute folder of its RUNPATH, LD_LIBRARY_PATH
// or LD_PRELOAD, each is refused in words with a bad image's error, never by a signal, and nothing
// outside the library's folder is mapped (the dependency there leaves a mark if it is). Found
// beside it first, it loads from its checked bytes whatever folders follow, and an RPATH is
// searched before LD_LIBRARY_PATH, as the loader searches it. Each case runs in a
// program started over, whose loader reads the environment the case sets.
TEST_F(ModulesTest, AHeldLibrarysDependenciesAreCheckedAsTheLibraryIs) {
    const std::filesystem::path outside = m_root.Path() / "outside";
    std::filesystem::create_directories(outside);
    const std::filesystem::path outsideDependency = outside / "libOrvenaModuleProbeDependency.so";
    std::filesystem::copy_file(ORV_MODULE_PROBE_DEPENDENCY_OUTSIDE, outsideDependency);
    const std::filesystem::path mark = m_root.Path() / "mapped-from-outside";
    const std::string whole = ReadBytes(ORV_MODULE_PROBE_DEPENDENCY);
    std::string foreign = whole;
#if defined(__aarch64__)
    reinterpret_cast<ElfW(Ehdr)*>(foreign.data())->e_machine = 62;  // EM_X86_64
#else
    reinterpret_cast<ElfW(Ehdr)*>(foreign.data())->e_machine = 183;  // EM_AARCH64
#endif
    std::string program = whole;
    reinterpret_cast<ElfW(Ehdr)*>(program.data())->e_type = ET_EXEC;
    std::string climbing = "$ORIGIN";
    for (int i = 0; i < 48; ++i) climbing += "/..";
    climbing += "/escx";
    const std::string sanitizer = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    const struct {
        const char* name;
        std::string runpath;
        std::optional<std::string> beside;  // the dependency's bytes beside the library; none: absent
        std::uint64_t besideSize = 0;       // grown to this size (sparse), when not 0
        std::vector<std::pair<const char*, std::string>> environment;
        std::string words;                  // the refusal's; empty: loads from its checked bytes
        bool rpath = false;                 // the search path is an RPATH, searched before LD_LIBRARY_PATH
    } cases[] = {
        {"cut short", "$ORIGIN", whole.substr(0, whole.size() / 2), 0, {},
         "C:\\Libraries\\Held\\libOrvenaModuleProbeDependency.so is cut short: a loadable segment"},
        {"of another machine", "$ORIGIN", foreign, 0, {}, "libOrvenaModuleProbeDependency.so is built for "},
        {"a program", "$ORIGIN", program, 0, {}, "libOrvenaModuleProbeDependency.so is not a library: it is a program"},
        {"past the size of a copy", "$ORIGIN", whole, (std::uint64_t{128} << 20) + 1, {},
         "holds 134217729 bytes, more than a library beside it may (134217728)"},
        {"a RUNPATH that climbs above the root", climbing, whole, 0, {},
         "Anywhere.dll is refused: its RUNPATH entry '" + climbing + "' climbs above the root folder"},
        {"an absolute RUNPATH folder first", outside.string() + ":$ORIGIN", whole, 0, {},
         "libOrvenaModuleProbeDependency.so, which Anywhere.dll needs, would be loaded from "},
        {"an absolute RUNPATH folder after its origin", "$ORIGIN:" + outside.string(), whole, 0, {}, ""},
        {"LD_LIBRARY_PATH", "$ORIGIN", whole, 0, {{"LD_LIBRARY_PATH", outside.string()}},
         "(LD_LIBRARY_PATH), outside the folder checked with it"},
        {"an RPATH before LD_LIBRARY_PATH", "$ORIGIN", whole, 0, {{"LD_LIBRARY_PATH", outside.string()}}, "", true},
        {"LD_PRELOAD", "$ORIGIN", whole, 0,
         {{"LD_PRELOAD", outsideDependency.string()},
          {"ASAN_OPTIONS", sanitizer + (sanitizer.empty() ? "" : ":") + "verify_asan_link_order=0"}},
         "would be loaded from the library loaded already from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = m_root.Path() / "drive_c" / "Libraries" / "Held";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "Anywhere.dll", std::ios::binary) << (c.rpath ? WithRpath(c.runpath) : WithRunpath(c.runpath));
        if (c.beside) std::ofstream(folder / "libOrvenaModuleProbeDependency.so", std::ios::binary) << *c.beside;
        if (c.besideSize != 0) std::filesystem::resize_file(folder / "libOrvenaModuleProbeDependency.so", c.besideSize);
        auto environment = c.environment;
        // Preloaded, the dependency is mapped as the program starts, before any load is asked.
        const bool preloaded = std::string(c.name) == "LD_PRELOAD";
        if (!preloaded) environment.emplace_back("ORV_MODULE_PROBE_MARKER", mark.string());
        ExpectHeldLoad(environment, c.words.empty() ? std::vector<std::string>{} : std::vector{c.words}, mark);
    }
}

// An image that names more than a library may (needed names, folders of its search path, a
// name's or the search path's length) is refused in words at its load, held, before anything it
// names is looked for; one at every bound is read and searched at once (bench/LibraryLoadBench
// times it).
TEST_F(ModulesTest, AnImagePastTheBoundsOfWhatItNamesIsRefusedInWords) {
    const std::string longName = std::string(256, 'n') + ".so";
    std::string manyFolders = "$ORIGIN/f0";
    for (int i = 1; i < 65; ++i) manyFolders += ":$ORIGIN/f" + std::to_string(i);
    const struct {
        const char* name;
        std::vector<std::string> needed;
        std::optional<std::string> runpath;
        const char* words;
    } cases[] = {
        {"257 needed names", std::vector<std::string>(257, "libNone.so"), "$ORIGIN",
         "it names 257 libraries it needs, more than 256"},
        {"a name longer than a file name", {longName}, "$ORIGIN",
         "a name of a library it needs is longer than a file name may be (255 bytes)"},
        {"65 search folders", {"libNone.so"}, manyFolders, "its search path has 65 folders, more than 64"},
        {"a search path longer than a path", {"libNone.so"}, "$ORIGIN/" + std::string(4096, 'p'),
         "its search path is longer than a path may be (4095 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Install(ORV_MODULE_PROBE_A, "Named.dll");
        std::ofstream(Platform::MapPath(path), std::ios::binary | std::ios::trunc)
            << Orvena::Testing::MakeElfLibraryImage(c.needed, c.runpath);
        Orvena::Testing::ExpectInOwnProcess([&] {
            HeldLibrary held(path);
            ASSERT_FALSE(held.Check().empty());
            EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
            EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
            EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()),
                        HasSubstr("C:\\Libraries\\Named.dll: Named.dll is refused: " + std::string(c.words)));
        });
    }
}

// A run killed during a held load left its private folder of links in the root's ".loaded";
// the next run of the account takes it away at its first held load, also when the killed run is
// a zombie its parent has not reaped yet (a relaunch right after a kill -9), and leaves a running
// process's folder alone. The load itself leaves nothing there.
TEST_F(ModulesTest, APrivateFolderLeftByAKilledRunIsSweptAtTheNextStart) {
    const std::wstring path = Install(ORV_MODULE_PROBE_A, "Probe.dll");
    Orvena::Testing::ExpectInOwnProcess([&] {
        const std::filesystem::path loaded = m_root.Path() / ".loaded";
        ASSERT_EQ(::mkdir(loaded.c_str(), 0700), 0) << std::strerror(errno);
        const pid_t gone = ::fork();
        ASSERT_GE(gone, 0);
        if (gone == 0) ::_exit(0);
        ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
        // Killed with SIGKILL and not reaped yet: a zombie, which a signal still reaches.
        const pid_t killed = ::fork();
        ASSERT_GE(killed, 0);
        if (killed == 0) {
            for (;;) ::pause();
        }
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        siginfo_t ended{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed), &ended, WEXITED | WNOWAIT), 0);
        ASSERT_EQ(::kill(killed, 0), 0) << "the killed process was reaped: it is no zombie";
        const std::filesystem::path left = loaded / ("orv-loaded-" + std::to_string(gone) + "-Ab12Cd");
        const std::filesystem::path zombie = loaded / ("orv-loaded-" + std::to_string(killed) + "-Zz56Yy");
        const std::filesystem::path running = loaded / ("orv-loaded-" + std::to_string(::getppid()) + "-Ef34Gh");
        for (const auto& folder : {left, zombie, running}) {
            std::filesystem::create_directories(folder / "drive_c" / "Libraries");
            std::filesystem::create_symlink("/proc/self/fd/9", folder / "drive_c" / "Libraries" / "Probe.dll");
        }
        HeldLibrary held(path);
        Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
        EXPECT_EQ(Probe(module), 1);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(left)));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(zombie)));
        ::waitpid(killed, nullptr, 0);
        EXPECT_TRUE(std::filesystem::exists(running / "drive_c" / "Libraries"));
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(loaded)) names.push_back(entry.path().filename());
        EXPECT_THAT(names, ::testing::ElementsAre(running.filename().string()));
    });
}

// Where the root's ".loaded" cannot be a folder of this account's own (a file stands in its
// place), the private folders are made in the temporary folder instead, and go with the load.
TEST_F(ModulesTest, WithoutTheRootsOwnFolderTheTemporaryFolderServes) {
    const std::wstring path = Install(ORV_MODULE_PROBE_A, "Probe.dll");
    std::ofstream(m_root.Path() / ".loaded") << "not a folder";
    Orvena::Testing::ExpectInOwnProcess([&] {
        HeldLibrary held(path);
        Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
        EXPECT_EQ(Probe(module), 1);
        std::error_code ec;
        const std::string mine = "orv-loaded-" + std::to_string(::getpid()) + "-";
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(ec))) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(mine)) << entry.path();
        }
    });
}

// A file that is no library of this machine is refused as a bad image in words that say what it
// is, held or by its path: a library built for another processor names it, text that starts
// with "MZ" (or any other) is no library image.
TEST_F(ModulesTest, AFileThatIsNoLibraryOfThisMachineIsRefusedInWordsThatNameWhatItIs) {
    std::string arm64 = ReadBytes(ORV_MODULE_PROBE_A);
    reinterpret_cast<ElfW(Ehdr)*>(arm64.data())->e_machine = 183;  // EM_AARCH64
    std::string x86 = ReadBytes(ORV_MODULE_PROBE_A);
    reinterpret_cast<ElfW(Ehdr)*>(x86.data())->e_machine = 3;  // EM_386
    const struct {
        const char* name;
        std::string bytes;
        const char* words;
    } cases[] = {
        {"ARM64", arm64, "is built for ARM64, not for this machine (x86-64)"},
        {"x86", x86, "is built for x86, not for this machine (x86-64)"},
        {"text starting with MZ", "MZ this is only text, as long as a header would be.\n",
         "is not a library image: it does not start with an ELF header"},
        {"empty", "", "is not a library image: it does not start with an ELF header"},
    };
    for (const auto& c : cases) {
        const std::wstring path = Install(ORV_MODULE_PROBE_A, "Foreign.dll");
        std::ofstream(Platform::MapPath(path), std::ios::binary | std::ios::trunc) << c.bytes;
        for (const bool holding : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (holding ? ", held" : ", by its path"));
            std::optional<HeldLibrary> held;
            if (holding) held.emplace(path);
            EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
            EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
            EXPECT_EQ(Platform::ToUtf8(Platform::GetLastLoadFailureText()), std::string("C:\\Libraries\\Foreign.dll ") + c.words);
        }
    }
}

// A library that exports nothing hashes no symbol, while its relocations name the undefined
// symbols it calls: it loads (held and by its path) as the system loader loads it.
TEST_F(ModulesTest, ALibraryThatExportsNothingLoads) {
    const std::wstring path = Install(ORV_MODULE_PROBE_NO_EXPORTS, "NoExports.dll");
    for (const bool holding : {true, false}) {
        SCOPED_TRACE(holding ? "held" : "by its path");
        std::optional<HeldLibrary> held;
        if (holding) held.emplace(path);
        const auto module = Platform::LoadLibraryW(path.c_str());
        EXPECT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
        if (module != nullptr) Platform::FreeLibrary(module);
    }
}

// A handle held for execution on something other than a regular file (a device that never ends)
// is refused as no image, at the read through it and at the load, and copies nothing.
TEST_F(ModulesTest, AHeldHandleOnADeviceIsRefused) {
    const std::filesystem::path folder = m_root.Path() / "drive_c" / "Libraries";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink("/dev/zero", folder / "Zero.dll");
    const std::wstring path = L"C:\\Libraries\\Zero.dll";
    HeldLibrary held(path);
    ASSERT_TRUE(held.IsHeld());
    char buffer[16];
    Platform::DWORD read = 0;
    EXPECT_FALSE(Platform::ReadFile(held.Handle(), buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
    EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
    EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
    EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()), HasSubstr("not a regular file"));
}

// A library on a file system mounted noexec is refused, held or by its path, with the error the
// system loader gives by its path: a copy of it would run what the system never lets run. Runs in
// a child with a mount namespace of its own, as root.
TEST_F(ModulesTest, ALibraryOnANoexecMountIsRefusedAsTheSystemRefusesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    const std::filesystem::path folder = m_root.Path() / "drive_c" / "NoExec";
    std::filesystem::create_directories(folder);
    Orvena::Testing::ExpectInOwnProcess([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOEXEC, "size=16m") != 0) {
            std::cout << "this machine does not mount a tmpfs here: " << std::strerror(errno) << "\n";
            return;
        }
        std::filesystem::copy_file(ORV_MODULE_PROBE_A, folder / "Probe.dll");
        const std::wstring path = L"C:\\NoExec\\Probe.dll";
        ASSERT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
        const Platform::DWORD systemError = Platform::GetLastError();
        EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()), HasSubstr("failed to map segment"));
        HeldLibrary held(path);
        ASSERT_FALSE(held.Check().empty());
        EXPECT_EQ(Platform::LoadLibraryW(path.c_str()), nullptr);
        EXPECT_EQ(Platform::GetLastError(), systemError);
        EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()),
                    HasSubstr("C:\\NoExec\\Probe.dll: failed to map segment from shared object"));
    });
}

// The descriptors open in this process.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
        ::closedir(folder);
    }
    return count;
}

// Rounds of load and free of a held library take no descriptor each, whether the loader lets the
// library go at its free or keeps it for good (a unique symbol), and whether one handle holds it
// all along or each round opens its own.
TEST_F(ModulesTest, LoadAndFreeRoundsTakeNoDescriptorEach) {
    constexpr int kRounds = 200;
    for (const auto& [built, value] : {std::pair{ORV_MODULE_PROBE_KEPT, 7}, std::pair{ORV_MODULE_PROBE_A, 1}}) {
        for (const bool handlePerRound : {false, true}) {
            SCOPED_TRACE(std::string(built) + (handlePerRound ? ", a handle each round" : ", one handle"));
            const std::wstring path = Install(built, "Rounds.dll");
            Orvena::Testing::ExpectInOwnProcess([&] {
                std::optional<HeldLibrary> held;
                auto round = [&] {
                    if (handlePerRound || !held) held.emplace(path);
                    Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
                    ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
                    EXPECT_EQ(Probe(module), value);
                    EXPECT_TRUE(Platform::FreeLibrary(module));
                    if (handlePerRound) held.reset();
                };
                round();
                const std::size_t before = OpenDescriptors();
                for (int i = 0; i < kRounds && !::testing::Test::HasFailure(); ++i) round();
                EXPECT_EQ(OpenDescriptors(), before);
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

// Out of descriptors, a library's load fails with that error, in words, not as a module not
// found, and a held library is not loaded by its path instead: with none left at all. Held, with
// one or two left (the duplicate of its copy takes one, the loader's own open of the copy
// another), it loads from its copy or fails the same way, never otherwise.
TEST_F(ModulesTest, OutOfDescriptorsALoadFailsAsSuch) {
    const std::wstring path = Install(ORV_MODULE_PROBE_A, "Probe.dll");
    for (const bool holding : {true, false}) {
        for (const int free : holding ? std::vector<int>{0, 1, 2} : std::vector<int>{0}) {
            SCOPED_TRACE(std::to_string(free) + (holding ? " free, held" : " free, by its path"));
            Orvena::Testing::ExpectInOwnProcess([&] {
                std::optional<HeldLibrary> held;
                if (holding) {
                    held.emplace(path);
                    ASSERT_FALSE(held->Check().empty());
                }
                // Every number below a lowered limit taken but `free`. The checks come after the
                // descriptors are back: the sanitizers need some.
                rlimit before{};
                ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
                const rlimit lowered{static_cast<rlim_t>(HighestDescriptor() + 1 + free), before.rlim_max};
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
                std::vector<int> filling;
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filling.push_back(fd);
                for (int i = 0; i < free && !filling.empty(); ++i) {
                    ::close(filling.back());
                    filling.pop_back();
                }
                Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
                const Platform::DWORD error = Platform::GetLastError();
                for (const int fd : filling) ::close(fd);
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
                if (free > 0 && module != nullptr) {
                    EXPECT_EQ(Probe(module), 1);
                    EXPECT_TRUE(Platform::FreeLibrary(module));
                    return;
                }
                EXPECT_EQ(module, nullptr);
                EXPECT_EQ(error, static_cast<Platform::DWORD>(Platform::ERROR_TOO_MANY_OPEN_FILES));
                EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()), HasSubstr("Too many open files"));
                EXPECT_EQ(dlopen(Platform::MapPath(path).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
                EXPECT_EQ(Platform::GetModuleHandleW(L"Probe.dll"), nullptr);
            });
        }
    }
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

// The entry tagged `tag` of the dynamic segment of `bytes`; null when it has none.
ElfW(Dyn)* DynamicEntry(std::string& bytes, ElfW(Sxword) tag) {
    const ElfW(Phdr)* dynamic = ProgramHeader(bytes, PT_DYNAMIC);
    if (dynamic == nullptr) return nullptr;
    for (auto* entry = reinterpret_cast<ElfW(Dyn)*>(bytes.data() + dynamic->p_offset); entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == tag) return entry;
    }
    return nullptr;
}

// The probe library that searches along `search` ("$ORIGIN" unless given) and needs `alias`
// besides its dependency: the name is written after the search path, into the room of its
// placeholder, and named by the entry of its finalizer (an empty function), which becomes one
// more needed name.
std::string NeedingAlso(const std::string& alias, const std::string& search = "$ORIGIN") {
    std::string bytes = WithRunpath(search + '\0' + alias);
    ElfW(Dyn)* runpath = DynamicEntry(bytes, DT_RUNPATH);
    ElfW(Dyn)* finalizer = DynamicEntry(bytes, DT_FINI);
    EXPECT_NE(runpath, nullptr);
    EXPECT_NE(finalizer, nullptr);
    if (runpath == nullptr || finalizer == nullptr) return bytes;
    finalizer->d_tag = DT_NEEDED;
    finalizer->d_un.d_val = runpath->d_un.d_val + search.size() + 1;
    return bytes;
}

// The entries of the root's folder of private folders: none once a load is done, whatever its end.
std::vector<std::string> LeftInLoaded(const std::filesystem::path& root) {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root / ".loaded", ec)) {
        left.push_back(entry.path().filename().string());
    }
    return left;
}

// How many libraries this process has mapped whose file name is one of `names`.
std::size_t MappingsNamed(const std::vector<std::string>& names) {
    struct Count {
        const std::vector<std::string>& names;
        std::size_t mapped = 0;
    } count{names};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& count = *static_cast<Count*>(data);
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            for (const auto& wanted : count.names) count.mapped += name.ends_with("/" + wanted);
            return 0;
        },
        &count);
    return count.mapped;
}

// Every folder the loader would search for a held library's dependency is searched as the loader
// searches it, or the load is refused in words with a bad image's error: a folder holding a
// subfolder the loader looks in first (glibc-hwcaps, the legacy ones), beside the library, in an
// absolute RUNPATH folder or in LD_LIBRARY_PATH; a substitution other than a leading $ORIGIN or
// ${ORIGIN} (in the library's search path or LD_LIBRARY_PATH); a folder whose name merely holds
// the letters ORIGIN, which is one like any other; a dynamic segment the loader would write in a
// read-only segment, held or needed; a set past the bound of what it may hold together; a
// dependency that is a link to a device. A second name of one file (a link or a hard link to a
// dependency or to the held library itself) is refused in words, nothing of the set mapped and no
// constructor run: the loader matches a copy to a needed name by its DT_SONAME, which is one name
// only; a preloaded library named like the dependency but without its DT_SONAME is not the
// dependency, as the loader matches it. Nothing outside the library's folder is mapped, and
// nothing is left in the root's ".loaded". Each case runs in a program started over, whose loader
// reads the environment the case sets.
TEST_F(ModulesTest, WhatTheLoaderWouldSearchIsSealedOrRefusedInWords) {
    namespace fs = std::filesystem;
    const fs::path folder = m_root.Path() / "drive_c" / "Libraries" / "Held";
    const fs::path outside = m_root.Path() / "outside";
    const fs::path mark = m_root.Path() / "mapped-from-outside";
    const fs::path runs = m_root.Path() / "constructor-runs";
    const std::string dependency = "libOrvenaModuleProbeDependency.so";
    const std::string alias = "libOrvenaModuleProbeAlias.so";
    const std::string whole = ReadBytes(ORV_MODULE_PROBE_DEPENDENCY);
    const std::string marking = ReadBytes(ORV_MODULE_PROBE_DEPENDENCY_OUTSIDE);
    const std::string sanitizer = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    const auto put = [](const fs::path& path, const std::string& bytes, std::uint64_t size = 0) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        if (size != 0) fs::resize_file(path, size);  // sparse: no bytes need be real past the image
    };
    const auto held = [&](const std::string& bytes) { put(folder / "Anywhere.dll", bytes); };
    const auto beside = [&] { put(folder / dependency, whole); };
    const std::string hwcaps = "glibc-hwcaps/x86-64-v2/";
    constexpr std::uint64_t kPartBound = std::uint64_t{128} << 20;
    const struct {
        const char* name;
        std::function<void()> lay;
        std::vector<std::pair<const char*, std::string>> environment;
        std::vector<std::string> words;  // each in the refusal; none: loads from its checked bytes
        // The files of one file's names: mapped once whichever name led to it, its constructor run
        // once (the runs counted with a letter each: d for the dependency, h for the held library).
        std::vector<std::string> oneCopyOf = {};
        std::string constructorRuns = {};
    } cases[] = {
        {"a glibc-hwcaps subfolder beside the library",
         [&] { held(WithRunpath("$ORIGIN")), beside(), put(folder / (hwcaps + dependency), marking); }, {},
         {dependency + ", which Anywhere.dll needs, would be looked for first in C:\\Libraries\\Held\\glibc-hwcaps, "
                       "a subfolder the loader searches first on this processor, which the check does not take "
                       "(its RUNPATH)"}},
        {"a legacy tls subfolder beside the library",
         [&] { held(WithRunpath("$ORIGIN")), beside(), put(folder / "tls" / dependency, marking); }, {},
         {"would be looked for first in C:\\Libraries\\Held\\tls, a subfolder the loader searches first"}},
        {"a glibc-hwcaps subfolder of an absolute RUNPATH folder",
         [&] {
             held(WithRunpath((outside / "run").string() + ":$ORIGIN")), beside();
             put(outside / "run" / (hwcaps + dependency), marking);
         },
         {}, {"glibc-hwcaps, a subfolder the loader searches first on this processor", "(its RUNPATH)"}},
        {"a glibc-hwcaps subfolder of an LD_LIBRARY_PATH folder",
         [&] { held(WithRunpath("$ORIGIN")), beside(), put(outside / "path" / (hwcaps + dependency), marking); },
         {{"LD_LIBRARY_PATH", (outside / "path").string()}},
         {"glibc-hwcaps, a subfolder the loader searches first on this processor", "(LD_LIBRARY_PATH)"}},
        {"an absolute folder named with the letters ORIGIN",
         [&] { held(WithRunpath((outside / "xORIGINx").string() + ":$ORIGIN")), beside(), put(outside / "xORIGINx" / dependency, marking); },
         {}, {dependency + ", which Anywhere.dll needs, would be loaded from ", "(its RUNPATH), outside the folder checked with it"}},
        {"an empty absolute folder named with the letters ORIGIN first",
         [&] { held(WithRunpath((outside / "ORIGINdir").string() + ":$ORIGIN")), beside(), fs::create_directories(outside / "ORIGINdir"); },
         {}, {}},
        {"${ORIGIN}", [&] { held(WithRunpath("${ORIGIN}")), beside(); }, {}, {}},
        {"$LIB", [&] { held(WithRunpath((outside / "$LIB").string() + ":$ORIGIN")), beside(); }, {},
         {"Anywhere.dll is refused: its RUNPATH entry '" + (outside / "$LIB").string() +
          "' holds a substitution other than a leading $ORIGIN"}},
        {"$PLATFORM below $ORIGIN", [&] { held(WithRunpath("$ORIGIN/$PLATFORM:$ORIGIN")), beside(); }, {},
         {"its RUNPATH entry '$ORIGIN/$PLATFORM' holds a substitution other than a leading $ORIGIN"}},
        {"$ORIGIN inside a component", [&] { held(WithRunpath((outside / "x$ORIGIN").string() + ":$ORIGIN")), beside(); },
         {}, {"x$ORIGIN' holds a substitution other than a leading $ORIGIN"}},
        {"$ORIGINX", [&] { held(WithRunpath("$ORIGINX:$ORIGIN")), beside(); }, {},
         {"its RUNPATH entry '$ORIGINX' holds a substitution other than a leading $ORIGIN"}},
        {"LD_LIBRARY_PATH='$ORIGIN'", [&] { held(WithRunpath("$ORIGIN")), beside(); }, {{"LD_LIBRARY_PATH", "$ORIGIN"}},
         {dependency + ", which Anywhere.dll needs, is refused: LD_LIBRARY_PATH entry '$ORIGIN' holds a substitution"}},
        {"LD_LIBRARY_PATH='<d>/$LIB'", [&] { held(WithRunpath("$ORIGIN")), beside(); },
         {{"LD_LIBRARY_PATH", (outside / "$LIB").string()}}, {"$LIB' holds a substitution other than a leading $ORIGIN"}},
        {"a read-only dynamic segment in the held library", [&] { held(WithReadOnlyDynamicSegment(WithRunpath("$ORIGIN"))), beside(); },
         {}, {"C:\\Libraries\\Held\\Anywhere.dll is not a library this platform can load: its dynamic segment (",
              "lies in a read-only loadable segment, where the loader writes"}},
        {"a read-only dynamic segment in a dependency",
         [&] { held(WithRunpath("$ORIGIN")), put(folder / dependency, WithReadOnlyDynamicSegment(whole)); }, {},
         {"C:\\Libraries\\Held\\" + dependency + " is not a library this platform can load: its dynamic segment (",
          "lies in a read-only loadable segment, where the loader writes"}},
        {"four dependencies of 128 MiB - 1",
         [&] {
             held(Orvena::Testing::MakeElfLibraryImage({"libd1.so", "libd2.so", "libd3.so", "libd4.so"}, "$ORIGIN"));
             for (const char* name : {"libd1.so", "libd2.so", "libd3.so", "libd4.so"}) put(folder / name, whole, kPartBound - 1);
         },
         {}, {"C:\\Libraries\\Held\\libd1.so, which Anywhere.dll needs, is refused: with its 134217727 bytes, ",
              "and the libraries it brings in would hold ", "more than they may together (134217728)"}},
        {"four dependencies of 48 MiB",
         [&] {
             held(Orvena::Testing::MakeElfLibraryImage({"libd1.so", "libd2.so", "libd3.so", "libd4.so"}, "$ORIGIN"));
             for (const char* name : {"libd1.so", "libd2.so", "libd3.so", "libd4.so"}) put(folder / name, whole, 48 << 20);
         },
         {}, {"C:\\Libraries\\Held\\libd3.so, which Anywhere.dll needs, is refused: with its 50331648 bytes, "}},
        {"two names of one file",
         [&] { held(NeedingAlso(alias)), beside(), fs::create_symlink(dependency, folder / alias); },
         {{"ORV_MODULE_PROBE_RUNS", runs.string()}},
         {"C:\\Libraries\\Held\\" + alias + ", which Anywhere.dll needs as " + alias +
          ", is refused: its DT_SONAME is " + dependency + ", so the loader would not take its checked copy"},
         {dependency, alias}, ""},
        {"a needed name that is a link to the held library",
         [&] { held(NeedingAlso(alias)), beside(), fs::create_symlink("Anywhere.dll", folder / alias); },
         {{"ORV_MODULE_PROBE_RUNS", runs.string()}},
         {"which Anywhere.dll needs as " + alias + ", is refused: its DT_SONAME is libOrvenaModuleProbeAnywhere.so"},
         {"Anywhere.dll", alias}, ""},
        {"a needed name that is a hard link to the held library",
         [&] { held(NeedingAlso(alias)), beside(), fs::create_hard_link(folder / "Anywhere.dll", folder / alias); },
         {{"ORV_MODULE_PROBE_RUNS", runs.string()}},
         {"which Anywhere.dll needs as " + alias + ", is refused: its DT_SONAME is libOrvenaModuleProbeAnywhere.so"},
         {"Anywhere.dll", alias}, ""},
        {"a dependency that is a link to a device",
         [&] { held(WithRunpath("$ORIGIN")), fs::create_directories(folder), fs::create_symlink("/dev/zero", folder / dependency); },
         {}, {"C:\\Libraries\\Held\\" + dependency + ", which Anywhere.dll needs (its RUNPATH), is a device, not a regular file"}},
        {"a preloaded library named like the dependency, without its DT_SONAME",
         [&] { held(WithRunpath("$ORIGIN")), beside(), put(outside / "preloaded" / dependency, ReadBytes(ORV_MODULE_PROBE_BARE_DEPENDENCY)); },
         {{"LD_PRELOAD", (outside / "preloaded" / dependency).string()},
          {"ASAN_OPTIONS", sanitizer + (sanitizer.empty() ? "" : ":") + "verify_asan_link_order=0"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(outside);
        fs::remove(runs);
        c.lay();
        auto environment = c.environment;
        environment.emplace_back("ORV_MODULE_PROBE_MARKER", mark.string());
        ExpectHeldLoad(environment, c.words, mark, [&] {
            if (!c.oneCopyOf.empty()) {
                std::string ran = ReadBytes(runs);
                std::sort(ran.begin(), ran.end());
                EXPECT_EQ(ran, c.constructorRuns);
                EXPECT_EQ(MappingsNamed(c.oneCopyOf), c.words.empty() ? 1u : 0u);
            }
            EXPECT_THAT(LeftInLoaded(m_root.Path()), ::testing::IsEmpty());
        });
    }
}

// The probe library that searches along `runpath`, with the entry of its finalizer (an empty
// function) turned into one tagged `tag`: its value the place of `text` in the string table
// (written after the search path, into the room of its placeholder), or `value` without a text.
std::string WithEntry(const std::string& runpath, ElfW(Sxword) tag, const std::optional<std::string>& text,
                      ElfW(Xword) value = 0) {
    std::string bytes = WithRunpath(text ? runpath + '\0' + *text : runpath);
    ElfW(Dyn)* search = DynamicEntry(bytes, DT_RUNPATH);
    ElfW(Dyn)* finalizer = DynamicEntry(bytes, DT_FINI);
    EXPECT_NE(search, nullptr);
    EXPECT_NE(finalizer, nullptr);
    if (search == nullptr || finalizer == nullptr) return bytes;
    finalizer->d_tag = tag;
    finalizer->d_un.d_val = text ? search->d_un.d_val + runpath.size() + 1 : value;
    return bytes;
}

// The dependency with the entry of its finalizer turned into one tagged `tag` whose value is the
// place of its own DT_SONAME: a filtee, an auditor, by a name the loader can find.
std::string DependencyWithEntry(ElfW(Sxword) tag) {
    std::string bytes = Orvena::Testing::WithItsFinalizerEntryNamingItself(ReadBytes(ORV_MODULE_PROBE_DEPENDENCY), tag);
    EXPECT_FALSE(bytes.empty()) << "the dependency lacks its DT_SONAME or DT_FINI";
    return bytes;
}

// The held library's folder, with its dependency beside it, and a folder outside it, where a
// dependency that leaves `mark` when it is mapped (`marking`) stands in for whatever no load may
// map: laid afresh for each case of a table.
struct HeldAndOutside {
    explicit HeldAndOutside(const std::filesystem::path& root)
        : folder(root / "drive_c" / "Libraries" / "Held"),
          outside(root / "outside"),
          mark(root / "mapped-from-outside"),
          marking(ReadBytes(ORV_MODULE_PROBE_DEPENDENCY_OUTSIDE)) {}

    static void Put(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Empties both folders, then lays the held library's bytes and its dependency's.
    void Lay(const std::string& held, const std::string& dependencyBytes) const {
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(outside);
        Put(folder / "Anywhere.dll", held);
        Put(folder / dependency, dependencyBytes);
    }
    // `environment` and the variable that tells a marking library where to leave its mark.
    std::vector<std::pair<const char*, std::string>> Marking(std::vector<std::pair<const char*, std::string>> environment) const {
        environment.emplace_back("ORV_MODULE_PROBE_MARKER", mark.string());
        return environment;
    }

    const std::filesystem::path folder, outside, mark;
    const std::string marking;
    const std::string dependency = "libOrvenaModuleProbeDependency.so";
};

// Every entry of a dynamic segment, the held library's or a dependency's, is one the gate reads
// and knows to be harmless, or the load is refused in words that name the tag and the library,
// with a bad image's error, nothing mapped from outside and nothing left in the root's
// ".loaded": a filter (DT_AUXILIARY, DT_FILTER) naming its filtee by an absolute path, by a name
// an absolute RUNPATH folder or LD_LIBRARY_PATH holds, or through $ORIGIN; an auditor (DT_AUDIT,
// DT_DEPAUDIT); a tag the gate does not know; a DT_FLAGS_1 asking for auditing. A DT_FLAGS_1 of
// harmless flags loads. The filtee is the dependency that leaves a mark where it is mapped. Each
// case runs in a program started over, whose loader reads the environment the case sets.
TEST_F(ModulesTest, EveryDynamicEntryIsReadOrTheLoadIsRefusedInWordsNamingIt) {
    namespace fs = std::filesystem;
    const HeldAndOutside at(m_root.Path());
    const std::string filtee = "libOrvenaModuleProbeFiltee.so";
    const std::string heldWords = "C:\\Libraries\\Held\\Anywhere.dll is not a library this platform can load: ";
    const std::string dependencyWords =
        "C:\\Libraries\\Held\\" + at.dependency + " is not a library this platform can load: ";
    const std::string absolute = (at.outside / "filtee" / filtee).string();
    const std::string runFolder = (at.outside / "run").string();
    const struct {
        const char* name;
        std::string held;                 // the held library's bytes
        std::optional<std::string> beside;  // the dependency's bytes beside it
        std::vector<std::pair<const char*, std::string>> environment;
        std::string words;                // the refusal's; empty: loads from its checked bytes
    } cases[] = {
        {"DT_AUXILIARY naming an absolute path", WithEntry("$ORIGIN", DT_AUXILIARY, absolute), std::nullopt, {},
         heldWords + "its dynamic segment holds DT_AUXILIARY (0x7ffffffd), which is not among those known to be harmless"},
        {"DT_FILTER naming an absolute path", WithEntry("$ORIGIN", DT_FILTER, absolute), std::nullopt, {},
         heldWords + "its dynamic segment holds DT_FILTER (0x7fffffff)"},
        {"DT_AUXILIARY naming a file of an absolute RUNPATH folder",
         WithEntry("$ORIGIN:" + runFolder, DT_AUXILIARY, filtee), std::nullopt, {}, heldWords + "its dynamic segment holds DT_AUXILIARY (0x7ffffffd)"},
        {"DT_FILTER naming a file of an absolute RUNPATH folder", WithEntry("$ORIGIN:" + runFolder, DT_FILTER, filtee),
         std::nullopt, {}, heldWords + "its dynamic segment holds DT_FILTER (0x7fffffff)"},
        {"DT_AUXILIARY naming a file of LD_LIBRARY_PATH", WithEntry("$ORIGIN", DT_AUXILIARY, filtee), std::nullopt,
         {{"LD_LIBRARY_PATH", runFolder}}, heldWords + "its dynamic segment holds DT_AUXILIARY (0x7ffffffd)"},
        {"DT_FILTER naming a file of LD_LIBRARY_PATH", WithEntry("$ORIGIN", DT_FILTER, filtee), std::nullopt,
         {{"LD_LIBRARY_PATH", runFolder}}, heldWords + "its dynamic segment holds DT_FILTER (0x7fffffff)"},
        {"DT_AUXILIARY through $ORIGIN", WithEntry("$ORIGIN", DT_AUXILIARY, "$ORIGIN/" + filtee), std::nullopt, {},
         heldWords + "its dynamic segment holds DT_AUXILIARY (0x7ffffffd)"},
        {"DT_FILTER through $ORIGIN", WithEntry("$ORIGIN", DT_FILTER, "$ORIGIN/" + filtee), std::nullopt, {},
         heldWords + "its dynamic segment holds DT_FILTER (0x7fffffff)"},
        {"DT_AUXILIARY on a dependency", WithRunpath("$ORIGIN"), DependencyWithEntry(DT_AUXILIARY), {},
         dependencyWords + "its dynamic segment holds DT_AUXILIARY (0x7ffffffd)"},
        {"DT_FILTER on a dependency", WithRunpath("$ORIGIN"), DependencyWithEntry(DT_FILTER), {},
         dependencyWords + "its dynamic segment holds DT_FILTER (0x7fffffff)"},
        {"DT_AUDIT", WithEntry("$ORIGIN", DT_AUDIT, absolute), std::nullopt, {}, heldWords + "its dynamic segment holds DT_AUDIT (0x6ffffefc)"},
        {"DT_DEPAUDIT on a dependency", WithRunpath("$ORIGIN"), DependencyWithEntry(DT_DEPAUDIT), {},
         dependencyWords + "its dynamic segment holds DT_DEPAUDIT (0x6ffffefb)"},
        {"a tag the gate does not know", WithEntry("$ORIGIN", 0x6ffffe00, std::nullopt, 1), std::nullopt, {},
         heldWords + "its dynamic segment holds an entry of a tag the loader's gate does not know (0x6ffffe00)"},
        {"DT_FLAGS_1 asking for auditing", WithEntry("$ORIGIN", DT_FLAGS_1, std::nullopt, DF_1_NOW | DF_1_GLOBAUDIT),
         std::nullopt, {}, heldWords + "its DT_FLAGS_1 holds 0x1000000, flags not among those known to be harmless"},
        {"DT_FLAGS_1 of harmless flags", WithEntry("$ORIGIN", DT_FLAGS_1, std::nullopt, DF_1_NOW | DF_1_NODELETE),
         std::nullopt, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        at.Lay(c.held, c.beside.value_or(ReadBytes(ORV_MODULE_PROBE_DEPENDENCY)));
        // The filtee wherever each case names it: mapping it anywhere leaves the mark.
        for (const fs::path& put : {fs::path(absolute), fs::path(runFolder) / filtee, at.folder / filtee}) {
            at.Put(put, at.marking);
        }
        ExpectHeldLoad(at.Marking(c.environment), c.words.empty() ? std::vector<std::string>{} : std::vector{c.words},
                       at.mark, [&] { EXPECT_THAT(LeftInLoaded(m_root.Path()), ::testing::IsEmpty()); });
    }
}

// The trial alone, with no gate before it, refuses a set whose load maps a library from outside
// it, whatever line of the loader's list names that library: one needed by its path is listed by
// the path alone, with no needed name before it; a filter's filtee is mapped without a line.
TEST_F(ModulesTest, TheTrialAloneRefusesALibraryFromOutsideTheSetWhateverItsListLine) {
    const HeldAndOutside at(m_root.Path());
    const std::string absolute = (at.outside / "filtee" / "libOrvenaModuleProbeFiltee.so").string();
    const struct {
        const char* name;
        ElfW(Sxword) tag;
        std::string words;  // what the refusal says, besides the library's name
    } cases[] = {
        {"needed by its path", DT_NEEDED, "the system loader loads " + absolute + " with it, a library outside the checked set"},
        {"a filtee by its path", DT_FILTER, "the system loader"},
        {"an auxiliary filtee by its path", DT_AUXILIARY, "the system loader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        at.Lay(WithEntry("$ORIGIN", c.tag, absolute), ReadBytes(ORV_MODULE_PROBE_DEPENDENCY));
        at.Put(absolute, at.marking);
        const int dependency = ::open((at.folder / at.dependency).c_str(), O_RDONLY | O_CLOEXEC);
        const int held = ::open((at.folder / "Anywhere.dll").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(dependency, 0);
        ASSERT_GE(held, 0);
        const auto refusal = Platform::ProbeLoad({}, {}, {{dependency, at.dependency}, {held, "Anywhere.dll"}}, {});
        ::close(held);
        ::close(dependency);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->error, static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
        EXPECT_THAT(refusal->words, ::testing::HasSubstr("Anywhere.dll is not a library this platform can load: " + c.words));
        // The trial runs no initializer: what it mapped from outside left no mark.
        EXPECT_FALSE(std::filesystem::exists(at.mark));
    }
}

// A library only /etc/ld.so.cache finds, outside the system's folders: its name and file, read
// from the cache's listing; nothing when the cache here lists none.
std::optional<std::pair<std::string, std::filesystem::path>> LibraryOnlyTheCacheFinds() {
    FILE* listing = ::popen("/sbin/ldconfig -p 2>/dev/null", "r");
    if (listing == nullptr) return std::nullopt;
    std::optional<std::pair<std::string, std::filesystem::path>> found;
    char line[4096];
#if defined(__x86_64__)
    const std::string kind = "x86-64";
#else
    const std::string kind = "AArch64";
#endif
    while (!found && std::fgets(line, sizeof line, listing) != nullptr) {
        const std::string text = line;
        const std::size_t arrow = text.find(" => ");
        const std::size_t open = text.find(" (");
        if (arrow == std::string::npos || open == std::string::npos || text.find(kind, open) > arrow) continue;
        const std::string name = text.substr(text.find_first_not_of(" \t"), open - text.find_first_not_of(" \t"));
        std::string path = text.substr(arrow + 4);
        while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
        bool system = false;
        for (const char* folder : {"/lib/", "/usr/lib/", "/lib64/", "/usr/lib64/"}) {
            system = system || (path.starts_with(folder) && path.find('/', std::strlen(folder)) == path.rfind('/'));
            system = system || std::filesystem::exists(std::filesystem::path(folder) / name);
        }
        for (const char* folder : {"/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/", "/lib/aarch64-linux-gnu/",
                                   "/usr/lib/aarch64-linux-gnu/"}) {
            system = system || std::filesystem::exists(std::filesystem::path(folder) / name);
        }
        if (!system && std::filesystem::exists(path)) found.emplace(name, path);
    }
    ::pclose(listing);
    return found;
}

// No folder decides what a held library loads at its load: each name it and its dependencies
// need is answered before the loader is given it. A needed name with a substitution the loader
// would expand ($PLATFORM, $LIB) is refused in words; a file written into an LD_LIBRARY_PATH
// folder or an absolute RUNPATH folder after the check (searched before the library's own
// folder) is never what runs: the checked dependency is; a name only /etc/ld.so.cache finds,
// outside the system's folders, is missing, in words. A needed name that is a system file's real
// file name, not its DT_SONAME (in the held library or its dependency), which the loader would
// search for again, is refused in words; a file written under it into the RUNPATH folder once
// the trial has ended never runs. Nothing from outside is mapped, nothing is left in the root's
// ".loaded". Each case runs in a program started over.
TEST_F(ModulesTest, NoFolderIsSearchedAtTheLoad) {
    namespace fs = std::filesystem;
    const HeldAndOutside at(m_root.Path());
    const fs::path& outside = at.outside;
    const auto cached = LibraryOnlyTheCacheFinds();
    const auto realName = SystemFileNamedOtherThanItsSoname();
    ASSERT_TRUE(realName.has_value()) << "no system library here has a file name other than its DT_SONAME";
    // The library that leaves a mark, written under that real name into the RUNPATH folder once
    // the trial has ended, right before the load opens anything.
    const auto lateAfterTheTrial = [&] {
        BeforeTheLoadersNextOpen() = [&] { at.Put(outside / "run" / realName->first, at.marking); };
    };
    const struct {
        const char* name;
        std::string held;
        std::vector<std::pair<const char*, std::string>> environment;
        std::function<void()> afterCheck;
        std::vector<std::string> words;  // each in the refusal; none: loads from its checked bytes
        Platform::DWORD error = Platform::ERROR_BAD_EXE_FORMAT;
        std::string dependency = ReadBytes(ORV_MODULE_PROBE_DEPENDENCY);  // laid beside the held library
    } cases[] = {
        {"$PLATFORM in a needed name", NeedingAlso("libs$PLATFORM.so"), {{"LD_LIBRARY_PATH", (outside / "path").string()}},
         {}, {"Anywhere.dll is refused: it needs 'libs$PLATFORM.so', a name with a substitution only the loader knows"}},
        {"$LIB in a needed name", NeedingAlso("libs$LIB.so"), {}, {},
         {"Anywhere.dll is refused: it needs 'libs$LIB.so', a name with a substitution only the loader knows"}},
        {"a file written into an LD_LIBRARY_PATH folder after the check", WithRunpath("$ORIGIN"),
         {{"LD_LIBRARY_PATH", (outside / "path").string()}}, [&] { at.Put(outside / "path" / at.dependency, at.marking); }, {}},
        {"a file written into an absolute RUNPATH folder after the check",
         WithRunpath((outside / "run").string() + ":$ORIGIN"), {}, [&] { at.Put(outside / "run" / at.dependency, at.marking); },
         {}},
        {"a name only the cache finds", NeedingAlso(cached ? cached->first : "libNone.so.1"), {}, {},
         {"C:\\Libraries\\Held\\Anywhere.dll: " + (cached ? cached->first : std::string("libNone.so.1")) +
          ": cannot open shared object file: Anywhere.dll needs it, and it is neither beside it nor among the "
          "system's libraries"},
         Platform::ERROR_MOD_NOT_FOUND},
        // The system's file answers to its path, not to that name: the loader would search the
        // RUNPATH again at the load and take the late file there.
        {"a system file's real name, not its DT_SONAME, with a file written into the RUNPATH folder after the trial",
         NeedingAlso(realName->first, (outside / "run").string() + ":$ORIGIN"), {}, lateAfterTheTrial,
         {"C:\\Libraries\\Held\\Anywhere.dll is refused: it needs " + realName->first + ", the file name of the system's ",
          "whose DT_SONAME is " + realName->second + ": the loader answers a needed name only by a library's DT_SONAME or "
          "the name it was opened by, so it would look for " + realName->first + " again along the search path at the load"}},
        {"a system file's DT_SONAME, with a file written into the RUNPATH folder after the check",
         NeedingAlso(realName->second, (outside / "run").string() + ":$ORIGIN"), {},
         [&] { at.Put(outside / "run" / realName->second, at.marking); }, {}},
        // The same need in the dependency beside the held library, searching that folder.
        {"a system file's real name needed by the dependency, with a file written into its RUNPATH folder after the trial",
         WithRunpath("$ORIGIN"), {}, lateAfterTheTrial,
         {"C:\\Libraries\\Held\\libOrvenaModuleProbeDependency.so is refused: it needs " + realName->first +
              ", the file name of the system's ",
          "the loader answers a needed name only by a library's DT_SONAME or the name it was opened by, so it would "
          "look for " + realName->first + " again along the search path at the load"},
         Platform::ERROR_BAD_EXE_FORMAT,
         Orvena::Testing::WithASearchAndANeededName(
             ReadBytes(ORV_MODULE_PROBE_DEPENDENCY_ANYWHERE),
             "$ORIGIN/" + std::string(ORV_MODULE_PROBE_RUNPATH_PADDING, '_'), (outside / "run").string() + ":$ORIGIN",
             realName->first)},
    };
    if (!cached) std::cout << "The cache here lists no library outside the system's folders: a missing name stands in.\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        at.Lay(c.held, c.dependency);
        fs::create_directories(outside / "path");
        fs::create_directories(outside / "run");
        // What the loader would expand the names to, where it would look for them.
        at.Put(outside / "path" / "libsx86_64.so", at.marking);
        at.Put(outside / "path" / "libsaarch64.so", at.marking);
        ExpectHeldLoad(at.Marking(c.environment), c.words, at.mark,
                       [&] { EXPECT_THAT(LeftInLoaded(m_root.Path()), ::testing::IsEmpty()); }, c.afterCheck, c.error);
    }
}

// A program's own RPATH is searched by the loader for what a held library without a RUNPATH
// needs, after the library's own RPATH: a dependency found there, outside the folder checked with
// the library, is refused in words, never mapped; found beside the library first, it loads from
// its checked bytes; a library with a RUNPATH is not served by the program's RPATH at all, so
// the dependency is not found, as the loader says. Each case runs in a copy of a program whose
// RPATH is "$ORIGIN/ProgramLibraries", where the dependency that leaves a mark lies.
TEST_F(ModulesTest, TheProgramsOwnRpathIsSearchedAsTheLoaderSearchesIt) {
    namespace fs = std::filesystem;
    const fs::path folder = m_root.Path() / "drive_c" / "Libraries" / "Held";
    const fs::path program = m_root.Path() / "program" / "HeldLoad";
    const fs::path mark = m_root.Path() / "mapped-from-outside";
    const std::string dependency = "libOrvenaModuleProbeDependency.so";
    fs::create_directories(program.parent_path() / "ProgramLibraries");
    fs::copy_file(ORV_HELD_LOAD_PROGRAM, program);
    fs::copy_file(ORV_MODULE_PROBE_DEPENDENCY_OUTSIDE, program.parent_path() / "ProgramLibraries" / dependency);
    const struct {
        const char* name;
        std::string library;
        bool beside;
        int exitCode;
        std::vector<std::string> said;
    } cases[] = {
        {"an RPATH that finds nothing before the program's", WithRpath("$ORIGIN/none"), false, 193,
         {"C:\\Libraries\\Held\\Anywhere.dll: " + dependency + ", which Anywhere.dll needs, would be loaded from ",
          "(the program's RPATH), outside the folder checked with it"}},
        {"an RPATH that finds it beside the library first", WithRpath("$ORIGIN"), true, 0, {"probe 43"}},
        {"a RUNPATH, which the program's RPATH does not serve", WithRunpath("$ORIGIN/none"), false, 126,
         {dependency + ": cannot open shared object file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(folder / "Anywhere.dll", std::ios::binary) << c.library;
        if (c.beside) fs::copy_file(ORV_MODULE_PROBE_DEPENDENCY, folder / dependency);
        const auto result = Orvena::Testing::RunProcess(program, {"C:\\Libraries\\Held\\Anywhere.dll"},
                                                        {{"ORV_MODULE_PROBE_MARKER", mark.string()}});
        EXPECT_EQ(result.exitStatus, c.exitCode) << result.output;
        for (const auto& part : c.said) EXPECT_THAT(result.output, HasSubstr(part));
        EXPECT_FALSE(fs::exists(mark));
        EXPECT_THAT(LeftInLoaded(m_root.Path()), ::testing::IsEmpty());
    }
}

// The place in the file of the address `address` of the image `bytes`; null when no loadable
// segment holds it in the file.
template <typename T>
T* AtAddress(std::string& bytes, ElfW(Addr) address) {
    ElfW(Ehdr) header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const auto* program = reinterpret_cast<const ElfW(Phdr)*>(bytes.data() + header.e_phoff + i * sizeof(ElfW(Phdr)));
        if (program->p_type == PT_LOAD && address >= program->p_vaddr &&
            address + sizeof(T) <= program->p_vaddr + program->p_filesz &&
            program->p_offset + (address - program->p_vaddr) + sizeof(T) <= bytes.size()) {
            return reinterpret_cast<T*>(bytes.data() + program->p_offset + (address - program->p_vaddr));
        }
    }
    return nullptr;
}

// The image's relocations with addends (DT_RELA), and how many of them lead as relative ones
// (DT_RELACOUNT).
struct RelocationTable {
    ElfW(Rela)* first = nullptr;
    std::size_t count = 0;
    std::size_t relative = 0;
};
RelocationTable Relocations(std::string& bytes) {
    RelocationTable table;
    const ElfW(Dyn)* at = DynamicEntry(bytes, DT_RELA);
    const ElfW(Dyn)* size = DynamicEntry(bytes, DT_RELASZ);
    const ElfW(Dyn)* relative = DynamicEntry(bytes, DT_RELACOUNT);
    if (at == nullptr || size == nullptr) return table;
    table.first = AtAddress<ElfW(Rela)>(bytes, at->d_un.d_ptr);
    table.count = table.first != nullptr ? size->d_un.d_val / sizeof(ElfW(Rela)) : 0;
    table.relative = relative != nullptr ? relative->d_un.d_val : 0;
    return table;
}

// Whether the relocation `r` writes into the image's initializer list (or the list `list` tags).
bool InInitializers(std::string& bytes, const ElfW(Rela)& r, ElfW(Sxword) list = DT_INIT_ARRAY) {
    const ElfW(Dyn)* at = DynamicEntry(bytes, list);
    const ElfW(Dyn)* size = DynamicEntry(bytes, list == DT_INIT_ARRAY ? DT_INIT_ARRAYSZ : DT_FINI_ARRAYSZ);
    return at != nullptr && size != nullptr && r.r_offset >= at->d_un.d_ptr &&
           r.r_offset < at->d_un.d_ptr + size->d_un.d_val;
}

// The image's dynamic symbol named `name`, found through its section headers; null without one.
ElfW(Sym)* DynamicSymbol(std::string& bytes, const std::string& name) {
    ElfW(Ehdr) header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    const auto* sections = reinterpret_cast<ElfW(Shdr)*>(bytes.data() + header.e_shoff);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const char* strings = bytes.data() + sections[sections[i].sh_link].sh_offset;
        auto* symbols = reinterpret_cast<ElfW(Sym)*>(bytes.data() + sections[i].sh_offset);
        for (std::size_t j = 0; j < sections[i].sh_size / sizeof(ElfW(Sym)); ++j) {
            if (name == strings + symbols[j].st_name) return &symbols[j];
        }
    }
    return nullptr;
}

// An image of the probe library, or a library and the dependency to lay beside it, that the
// system loader dies of on a load or at the first look-up of a name in it, with the words its
// refusal holds.
struct KillingShape {
    std::string name;
    std::string bytes;
    const char* library;     // built, when `bytes` is empty
    const char* dependency;  // laid beside it as libOrvenaModuleProbeDependency.so, or none
    std::vector<std::string> words;
    // Whether the system loader alone dies of it in every build; else it may refuse it in words
    // or (`mayLoad`) load it.
    bool kills = true;
    bool mayLoad = false;
    std::string dependencyBytes = {};  // laid beside it in place of `dependency`'s
};

std::vector<KillingShape> ShapesThatKillTheLoader() {
    const std::string whole = ReadBytes(ORV_MODULE_PROBE_A);
    std::vector<KillingShape> shapes;
    const auto shape = [&](std::string name, const std::function<void(std::string&)>& change,
                           std::vector<std::string> words) {
        std::string bytes = whole;
        change(bytes);
        EXPECT_NE(bytes, whole) << name << ": the probe library has nothing to change";
        shapes.push_back({std::move(name), std::move(bytes), nullptr, nullptr, std::move(words)});
    };
    // The first relocation that `wanted` takes: changed, it changes only what `wanted` says.
    const auto first = [](std::string& b, const std::function<bool(std::string&, const ElfW(Rela)&, std::size_t)>& wanted) -> ElfW(Rela)* {
        const RelocationTable table = Relocations(b);
        for (std::size_t i = 0; i < table.count; ++i) {
            if (wanted(b, table.first[i], i >= table.relative)) return &table.first[i];
        }
        return nullptr;
    };
    const auto relative = [](std::string& b, const ElfW(Rela)& r, bool) {
        return ELF64_R_TYPE(r.r_info) == R_X86_64_RELATIVE && !InInitializers(b, r) && !InInitializers(b, r, DT_FINI_ARRAY);
    };
    const std::vector<std::string> died = {"C:\\Libraries\\Killing.dll is not a library this platform can load: a relocation it makes (",
                                           " lies outside every segment the loader may write"};
    shape("a relocation outside every segment", [](std::string& b) { b = Orvena::Testing::WithARelocationOutside(b); },
          died);
    shape("a relocation into read-only text", [&](std::string& b) {
        ElfW(Phdr)* text = nullptr;
        ElfW(Ehdr) header{};
        std::memcpy(&header, b.data(), sizeof header);
        for (std::size_t i = 0; i < header.e_phnum && text == nullptr; ++i) {
            auto* program = reinterpret_cast<ElfW(Phdr)*>(b.data() + header.e_phoff + i * sizeof(ElfW(Phdr)));
            if (program->p_type == PT_LOAD && (program->p_flags & PF_X) != 0) text = program;
        }
        ElfW(Rela)* r = first(b, relative);
        if (text != nullptr && r != nullptr) r->r_offset = text->p_vaddr;
    }, died);
    shape("an initializer outside the image", [&](std::string& b) {
        ElfW(Rela)* r = first(b, [](std::string& bytes, const ElfW(Rela)& e, bool) { return InInitializers(bytes, e); });
        if (r != nullptr) r->r_addend = static_cast<ElfW(Sxword)>(Orvena::Testing::kAddressNowhere);
    }, {"C:\\Libraries\\Killing.dll", "its initializer ", " (DT_INIT_ARRAY) lies at 0x400000000000, outside its code"});
    shape("an IFUNC resolver outside the image, relocated", [&](std::string& b) {
        // One past the leading relative ones, which the loader takes as relative whatever they say.
        ElfW(Rela)* r = first(b, [](std::string&, const ElfW(Rela)& e, bool past) {
            return past && ELF64_R_TYPE(e.r_info) == R_X86_64_GLOB_DAT;
        });
        if (r != nullptr) {
            r->r_info = ELF64_R_INFO(0, R_X86_64_IRELATIVE);
            r->r_addend = static_cast<ElfW(Sxword)>(Orvena::Testing::kAddressNowhere);
        }
    }, {"C:\\Libraries\\Killing.dll", "an IFUNC resolver it relocates", "outside its code"});
    shape("an IFUNC resolver outside the image, exported", [&](std::string& b) {
        if (ElfW(Sym)* symbol = DynamicSymbol(b, "OrvenaModuleProbe")) {
            symbol->st_info = ELF64_ST_INFO(ELF64_ST_BIND(symbol->st_info), STT_GNU_IFUNC);
            symbol->st_value = Orvena::Testing::kAddressNowhere;
        }
    }, {"C:\\Libraries\\Killing.dll", "the resolver of an IFUNC symbol it defines lies at 0x400000000000"});
    const auto gnuHash = [](std::string& b) {
        const ElfW(Dyn)* hash = DynamicEntry(b, DT_GNU_HASH);
        return hash != nullptr ? AtAddress<std::uint32_t[4]>(b, hash->d_un.d_ptr) : nullptr;
    };
    shape("a GNU hash table of 3 bloom words", [&](std::string& b) {
        if (auto* hash = gnuHash(b)) (*hash)[2] = 3;
    }, {"C:\\Libraries\\Killing.dll", "(DT_GNU_HASH) has 3 bloom words, not a power of two"});
    shape("a GNU hash table of 2^20 bloom words", [&](std::string& b) {
        if (auto* hash = gnuHash(b)) (*hash)[2] = 1U << 20;
    }, {"C:\\Libraries\\Killing.dll", "(DT_GNU_HASH) reaches past what is mapped of it"});
    // Whether a look-up reads past the table depends on where the library lies.
    shapes.back().kills = false;
    shape("a GNU hash table whose buckets reach past their segment", [&](std::string& b) {
        if (auto* hash = gnuHash(b)) (*hash)[0] = 1U << 26;
    }, {"C:\\Libraries\\Killing.dll", "(DT_GNU_HASH) reaches past what is mapped of it"});
    // The loader keeps the last entry of a tag: a second DT_INIT (the finalizer's entry retagged)
    // pointing at the dynamic segment, which is data, is the one it calls.
    shape("a second DT_INIT pointing at data", [&](std::string& b) { b = Orvena::Testing::WithASecondInitializerAtData(b); }, {"C:\\Libraries\\Killing.dll is not a library this platform can load: its initializer (DT_INIT) lies at ",
        ", outside its code"});
    // Thread-local data whose image reaches past the file, given a static block by a relocation
    // of the thread pointer's offset: the loader copies the image there at the load, which the
    // trial apart never does. Whether the copy faults depends on what lies past the image.
    shape("a PT_TLS image past the file, with static TLS", [&](std::string& b) { b = Orvena::Testing::WithATlsImagePastTheFile(b); }, {"C:\\Libraries\\Killing.dll is not a library this platform can load: its thread-local data segment (PT_TLS, "
        "1024 bytes from the file at address ", ") reaches past the end of its file"});
    shapes.back().kills = false;
    // A copy relocation writes the symbol's bytes at its place: outside every segment. It names
    // __cxa_finalize itself, which the C library defines with a size in every build (the first
    // GLOB_DAT may name a weak symbol nothing defines, which the loader skips).
    shape("a copy relocation outside every segment", [&](std::string& b) {
        ElfW(Rela)* r = first(b, [](std::string&, const ElfW(Rela)& e, bool past) {
            return past && ELF64_R_TYPE(e.r_info) == R_X86_64_GLOB_DAT;
        });
        ElfW(Sym)* symbol = DynamicSymbol(b, "__cxa_finalize");
        ElfW(Sym)* table = DynamicSymbol(b, "");  // the table's first entry, the null symbol
        if (r == nullptr || symbol == nullptr || table == nullptr) return;
        symbol->st_size = 8;
        r->r_info = ELF64_R_INFO(static_cast<ElfW(Word)>(symbol - table), R_X86_64_COPY);
        r->r_offset = Orvena::Testing::kAddressNowhere;
    }, {"C:\\Libraries\\Killing.dll is not a library this platform can load: a relocation it makes (COPY at "
        "0x400000000000, 8 bytes) lies outside every segment the loader may write"});
    // Addresses the loader takes as absolute (section index SHN_ABS) though their values lie in
    // the code: the resolver of an exported IFUNC, called at the look-up of its name; a symbol an
    // initializer slot is relocated against, called as the initializer.
    shape("an exported IFUNC whose section index is SHN_ABS",
          [](std::string& b) { b = Orvena::Testing::WithAnAbsoluteIfunc(b, "OrvenaModuleProbe"); },
          {"C:\\Libraries\\Killing.dll is not a library this platform can load: the resolver of an IFUNC symbol it "
           "defines is the absolute address 0x"});
    shape("an initializer relocated against a function whose section index is SHN_ABS",
          [](std::string& b) { b = Orvena::Testing::WithAnInitializerAgainstAnAbsoluteSymbol(b, "OrvenaModuleProbe"); },
          {"C:\\Libraries\\Killing.dll is not a library this platform can load: its initializer 0 (DT_INIT_ARRAY) is "
           "the absolute address 0x"});
    // A copy relocation written inside the image and read from outside it: the library's own
    // definition of the symbol, its value moved past the image, which only an in-process load finds.
    shape("a copy relocation from outside the image",
          [](std::string& b) { b = Orvena::Testing::WithACopyFromOutside(b, "OrvenaModuleProbe"); },
          {"C:\\Libraries\\Killing.dll is not a library this platform can load: a relocation it makes (COPY at 0x",
           ") copies a symbol's bytes into it, which no linker makes for a library"});
    // A RELRO range the loader would make read-only after relocating: below the image (wrapped)
    // and far past it. Whether mprotect fails or changes a neighbour depends on what lies there.
    for (const auto& [name, address] : {std::pair{"below", ~ElfW(Addr){0} - 0xfffff}, std::pair{"past", ElfW(Addr){64} << 20}}) {
        shape(std::string("a RELRO range ") + name + " the image", [address = address](std::string& b) {
            for (const std::size_t at : Orvena::Testing::ElfProgramHeadersOfType(b, PT_GNU_RELRO)) {
                ElfW(Phdr) relro{};
                std::memcpy(&relro, b.data() + at, sizeof relro);
                relro.p_vaddr = address;
                relro.p_memsz = 0x10000;
                std::memcpy(b.data() + at, &relro, sizeof relro);
            }
        }, {"C:\\Libraries\\Killing.dll is not a library this platform can load: its read-only-after-relocation range "
            "(PT_GNU_RELRO, 65536 bytes at address 0x", "reaches outside the pages of its own loadable segments"});
        shapes.back().kills = false;
    }
    // A finalizer list outside every segment: called at the unload.
    shape("a finalizer list outside every segment", [](std::string& b) {
        for (const std::size_t at : Orvena::Testing::ElfDynamicEntriesTagged(b, DT_FINI_ARRAY)) {
            ElfW(Dyn) entry{};
            std::memcpy(&entry, b.data() + at, sizeof entry);
            entry.d_un.d_ptr = Orvena::Testing::kAddressNowhere;
            std::memcpy(b.data() + at, &entry, sizeof entry);
        }
    }, {"C:\\Libraries\\Killing.dll", "the finalizers its dynamic segment gives (", " bytes at address 0x400000000000) lie in no loadable segment"});
    shapes.back().kills = false;
    // The loader asserts on it where a look-up of the versioned name reaches the dependency first
    // (exit 127); with the sanitizers' libraries in the scope it may bind it and load.
    shapes.push_back({"a symbol version needed of a dependency that defines none", "", ORV_MODULE_PROBE_NEEDS_VERSION,
                      ORV_MODULE_PROBE_DEPENDENCY,
                      {"C:\\Libraries\\Killing.dll", "ended with exit status 127", "Assertion",
                       "no version information available"},
                      false, true});
    // The dependency's copy is loaded before the library that needs it: the trial must map and
    // relocate it there too, not leave the name unanswered because the library's $ORIGIN means
    // nothing in the child.
    shapes.push_back({"a relocation outside every segment, in the dependency", "", ORV_MODULE_PROBE_BESIDE, nullptr,
                      {"C:\\Libraries\\libOrvenaModuleProbeDependency.so is not a library this platform can load: "
                       "a relocation it makes (RELATIVE at 0x400000000000, 8 bytes) lies outside every segment the loader may write"},
                      true, false, Orvena::Testing::WithARelocationOutside(ReadBytes(ORV_MODULE_PROBE_DEPENDENCY))});
    // What the loader does at the load and the trial never does, carried by the dependency: its
    // last DT_INIT (one naming data) called, its thread-local image copied from past the file.
    shapes.push_back({"a second DT_INIT pointing at data, in the dependency", "", ORV_MODULE_PROBE_BESIDE, nullptr,
                      {"C:\\Libraries\\libOrvenaModuleProbeDependency.so is not a library this platform can load: its "
                       "initializer (DT_INIT) lies at ", ", outside its code"},
                      true, false, Orvena::Testing::WithASecondInitializerAtData(ReadBytes(ORV_MODULE_PROBE_DEPENDENCY))});
    shapes.push_back({"a PT_TLS image past the file, with static TLS, in the dependency", "", ORV_MODULE_PROBE_BESIDE, nullptr,
                      {"C:\\Libraries\\libOrvenaModuleProbeDependency.so is not a library this platform can load: its "
                       "thread-local data segment (PT_TLS, 1024 bytes from the file at address ",
                       ") reaches past the end of its file"},
                      false, false, Orvena::Testing::WithATlsImagePastTheFile(ReadBytes(ORV_MODULE_PROBE_DEPENDENCY))});
    for (const auto& changed : {shapes[shapes.size() - 2], shapes.back()}) {
        EXPECT_NE(changed.dependencyBytes, ReadBytes(ORV_MODULE_PROBE_DEPENDENCY)) << changed.name << ": nothing to change";
    }
    return shapes;
}

// Lays the shape's library (and its dependency, or none) at C:\Libraries\Killing.dll; its path.
std::filesystem::path LayOut(const std::filesystem::path& root, const KillingShape& shape) {
    const std::filesystem::path folder = root / "drive_c" / "Libraries";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "Killing.dll";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << (shape.library != nullptr ? ReadBytes(shape.library) : shape.bytes);
    std::filesystem::remove(folder / "libOrvenaModuleProbeDependency.so");
    if (shape.dependency != nullptr) std::filesystem::copy_file(shape.dependency, folder / "libOrvenaModuleProbeDependency.so");
    if (!shape.dependencyBytes.empty()) {
        std::ofstream(folder / "libOrvenaModuleProbeDependency.so", std::ios::binary) << shape.dependencyBytes;
    }
    return file;
}

// How the system loader alone, in a program of its own, ends with the library at `path`: 0 when
// it loads and its export is looked up, 2 when it refuses it in words, -1 when it dies of it (or
// never ends) before it calls the library's own initializers, -2 when it dies once it has called
// them: the library's own code, running on what the image holds, which no gate can judge without
// running it. The loader says when it calls them (LD_DEBUG=files).
int RawLoad(const std::filesystem::path& path) {
    std::string program = ORV_RAW_LOAD_PROGRAM;
    std::string library = path.native();
    const std::string said = path.native() + ".said";
    char* arguments[] = {program.data(), library.data(), nullptr};
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "LD_DEBUG", 8) != 0) environment.push_back(*variable);
    }
    std::string debug = "LD_DEBUG=files";
    environment.push_back(debug.data());
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned != 0) return 2;
    // One that spins in the loader is as fatal as one that kills it: it never returns.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * Orvena::Testing::WaitScale());
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2)) return WEXITSTATUS(status);
    return ReadBytes(said).find("calling init: " + path.native()) != std::string::npos ? -2 : -1;
}

// Images the system loader dies of, on the load or at the first look-up of a name in it: a
// relocation outside every segment or into read-only text, an initializer or an IFUNC resolver
// outside the image, a GNU hash table whose bloom words are no power of two or far too many or
// whose buckets reach past their segment, a symbol version needed of a dependency that defines
// none. Held, each is refused as a bad image in words that say what kills it (the loader's own
// death in a trial apart, or the call it would make outside the image's code), and nothing is
// left in the root's ".loaded"; the library whole, and the one needing a version beside the
// dependency that defines it, load from their checked bytes. Each load runs in a program of its
// own, where a crash shows as one.
TEST_F(ModulesTest, AnImageTheLoaderDiesOfIsRefusedInWords) {
    std::vector<KillingShape> shapes = ShapesThatKillTheLoader();
    shapes.push_back({"the library whole", ReadBytes(ORV_MODULE_PROBE_A), nullptr, nullptr, {}});
    shapes.push_back({"a symbol version needed of a dependency that defines it", "", ORV_MODULE_PROBE_NEEDS_VERSION,
                      ORV_MODULE_PROBE_VERSIONED_DEPENDENCY, {}});
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        LayOut(m_root.Path(), shape);
        Orvena::Testing::ExpectInOwnProcess([&] {
            HeldLibrary held(L"C:\\Libraries\\Killing.dll");
            ASSERT_FALSE(held.Check().empty());
            Platform::HMODULE module = Platform::LoadLibraryW(L"C:\\Libraries\\Killing.dll");
            const std::string said = Platform::ToUtf8(Platform::GetLastLoadFailureText());
            if (shape.words.empty() || (shape.mayLoad && module != nullptr)) {
                ASSERT_NE(module, nullptr) << said;
                EXPECT_EQ(Probe(module), shape.library != nullptr ? 43 : 1);
            } else {
                EXPECT_EQ(module, nullptr);
                EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT)) << said;
                for (const auto& part : shape.words) EXPECT_THAT(said, HasSubstr(part));
            }
            EXPECT_THAT(LeftInLoaded(m_root.Path()), ::testing::IsEmpty());
        });
    }
    // After the loads: a program started over for one of them runs this test only up to it.
    for (const auto& shape : shapes) {
        if (!shape.kills || shape.words.empty()) continue;
        SCOPED_TRACE(shape.name);
        EXPECT_LT(RawLoad(LayOut(m_root.Path(), shape)), 0) << "the system loader alone no longer dies of this image";
    }
}

// What the trial apart may not see, because only this process holds it: a copy relocation
// outside the image of a symbol only a library the process holds defines (libxml2's xmlFree, the
// process holding libxml2), and a library that needs a library the process holds from a folder
// outside the default search (a copy of libexpat.so.1 elsewhere; a system library in a folder of
// its own, such as man-db's), with a relocation outside every segment; the held library or the
// dependency beside it carrying the fault. Each would kill the process at the load (the trial
// skips the copy of a symbol it cannot find, or lists the held library as missing and leaves the
// verdict to the load); each is refused as a bad image in words naming the library and its fault,
// and the process goes on.
TEST_F(ModulesTest, WhatOnlyTheProcessHoldsLeavesNoFaultToTheLoad) {
    const auto libxml2 = SystemLibrary("libxml2.so.2");
    const auto libexpat = SystemLibrary("libexpat.so.1");
    ASSERT_TRUE(libxml2 && libexpat) << "the orchestrator's libraries are not installed here";
    const auto apart = Orvena::Testing::SystemLibraryOutsideTheDefaultSearch();
    ASSERT_TRUE(apart) << "no system library here lies in a folder outside the default search";
    const std::string apartName = apart->filename().string();
    const std::string dependency = ReadBytes(ORV_MODULE_PROBE_DEPENDENCY);
    const std::filesystem::path outside = m_root.Path() / "Outside" / "libexpat.so.1";
    std::filesystem::create_directories(outside.parent_path());
    std::filesystem::copy_file(*libexpat, outside);
    const struct {
        const char* name;
        KillingShape shape;
        std::filesystem::path held;
        std::string words;
    } cases[] = {
        {"a copy relocation outside the image of xmlFree, with libxml2 held",
         {"", WithACopyOutsideOf(ReadBytes(ORV_MODULE_PROBE_A), "xmlFree", sizeof(void*)), nullptr, nullptr, {}},
         *libxml2, "C:\\Libraries\\Killing.dll is not a library this platform can load: a relocation it makes (COPY at 0x400000000000, 8 bytes) lies outside every segment the loader may write"},
        {"a relocation outside every segment, needing libexpat.so.1 held from a folder outside the search",
         {"", Orvena::Testing::WithARelocationOutside(NeedingAlso("libexpat.so.1")), nullptr, ORV_MODULE_PROBE_DEPENDENCY, {}},
         outside, "libexpat.so.1, which Killing.dll needs, would be loaded from the library loaded already from " +
                      outside.string() + ", outside the folder checked with it"},
        // The same from a system folder the loader does not search by default: answered in the
        // process alone, which the trial apart lists as missing before it dies relocating.
        {"a relocation outside every segment, needing a system library held from a folder outside the default search",
         {"", Orvena::Testing::WithARelocationOutside(NeedingAlso(apartName)), nullptr, ORV_MODULE_PROBE_DEPENDENCY, {}},
         *apart, "C:\\Libraries\\Killing.dll is not a library this platform can load: a relocation it makes (RELATIVE at "
                 "0x400000000000, 8 bytes) lies outside every segment the loader may write"},
        // Each carried by the dependency beside the held library.
        {"a copy relocation outside the image of xmlFree in the dependency, with libxml2 held",
         {"", "", ORV_MODULE_PROBE_BESIDE, nullptr, {}, true, false, WithACopyOutsideOf(dependency, "xmlFree", sizeof(void*))},
         *libxml2, "C:\\Libraries\\libOrvenaModuleProbeDependency.so is not a library this platform can load: a relocation "
                   "it makes (COPY at 0x400000000000, 8 bytes) lies outside every segment the loader may write"},
        {"needing a system library held from a folder outside the default search, a relocation outside in the dependency",
         {"", NeedingAlso(apartName), nullptr, nullptr, {}, true, false, Orvena::Testing::WithARelocationOutside(dependency)},
         *apart, "C:\\Libraries\\libOrvenaModuleProbeDependency.so is not a library this platform can load: a relocation "
                 "it makes (RELATIVE at 0x400000000000, 8 bytes) lies outside every segment the loader may write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayOut(m_root.Path(), c.shape);
        Orvena::Testing::ExpectInOwnProcess([&] {
            ASSERT_NE(::dlopen(c.held.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
            HeldLibrary held(L"C:\\Libraries\\Killing.dll");
            ASSERT_FALSE(held.Check().empty());
            Platform::HMODULE module = Platform::LoadLibraryW(L"C:\\Libraries\\Killing.dll");
            const std::string said = Platform::ToUtf8(Platform::GetLastLoadFailureText());
            EXPECT_EQ(module, nullptr);
            EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT)) << said;
            EXPECT_THAT(said, HasSubstr(c.words));
            EXPECT_THAT(LeftInLoaded(m_root.Path()), ::testing::IsEmpty());
        });
    }
}

// Where the library image fuzzer's corpus lies, with the images the reader's tests make of the
// probe library and the shapes above:
// each is given to the system loader alone, in a program of its own, and then to this platform's
// load, held, in another. Whatever kills the loader before the library's own initializers run (a
// signal, its own exit, the sanitizers' report of one, or no end) is refused by the gate before
// the loader sees it, as a bad image in words; nothing is loaded by a signal, and nothing is left
// in the root's ".loaded". What the library's own code dies of once it runs (data a change made
// wrong) is no loader's death: the shapes whose initializer lies outside the image are shown
// above.
TEST_F(ModulesTest, NoImageThatKillsTheLoaderReachesIt) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> images;
    for (const auto& entry : fs::directory_iterator(ORV_LIBRARY_IMAGE_CORPUS)) {
        images.emplace_back("corpus " + entry.path().filename().string(), ReadBytes(entry.path()));
    }
    const std::string whole = ReadBytes(ORV_MODULE_PROBE_A);
    const auto mutated = [&](const char* name, const std::function<void(std::string&)>& change) {
        std::string bytes = whole;
        change(bytes);
        images.emplace_back(name, bytes);
    };
    images.emplace_back("whole", whole);
    images.emplace_back("cut to 100 bytes", whole.substr(0, 100));
    images.emplace_back("cut to 600 bytes", whole.substr(0, 600));
    images.emplace_back("cut to a half", whole.substr(0, whole.size() / 2));
    mutated("a segment that wraps", [](std::string& b) {
        ProgramHeader(b, PT_LOAD)->p_offset = ~ElfW(Off){0} - 0xFFF;
        ProgramHeader(b, PT_LOAD)->p_filesz = 0x2000;
    });
    mutated("a header table that wraps",
            [](std::string& b) { reinterpret_cast<ElfW(Ehdr)*>(b.data())->e_phoff = ~ElfW(Off){0} - 0x10; });
    mutated("another machine", [](std::string& b) { reinterpret_cast<ElfW(Ehdr)*>(b.data())->e_machine = 183; });
    mutated("a program", [](std::string& b) { reinterpret_cast<ElfW(Ehdr)*>(b.data())->e_type = ET_EXEC; });
    mutated("a read-only dynamic segment", [](std::string& b) { b = WithReadOnlyDynamicSegment(b); });
    mutated("a dynamic segment marked read-only in a writable segment",
            [](std::string& b) { ProgramHeader(b, PT_DYNAMIC)->p_flags &= ~static_cast<ElfW(Word)>(PF_W); });
    mutated("a dynamic segment outside every loadable segment",
            [](std::string& b) { ProgramHeader(b, PT_DYNAMIC)->p_vaddr += 0x10000000; });
    mutated("a dynamic segment read from elsewhere in the file",
            [](std::string& b) { ProgramHeader(b, PT_DYNAMIC)->p_offset -= 0x100; });
    mutated("a string table outside every loadable segment",
            [](std::string& b) { DynamicEntry(b, DT_STRTAB)->d_un.d_ptr += 0x10000000; });
    mutated("a string table of no size", [](std::string& b) { DynamicEntry(b, DT_STRSZ)->d_un.d_val = 0; });
    mutated("a loadable segment shorter in memory than in the file", [](std::string& b) {
        ElfW(Phdr)* load = ProgramHeader(b, PT_LOAD);
        load->p_memsz = load->p_filesz / 2;
    });
    mutated("two dynamic segments", [](std::string& b) {
        const ElfW(Phdr) dynamic = *ProgramHeader(b, PT_DYNAMIC);
        if (ElfW(Phdr)* stack = ProgramHeader(b, PT_GNU_STACK)) {
            *stack = dynamic;
            stack->p_vaddr += 0x10000000;
        }
    });
    for (const auto& shape : ShapesThatKillTheLoader()) {
        if (shape.library == nullptr) images.emplace_back(shape.name, shape.bytes);
    }

    // The images the system loader dies of, by number, for the child that loads them all, which
    // starts this test over and finds them set: set in this process only.
    // The images whose own code dies once it runs are not loaded there at all.
    std::optional<ScopedVariable> killingImages;
    std::optional<ScopedVariable> dyingImages;
    if (std::getenv("ORV_TEST_IMAGES_THAT_KILL_THE_LOADER") == nullptr) {
        std::vector<int> ends(images.size(), 0);
        std::atomic<std::size_t> next = 0;
        std::vector<std::thread> runners;
        for (int runner = 0; runner < 4; ++runner) {
            runners.emplace_back([&, runner] {
                const fs::path raw = m_root.Path() / ("raw" + std::to_string(runner) + ".so");
                for (std::size_t i = next++; i < images.size(); i = next++) {
                    std::ofstream(raw, std::ios::binary | std::ios::trunc) << images[i].second;
                    ends[i] = RawLoad(raw);
                }
            });
        }
        for (auto& runner : runners) runner.join();
        std::string killing = ",";
        std::string dying = ",";
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (ends[i] == -1) killing += std::to_string(i) + ",";
            if (ends[i] == -2) dying += std::to_string(i) + ",";
        }
        killingImages.emplace("ORV_TEST_IMAGES_THAT_KILL_THE_LOADER", killing);
        dyingImages.emplace("ORV_TEST_IMAGES_WHOSE_CODE_DIES", dying);
    }
    Orvena::Testing::ExpectInOwnProcess([&] {
        const std::string killed = std::getenv("ORV_TEST_IMAGES_THAT_KILL_THE_LOADER") != nullptr
                                       ? std::getenv("ORV_TEST_IMAGES_THAT_KILL_THE_LOADER")
                                       : "";
        EXPECT_NE(killed, ",") << "the system loader died of no image: the cases no longer show anything";
        const std::string dying = std::getenv("ORV_TEST_IMAGES_WHOSE_CODE_DIES");
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (dying.find("," + std::to_string(i) + ",") != std::string::npos) continue;
            SCOPED_TRACE(images[i].first);
            const std::string file = "Image" + std::to_string(i) + ".dll";
            const std::wstring path = Install(ORV_MODULE_PROBE_A, file);
            std::ofstream(Platform::MapPath(path), std::ios::binary | std::ios::trunc) << images[i].second;
            HeldLibrary held(path);
            held.Check();
            Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
            if (killed.find("," + std::to_string(i) + ",") != std::string::npos) {
                EXPECT_EQ(module, nullptr) << "the system loader dies of this image";
                EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT));
                EXPECT_THAT(Platform::ToUtf8(Platform::GetLastLoadFailureText()), HasSubstr("C:\\Libraries\\" + file));
            }
            if (module != nullptr) Platform::FreeLibrary(module);
            EXPECT_THAT(LeftInLoaded(m_root.Path()), ::testing::IsEmpty());
        }
    });
}

}  // namespace
