// The first read through a handle held for execution on a library image at the bounds of what
// its dynamic segment may name (256 needed names of 255 bytes, a RUNPATH of 64 folders beside it
// that hold none of them): the sealed copy and the search for its dependencies, 16,384 files
// looked for. Beside it an image past the bound of needed names with a 16 MiB string table,
// refused before anything is looked for. Aim: well under a second each.
//
// And held loads and frees whole, the cost every load of the status handler and the deployer
// core pays: of a real library (the status handler stand-in), and of one with a dependency
// beside it. Each is the check's sealing, the gate, the system loader's trial of the set in a
// child process (most of it), then the loads of the dependencies' copies and the library's.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/TestSupport/ElfImageMaker.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Modules.h"
#include "Platform/Windows/System/WideText.h"

namespace {

struct Fixture {
    Orvena::Testing::ScopedPlatformRoot root;
    Fixture() {
        const std::filesystem::path folder = root.Path() / "drive_c" / "Libraries";
        std::filesystem::create_directories(folder);
        std::vector<std::string> names;
        for (int i = 0; i < 256; ++i) {
            std::string name = "lib" + std::to_string(i) + ".so";
            name.resize(255, 'n');
            names.push_back(name);
        }
        std::string runpath = "$ORIGIN/d0";
        for (int i = 1; i < 64; ++i) runpath += ":$ORIGIN/d" + std::to_string(i);
        std::ofstream(folder / "AtBounds.dll", std::ios::binary) << Orvena::Testing::MakeElfLibraryImage(names, runpath);
        std::vector<std::string> many(257, std::string(64 * 1024, 'x'));
        std::ofstream(folder / "PastBounds.dll", std::ios::binary) << Orvena::Testing::MakeElfLibraryImage(many, runpath);
        std::filesystem::copy_file(KVDEPLOY_STATUS_HANDLER, folder / "Held.dll");
#if defined(ORV_MODULE_PROBE_BESIDE)
        std::filesystem::create_directories(folder / "Beside");
        std::filesystem::copy_file(ORV_MODULE_PROBE_BESIDE, folder / "Beside" / "Beside.dll");
        std::filesystem::copy_file(ORV_MODULE_PROBE_DEPENDENCY,
                                   folder / "Beside" / std::filesystem::path(ORV_MODULE_PROBE_DEPENDENCY).filename());
#endif
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void FirstRead(benchmark::State& state, const wchar_t* path) {
    Shared();
    for (auto _ : state) {
        Platform::HANDLE handle =
            Platform::CreateFileW(path, Platform::GENERIC_READ | Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ,
                                  nullptr, Platform::OPEN_EXISTING, 0, nullptr);
        char byte = 0;
        Platform::DWORD read = 0;
        if (handle == Platform::INVALID_HANDLE_VALUE || !Platform::ReadFile(handle, &byte, 1, &read, nullptr) ||
            read != 1) {
            state.SkipWithError("the image could not be read through a held handle");
        }
        Platform::CloseHandle(handle);
    }
}

void BM_FirstReadAtTheBounds(benchmark::State& state) { FirstRead(state, L"C:\\Libraries\\AtBounds.dll"); }
void BM_FirstReadPastTheBounds(benchmark::State& state) { FirstRead(state, L"C:\\Libraries\\PastBounds.dll"); }

void BM_HeldLoadAndFree(benchmark::State& state) {
    Shared();
    const wchar_t* path = L"C:\\Libraries\\Held.dll";
    Platform::HANDLE handle =
        Platform::CreateFileW(path, Platform::GENERIC_READ | Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ,
                              nullptr, Platform::OPEN_EXISTING, 0, nullptr);
    char byte = 0;
    Platform::DWORD read = 0;
    if (handle == Platform::INVALID_HANDLE_VALUE || !Platform::ReadFile(handle, &byte, 1, &read, nullptr)) {
        state.SkipWithError("the library could not be read through a held handle");
        return;
    }
    for (auto _ : state) {
        Platform::HMODULE module = Platform::LoadLibraryW(path);
        if (module == nullptr) {
            state.SkipWithError(Platform::ToUtf8(Platform::GetLastLoadFailureText()).c_str());
            break;
        }
        Platform::FreeLibrary(module);
    }
    Platform::CloseHandle(handle);
}

#if defined(ORV_MODULE_PROBE_BESIDE)
void BM_HeldLoadWithADependencyBeside(benchmark::State& state) {
    Shared();
    const wchar_t* path = L"C:\\Libraries\\Beside\\Beside.dll";
    for (auto _ : state) {
        Platform::HANDLE handle =
            Platform::CreateFileW(path, Platform::GENERIC_READ | Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ,
                                  nullptr, Platform::OPEN_EXISTING, 0, nullptr);
        Platform::HMODULE module = Platform::LoadLibraryW(path);
        if (module == nullptr) {
            state.SkipWithError(Platform::ToUtf8(Platform::GetLastLoadFailureText()).c_str());
        } else {
            Platform::FreeLibrary(module);
        }
        Platform::CloseHandle(handle);
    }
}
BENCHMARK(BM_HeldLoadWithADependencyBeside)->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK(BM_FirstReadAtTheBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstReadPastTheBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldLoadAndFree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
