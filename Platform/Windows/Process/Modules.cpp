#include "Platform/Windows/Process/Modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/LoadedFiles.h"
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

// Whether the file that `module` is mapped from is `file`: the mapping that holds the module's
// dynamic section names its device and inode in /proc/self/maps.
bool MapsFile(HMODULE module, const struct stat& file) {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(map->l_ld);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %*s %x:%x %llu", &start, &end, &major, &minor,
                        &inode) != 5) {
            continue;
        }
        if (address < start || address >= end) continue;
        return major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino;
    }
    return false;
}

// Maps the file behind `descriptor`. The loader takes a library it already holds under the same
// name for the one asked for, and a descriptor's name ("/proc/self/fd/N") is reused as soon as the
// descriptor closes: a name the loader holds for another file is passed over for a duplicate of
// the descriptor under a new number, and the result is checked to be the opened file.
HMODULE OpenThroughDescriptor(int descriptor) {
    struct stat file {};
    if (::fstat(descriptor, &file) != 0) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    constexpr int kTries = 16;
    std::vector<int> duplicates;
    HMODULE module = nullptr;
    DWORD error = ERROR_FILE_INVALID;
    int current = descriptor;
    for (int attempt = 0; attempt < kTries && current >= 0; ++attempt) {
        const std::string name = "/proc/self/fd/" + std::to_string(current);
        if (HMODULE held = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            if (MapsFile(held, file)) {
                module = held;
                break;
            }
            dlclose(held);
            current = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
            if (current >= 0) duplicates.push_back(current);
            continue;
        }
        module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            error = ERROR_BAD_EXE_FORMAT;
        } else if (!MapsFile(module, file)) {
            dlclose(module);
            module = nullptr;
        }
        break;
    }
    for (const int duplicate : duplicates) ::close(duplicate);
    if (module == nullptr) SetLastError(error);
    return module;
}

// A library that this process holds open for execution is mapped from the file it opened, not
// from whatever its path names by now; any other is loaded by its path.
HMODULE Open(const std::filesystem::path& path) {
    if (const int descriptor = DuplicateExecutionDescriptor(path); descriptor >= 0) {
        HMODULE module = OpenThroughDescriptor(descriptor);
        ::close(descriptor);
        if (module != nullptr) RecordModuleFileName(module, path);
        return module;
    }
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
    ForgetModuleFileName(hLibModule);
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
    if (HMODULE recorded = FindRecordedModule(name)) return recorded;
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
