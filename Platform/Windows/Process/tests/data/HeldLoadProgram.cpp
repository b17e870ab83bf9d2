// A program with an RPATH of its own, which the loader searches for what a library without a
// RUNPATH needs: it loads the library its argument names (a Windows path) as a checked library
// is loaded, held open for execution and read whole first, and says the export's answer
// ("probe N") or the load's failure in words, ending with 0 or the load's Windows error. Given
// "--raw" and a path of this machine, it gives that file to the system loader alone instead, as
// nothing checked it, in a process that holds what the checked load's holds: it ends 0 when it
// loads and its export is looked up, 2 when the loader refuses it in words; any other end is the
// loader dying of it.
#include <dlfcn.h>

#include <cstring>
#include <iostream>
#include <string>

#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Modules.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--raw") == 0) {
        void* module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return 2;
        dlsym(module, "OrvenaModuleProbe");
        return 0;
    }
    if (argc != 2) return 87;  // ERROR_INVALID_PARAMETER
    const std::wstring path = Platform::FromUtf8(argv[1]);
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
