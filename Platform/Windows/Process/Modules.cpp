#include "Platform/Windows/Process/Modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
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

// Maps the file behind `descriptor` through the name "/proc/self/fd/N", which the kernel opens
// as the file the descriptor holds, never by a path: a file renamed over the opened one since is
// not what it opens.
//
// The danger is the loader's own deduplication. It hands back a library it already holds,
// opening nothing, when the name asked for is one it knows that library by (the name it was
// loaded under, a name a later load found it by, its DT_SONAME). A descriptor's number is reused
// once the descriptor closes, so "/proc/self/fd/N" may still name a library loaded through an
// earlier descriptor N: another file. Only when the name is unknown does the loader open the
// file, and it then hands back a held library only when fstat gives both the same device and
// inode, which is the same file on every file system (btrfs gives each subvolume its own device,
// overlayfs gives the overlay's file one identity whichever layer holds it).
//
// So each number is first tried while it holds an empty file: a library that comes back then
// was found by its name alone, and the number is passed over (held, so that the next try gets
// another). A number whose name the loader does not know is then given the library's
// descriptor in one step (dup3) and loaded under that name: what the loader maps, or hands back
// by identity, is the opened file. Only a load under the same name could teach the loader the
// name in between, and it would open the same file while this call holds the number.
//
// The result is not checked against /proc/self/maps: its device is the superblock's, which on
// btrfs is never fstat's and shows two files in two subvolumes with the same device and inode,
// and overlayfs on older kernels (Debian 12's 6.1) shows the layer's file there, not the
// overlay's. /proc/self/map_files cannot be followed without CAP_SYS_ADMIN and names the
// layer's file too, and dlinfo's link map gives only the name, the very name that is reused.
HMODULE OpenThroughDescriptor(int descriptor) {
    // Libraries still loaded through earlier descriptors hold the lowest numbers' names; a
    // process holds a few such libraries, not this many.
    constexpr int kTries = 16;
    const int empty = ::memfd_create("unloadable", MFD_CLOEXEC);
    if (empty < 0) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    std::vector<int> numbers;
    HMODULE module = nullptr;
    DWORD error = ERROR_FILE_INVALID;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const int number = ::fcntl(empty, F_DUPFD_CLOEXEC, 0);
        if (number < 0) break;
        numbers.push_back(number);
        const std::string name = "/proc/self/fd/" + std::to_string(number);
        if (HMODULE held = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(held);
            continue;
        }
        dlerror();  // the empty file's "file too short" is no error of the caller's
        if (::dup3(descriptor, number, O_CLOEXEC) != number) break;
        module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) error = ERROR_BAD_EXE_FORMAT;
        break;
    }
    for (const int number : numbers) ::close(number);
    ::close(empty);
    if (module == nullptr) SetLastError(error);
    return module;
}

// A library that this process holds open for execution is mapped from the file it opened, not
// from whatever its path names by now; any other is loaded by its path.
HMODULE Open(const std::filesystem::path& path) {
    const int descriptor = DuplicateExecutionDescriptor(path);
    if (descriptor == kReplacedWhileHeld) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    if (descriptor >= 0) {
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
