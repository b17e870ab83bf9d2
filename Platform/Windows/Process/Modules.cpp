#include "Platform/Windows/Process/Modules.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

bool IsWindowsSystemLibrary(std::wstring_view name) {
    for (const wchar_t* system : {L"kernel32.dll", L"kernel32", L"ntdll.dll", L"advapi32.dll", L"user32.dll"}) {
        if (FileNamesEqual(name, system)) return true;
    }
    return false;
}

HMODULE MainProgram() {
    static HMODULE const main = dlopen(nullptr, RTLD_NOW);
    return main;
}

std::filesystem::path ExecutablePath() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::optional<std::filesystem::path> ExistingFile(const std::wstring& text) {
    ResolvedPath resolved;
    if (ResolvePath(text, resolved) != 0 || !resolved.exists || resolved.info.isDirectory) return std::nullopt;
    return resolved.host;
}

HMODULE Open(const std::filesystem::path& path) {
    HMODULE module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) SetLastError(ERROR_BAD_EXE_FORMAT);
    return module;
}

struct FindByName {
    std::wstring name;
    std::string found;
};

int VisitModule(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<FindByName*>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    const std::filesystem::path path(info->dlpi_name);
    if (FileNamesEqual(FromUtf8(path.filename().string()), search->name)) {
        search->found = info->dlpi_name;
        return 1;
    }
    return 0;
}

}  // namespace

HMODULE LoadLibraryW(const wchar_t* lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::wstring name = lpLibFileName;
    if (IsWindowsSystemLibrary(name)) return MainProgram();
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        const auto path = ExistingFile(name);
        if (!path) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return Open(*path);
    }
    const std::filesystem::path executableFolder = ExecutablePath().parent_path();
    for (const std::wstring& folder : {FromUtf8(executableFolder.string()) + L"/", CurrentDirectory().Text() + L"\\"}) {
        if (const auto path = ExistingFile(folder + name)) return Open(*path);
    }
    HMODULE module = dlopen(ToUtf8(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (hLibModule == MainProgram()) return 1;
    if (dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

HMODULE GetModuleHandleW(const wchar_t* lpModuleName) {
    if (lpModuleName == nullptr) return MainProgram();
    const std::wstring name = lpModuleName;
    if (IsWindowsSystemLibrary(name)) return MainProgram();
    if (FileNamesEqual(FromUtf8(ExecutablePath().filename().string()), name)) return MainProgram();
    FindByName search{name, {}};
    dl_iterate_phdr(VisitModule, &search);
    if (search.found.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The module stays loaded by whoever loaded it; this handle takes no reference of its own.
    HMODULE module = dlopen(search.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(module);
    return module;
}

FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
    if (hModule == nullptr || lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    dlerror();
    void* address = dlsym(hModule, lpProcName);
    if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

bool IsExecutableModule(HMODULE hModule) { return hModule != nullptr && hModule == MainProgram(); }

}  // namespace Platform
