// A program with an RPATH of its own, which the loader searches for what a library without a
// RUNPATH needs, linked with the libraries the orchestrator links (libxml2, libssl, libcurl...),
// so that a process of it holds what the orchestrator's holds: it loads the library its argument
// names (a Windows path) as a checked library is loaded, held open for execution and read whole
// first, and says the export's answer ("probe N") or the load's failure in words, ending with 0
// or the load's Windows error. Given "--raw" and a path of this machine, it gives that file to
// the system loader alone instead, as nothing checked it: it ends 0 when it loads and its export
// is looked up (saying "mapped <path>" of each file the process then has mapped), 2 when the
// loader refuses it in words; any other end is the loader dying of it.
// Before either, "--hold <path>" (any number of times) has the loader load that library first,
// as a process holds a library it loaded earlier, and "--late <from> <to>" copies the file
// <from> to <to> right before the loader next opens a library after those: for a checked load,
// once the system loader's trial of it has ended, as a writer racing the load could.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Modules.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace {

std::function<void()> beforeTheNextOpen;

}  // namespace

// Every dlopen of this program passes here before the loader's own.
extern "C" void* dlopen(const char* file, int mode) noexcept {
    static const auto next = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && (mode & RTLD_NOLOAD) == 0 && beforeTheNextOpen) {
        const std::function<void()> before = std::move(beforeTheNextOpen);
        beforeTheNextOpen = nullptr;
        before();
    }
    return next(file, mode);
}

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::size_t at = 0;
    std::function<void()> late;
    for (; at + 1 < arguments.size(); at += 2) {
        if (arguments[at] == "--hold") {
            if (dlopen(arguments[at + 1].c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
                std::cout << "cannot hold " << arguments[at + 1] << ": " << dlerror() << "\n";
                return 126;  // ERROR_MOD_NOT_FOUND
            }
        } else if (arguments[at] == "--late" && at + 2 < arguments.size()) {
            late = [from = arguments[at + 1], to = arguments[at + 2]] {
                std::error_code ec;
                std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
            };
            ++at;
        } else {
            break;
        }
    }
    beforeTheNextOpen = late;
    arguments.erase(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(at));
    if (arguments.size() == 2 && arguments[0] == "--raw") {
        void* module = dlopen(arguments[1].c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return 2;
        // Called as the gated load calls it: what an IFUNC resolver in the library's code returns
        // is the library's own doing, and must show here as it would there.
        if (auto* probe = reinterpret_cast<int (*)()>(dlsym(module, "OrvenaModuleProbe"))) probe();
        // Every file the process has mapped then, by the path the loader took it from.
        dl_iterate_phdr([](dl_phdr_info* info, std::size_t, void*) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') std::cout << "mapped " << info->dlpi_name << "\n";
            return 0;
        }, nullptr);
        return 0;
    }
    if (arguments.size() != 1) return 87;  // ERROR_INVALID_PARAMETER
    const std::wstring path = Platform::FromUtf8(arguments[0]);
    Platform::HANDLE held = Platform::CreateFileW(path.c_str(), Platform::GENERIC_READ | Platform::GENERIC_EXECUTE,
                                                  Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING, 0, nullptr);
    if (held == Platform::INVALID_HANDLE_VALUE) {
        std::cout << "not held\n";
        return static_cast<int>(Platform::GetLastError());
    }
    char buffer[64 * 1024];
    Platform::DWORD read = 0;
    while (Platform::ReadFile(held, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    }
    Platform::HMODULE module = Platform::LoadLibraryW(path.c_str());
    if (module == nullptr) {
        const Platform::DWORD error = Platform::GetLastError();
        std::cout << Platform::ToUtf8(Platform::GetLastLoadFailureText()) << "\n";
        Platform::CloseHandle(held);
        return static_cast<int>(error);
    }
    const auto probe = reinterpret_cast<int (*)()>(Platform::GetProcAddress(module, "OrvenaModuleProbe"));
    std::cout << "probe " << (probe != nullptr ? probe() : -1) << "\n";
    Platform::CloseHandle(held);
    return 0;
}
