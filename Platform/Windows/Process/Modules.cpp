#include "Platform/Windows/Process/Modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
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

thread_local std::wstring t_loadFailure;

HMODULE LoadFailed(DWORD error, const std::string& words) {
    t_loadFailure = FromUtf8(words);
    SetLastError(error);
    return nullptr;
}

HMODULE CallFailed(const char* call, int error) {
    return LoadFailed(ErrorFromErrno(error), std::string(call) + " failed: " + std::strerror(error));
}

// The loader's own words for its last failure, with the Windows error that means the same: a
// dependency that cannot be found is ERROR_MOD_NOT_FOUND, a symbol nothing defines
// ERROR_PROC_NOT_FOUND, anything else a file that is no library of this platform.
HMODULE LoaderFailed(const std::string& loadedAs, const std::filesystem::path& host) {
    const char* text = dlerror();
    std::string words = text != nullptr ? text : "the loader gave no reason";
    // A library loaded through a descriptor is named by the descriptor's name there, which
    // tells a reader nothing: name its file.
    if (!loadedAs.empty()) {
        for (std::size_t at = words.find(loadedAs); at != std::string::npos;
             at = words.find(loadedAs, at + host.native().size())) {
            words.replace(at, loadedAs.size(), host.native());
        }
    }
    DWORD error = ERROR_BAD_EXE_FORMAT;
    if (words.find("cannot open shared object file") != std::string::npos) {
        error = ERROR_MOD_NOT_FOUND;
    } else if (words.find("undefined symbol") != std::string::npos) {
        error = ERROR_PROC_NOT_FOUND;
    }
    return LoadFailed(error, words);
}

std::string DescriptorName(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

struct ImageIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ImageIdentity&) const = default;
};

// The descriptor numbers the loader knows each library mapped from a sealed copy by.
//
// The loader hands back a library it already holds, opening nothing, when the name asked for is
// one it knows that library by. "/proc/self/fd/N" would name another file once N is closed and
// given out again, so a number stays open, on the copy it was loaded from, for as long as the
// loader may know the library by it: until the library is unloaded, for good when it never is.
// A number that is free is then a name the loader does not know, whatever number of libraries
// the process has loaded.
class DescriptorNames {
public:
    static DescriptorNames& Instance() {
        static DescriptorNames* const names = new DescriptorNames();  // outlives every module
        return *names;
    }
    // Whether `module` is the library loaded from the copy `image`.
    bool Maps(void* module, const ImageIdentity& image) {
        std::lock_guard lock(_mutex);
        const auto it = _modules.find(module);
        return it != _modules.end() && it->second.image == image;
    }
    void Add(void* module, const ImageIdentity& image, int number) {
        std::lock_guard lock(_mutex);
        auto& entry = _modules[module];
        entry.image = image;
        entry.numbers.push_back(number);
        ++entry.loads;
    }
    // Takes one load of `module` away; true when it was the last one loaded from a copy.
    bool Release(void* module) {
        std::lock_guard lock(_mutex);
        const auto it = _modules.find(module);
        return it != _modules.end() && it->second.loads > 0 && --it->second.loads == 0;
    }
    // Gives the numbers of a library no load holds any more back, once the loader has let it
    // go. No lock is held while the loader is asked: a library's constructor may load another.
    void Settle(void* module) {
        std::vector<int> numbers;
        {
            std::lock_guard lock(_mutex);
            const auto it = _modules.find(module);
            if (it == _modules.end() || it->second.loads != 0) return;
            numbers = it->second.numbers;
        }
        for (const int number : numbers) {
            if (void* held = dlopen(DescriptorName(number).c_str(), RTLD_NOW | RTLD_NOLOAD)) {
                dlclose(held);
                return;
            }
            dlerror();
        }
        std::lock_guard lock(_mutex);
        const auto it = _modules.find(module);
        if (it == _modules.end() || it->second.loads != 0) return;
        for (const int number : it->second.numbers) ::close(number);
        _modules.erase(it);
    }

private:
    struct Entry {
        ImageIdentity image;
        std::vector<int> numbers;
        std::size_t loads = 0;
    };
    std::mutex _mutex;
    std::map<void*, Entry> _modules;
};

bool ReadAt(int descriptor, std::uint64_t offset, void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = ::pread(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

struct DynamicNeeds {
    std::vector<std::string> needed;
    std::optional<std::string> runpath;
    std::optional<std::string> rpath;
};

// The DT_NEEDED names and search paths of the library in `image`; nothing when it is no library
// of this platform or a malformed one, which the loader then names.
std::optional<DynamicNeeds> ReadDynamicNeeds(int image) {
    // Bounds far above any library's, so that a malformed file costs little to reject.
    constexpr std::uint16_t kMostProgramHeaders = 4096;
    constexpr std::uint64_t kMostDynamicEntries = 65536;
    constexpr std::uint64_t kLargestStringTable = 64ull << 20;
    ElfW(Ehdr) header{};
    if (!ReadAt(image, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > kMostProgramHeaders) {
        return std::nullopt;
    }
    std::vector<ElfW(Phdr)> programs(header.e_phnum);
    if (!ReadAt(image, header.e_phoff, programs.data(), programs.size() * sizeof(ElfW(Phdr)))) return std::nullopt;
    const auto dynamic = std::find_if(programs.begin(), programs.end(),
                                      [](const ElfW(Phdr)& program) { return program.p_type == PT_DYNAMIC; });
    if (dynamic == programs.end()) return std::nullopt;
    std::vector<ElfW(Dyn)> entries(std::min<std::uint64_t>(dynamic->p_filesz / sizeof(ElfW(Dyn)), kMostDynamicEntries));
    if (!ReadAt(image, dynamic->p_offset, entries.data(), entries.size() * sizeof(ElfW(Dyn)))) return std::nullopt;
    std::uint64_t tableAddress = 0;
    std::uint64_t tableSize = 0;
    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> runpath;
    std::optional<std::uint64_t> rpath;
    for (const auto& entry : entries) {
        if (entry.d_tag == DT_NULL) break;
        switch (entry.d_tag) {
            case DT_STRTAB: tableAddress = entry.d_un.d_ptr; break;
            case DT_STRSZ: tableSize = entry.d_un.d_val; break;
            case DT_NEEDED: needed.push_back(entry.d_un.d_val); break;
            case DT_RUNPATH: runpath = entry.d_un.d_val; break;
            case DT_RPATH: rpath = entry.d_un.d_val; break;
            default: break;
        }
    }
    if (tableSize == 0 || tableSize > kLargestStringTable) return std::nullopt;
    // The string table is found by its address once loaded: its place in the file is that of
    // the loaded segment that holds it.
    const auto segment = std::find_if(programs.begin(), programs.end(), [&](const ElfW(Phdr)& program) {
        return program.p_type == PT_LOAD && tableAddress >= program.p_vaddr &&
               tableAddress - program.p_vaddr < program.p_filesz;
    });
    if (segment == programs.end()) return std::nullopt;
    std::vector<char> table(tableSize);
    if (!ReadAt(image, tableAddress - segment->p_vaddr + segment->p_offset, table.data(), table.size())) {
        return std::nullopt;
    }
    auto text = [&](std::uint64_t offset) -> std::optional<std::string> {
        if (offset >= table.size()) return std::nullopt;
        const auto end = std::find(table.begin() + static_cast<std::ptrdiff_t>(offset), table.end(), '\0');
        if (end == table.end()) return std::nullopt;
        return std::string(table.begin() + static_cast<std::ptrdiff_t>(offset), end);
    };
    DynamicNeeds needs;
    for (const auto offset : needed) {
        auto name = text(offset);
        if (!name) return std::nullopt;
        needs.needed.push_back(std::move(*name));
    }
    if (runpath && !(needs.runpath = text(*runpath))) return std::nullopt;
    if (rpath && !(needs.rpath = text(*rpath))) return std::nullopt;
    return needs;
}

// Why the library in `image` is cut short, when its program headers or a loadable segment reach
// past the end of its file; nothing when they all lie inside it, or when it is no library of this
// platform, which the loader then names. The loader maps a segment whole and writes to its last
// page: past the end of the file that is a SIGBUS, not an error it could return.
std::optional<std::string> CutShort(int image) {
    constexpr std::uint16_t kMostProgramHeaders = 4096;
    struct stat info {};
    ElfW(Ehdr) header{};
    if (::fstat(image, &info) != 0 || !ReadAt(image, 0, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > kMostProgramHeaders) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    // Compared as the room left after the start, so that no offset near the top wraps around.
    auto past = [size](std::uint64_t start, std::uint64_t length) { return start > size || length > size - start; };
    if (past(header.e_phoff, tableSize)) {
        return "its program headers reach past its end (" + std::to_string(size) + " bytes)";
    }
    std::vector<ElfW(Phdr)> programs(header.e_phnum);
    if (!ReadAt(image, header.e_phoff, programs.data(), tableSize)) return std::nullopt;
    for (const auto& program : programs) {
        if (program.p_type == PT_LOAD && past(program.p_offset, program.p_filesz)) {
            return "a loadable segment of " + std::to_string(program.p_filesz) + " bytes at byte " +
                   std::to_string(program.p_offset) + " reaches past its end (" + std::to_string(size) + " bytes)";
        }
    }
    return std::nullopt;
}

HMODULE CutShortFailed(const std::filesystem::path& host, const std::string& why) {
    return LoadFailed(ERROR_BAD_EXE_FORMAT, host.native() + " is cut short: " + why);
}

// `entry` of a search path with $ORIGIN standing for `folder`; nothing when it holds another
// substitution, which only the loader knows how to expand.
std::optional<std::string> ExpandOrigin(std::string entry, const std::string& folder) {
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
        const std::string_view name(token);
        for (std::size_t at = entry.find(name); at != std::string::npos; at = entry.find(name, at + folder.size())) {
            entry.replace(at, name.size(), folder);
        }
    }
    if (entry.find('$') != std::string::npos) return std::nullopt;
    return entry;
}

bool IsRegularFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Loads the direct dependencies of the library in `image` that its RUNPATH (or RPATH) finds
// through $ORIGIN, from `folder`, the folder of the library's file. Loaded through a
// descriptor, the library's $ORIGIN is /proc/self/fd for the loader, where none of them lies;
// once loaded, the loader finds each one for the library by its DT_SONAME, as it finds the
// libraries every program has loaded. A dependency that is already loaded, or that an earlier
// entry of the path without $ORIGIN holds, is left to the loader, which takes that one.
bool LoadDependenciesBeside(int image, const std::filesystem::path& folder, std::vector<HMODULE>& loaded) {
    const auto needs = ReadDynamicNeeds(image);
    if (!needs) return true;
    const std::optional<std::string>& path = needs->runpath ? needs->runpath : needs->rpath;
    if (!path || path->find("ORIGIN") == std::string::npos) return true;
    std::vector<std::string> entries;
    for (std::size_t start = 0; start <= path->size();) {
        const std::size_t end = std::min(path->find(':', start), path->size());
        if (end > start) entries.push_back(path->substr(start, end - start));
        start = end + 1;
    }
    for (const auto& name : needs->needed) {
        if (name.find('/') != std::string::npos) continue;
        if (HMODULE held = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            dlclose(held);
            continue;
        }
        dlerror();
        for (const auto& entry : entries) {
            const auto expanded = ExpandOrigin(entry, folder.native());
            if (!expanded) continue;
            const std::string candidate = *expanded + "/" + name;
            if (!IsRegularFile(candidate)) continue;
            if (entry.find("ORIGIN") == std::string::npos) break;
            HMODULE dependency = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (dependency == nullptr) {
                LoaderFailed({}, {});
                return false;
            }
            loaded.push_back(dependency);
            break;
        }
    }
    return true;
}

// Loads the sealed copy behind `descriptor` (a descriptor this call owns) as the library at
// `host`. The copy is loaded under the descriptor's name "/proc/self/fd/N", which the kernel
// opens as the copy itself; a write into the file since its copy was made changes nothing that
// runs. The loader also hands back a library it holds when the file it opens is one it has
// mapped (the same device and inode), which for a copy is only ever the same copy.
HMODULE OpenSealedCopy(int descriptor, const std::filesystem::path& host) {
    struct stat copy {};
    if (::fstat(descriptor, &copy) != 0) {
        const int error = errno;
        ::close(descriptor);
        return CallFailed("fstat of the sealed copy", error);
    }
    if (const auto why = CutShort(descriptor)) {
        ::close(descriptor);
        return CutShortFailed(host, *why);
    }
    const ImageIdentity image{copy.st_dev, copy.st_ino};
    std::vector<HMODULE> dependencies;
    auto releaseDependencies = [&] {
        for (HMODULE dependency : dependencies) dlclose(dependency);
    };
    if (!LoadDependenciesBeside(descriptor, host.parent_path(), dependencies)) {
        releaseDependencies();
        ::close(descriptor);
        return nullptr;
    }
    // A name the loader knows for another library is never used: only a library that was no
    // load of this layer's (one whose DT_SONAME reads so, say) can make it known. The number
    // then stays taken for good, so that no later load tries it again.
    std::string name = DescriptorName(descriptor);
    for (;;) {
        HMODULE known = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (known == nullptr) {
            dlerror();
            break;
        }
        const bool same = DescriptorNames::Instance().Maps(known, image);
        dlclose(known);
        if (same) break;
        const int next = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (next < 0) {
            const int error = errno;
            releaseDependencies();
            ::close(descriptor);
            return CallFailed("duplicate of the sealed copy's descriptor", error);
        }
        if (const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC); placeholder >= 0) {
            ::dup3(placeholder, descriptor, O_CLOEXEC);
            ::close(placeholder);
        }
        descriptor = next;
        name = DescriptorName(descriptor);
    }
    HMODULE module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) LoaderFailed(name, host);
    // The library holds its dependencies itself now; a failed load lets them go again.
    releaseDependencies();
    if (module == nullptr) {
        ::close(descriptor);
        return nullptr;
    }
    DescriptorNames::Instance().Add(module, image, descriptor);
    RecordModuleFileName(module, host);
    return module;
}

// A library that this process holds open for execution is loaded from the sealed copy of it
// that the handle holds, not from whatever its path names or holds by now; any other is loaded
// by its path. A held library is never loaded by its path, whatever fails.
HMODULE Open(const std::filesystem::path& path) {
    HeldImage held = DuplicateExecutionImage(path);
    if (held.error != 0) return LoadFailed(held.error, held.failure);
    if (held.descriptor >= 0) return OpenSealedCopy(held.descriptor, path);
    if (const int image = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); image >= 0) {
        const auto why = CutShort(image);
        ::close(image);
        if (why) return CutShortFailed(path, *why);
    }
    HMODULE module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return LoaderFailed({}, {});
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
    t_loadFailure.clear();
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
    if (module == nullptr) {
        LoaderFailed({}, {});
        SetLastError(ERROR_MOD_NOT_FOUND);
    }
    return module;
}

std::wstring GetLastLoadFailureText() { return t_loadFailure; }

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (hLibModule == MainProgram()) return 1;
    ForgetModuleFileName(hLibModule);
    const bool lastFromCopy = DescriptorNames::Instance().Release(hLibModule);
    if (dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (lastFromCopy) DescriptorNames::Instance().Settle(hLibModule);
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
