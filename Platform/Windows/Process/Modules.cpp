#include "Platform/Windows/Process/Modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/Files/ElfImage.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/LoadedFiles.h"
#include "Platform/Windows/Process/LoaderProbe.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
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

HMODULE CallFailed(const std::string& call, int error) {
    return LoadFailed(ErrorFromErrno(error), call + " failed: " + std::strerror(error));
}

// How a file is named to whoever reads the words: its Windows path ("C:\..."), the host path
// behind the platform root being nobody's business.
std::string Shown(const std::filesystem::path& host) { return ToUtf8(UnmapPath(host)); }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The loader's own words for its last failure, with the Windows error that means the same: a
// dependency that cannot be found is ERROR_MOD_NOT_FOUND, unless no descriptor was left to open
// it with; a symbol nothing defines ERROR_PROC_NOT_FOUND; anything else a file that is no library
// of this platform. `names` are the names the loader was given for files, each with the file's
// own.
HMODULE LoaderFailed(const std::vector<std::pair<std::string, std::string>>& names = {}) {
    const char* text = dlerror();
    std::string words = text != nullptr ? text : "the loader gave no reason";
    for (const auto& [loadedAs, shown] : names) ReplaceAll(words, loadedAs, shown);
    DWORD error = ERROR_BAD_EXE_FORMAT;
    if (words.find(std::strerror(EMFILE)) != std::string::npos || words.find(std::strerror(ENFILE)) != std::string::npos) {
        error = ERROR_TOO_MANY_OPEN_FILES;
    } else if (words.find("cannot open shared object file") != std::string::npos) {
        error = ERROR_MOD_NOT_FOUND;
    } else if (words.find("undefined symbol") != std::string::npos) {
        error = ERROR_PROC_NOT_FOUND;
    }
    return LoadFailed(error, words);
}

std::string DescriptorName(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// Why the image in `image` is refused before the loader is given it, in words that say what its
// bytes are; nothing when the loader may map it. Read from the bytes the loader would be given
// (for a held library, its sealed copy). A file cut short is refused here because the loader
// maps a segment whole and writes to its last page: past the end of the file that is a SIGBUS,
// not an error it could return.
std::optional<std::string> RefusedImage(int image) {
    const auto headers = ReadElfHeaders(ImageBytes::OfDescriptor(image));
    if (!headers) return std::string("is not a library image: it does not start with an ELF header");
    if (headers->headerWhole && !IsForThisMachine(*headers)) {
        std::string machine = ElfMachineName(headers->machine);
        if (machine == ThisMachineName()) machine += headers->wide ? " (another byte order)" : " (32-bit)";
        return "is built for " + machine + ", not for this machine (" + ThisMachineName() + ")";
    }
    if (headers->cutShort) return "is cut short: " + *headers->cutShort;
    // The loader refuses a program with an error of its own; said here in the same words as the
    // rest.
    constexpr std::uint64_t kFlag1Pie = 0x08000000;
    const auto dynamic = ReadElfDynamic(ImageBytes::OfDescriptor(image), *headers);
    if (headers->type != kElfTypeShared || (dynamic && (dynamic->flags1 & kFlag1Pie) != 0)) {
        return std::string("is not a library: ") +
               (headers->type == kElfTypeShared || headers->type == kElfTypeExecutable ? "it is a program"
                                                                                        : "it is no shared object");
    }
    // The loader writes into the dynamic segment where it maps it; one it cannot write kills the
    // process inside the loader, as one it cannot read does.
    if (const auto why = DynamicSegmentMisplaced(*headers, ImageBytes::OfDescriptor(image))) {
        return "is not a library this platform can load: " + *why;
    }
    return std::nullopt;
}

HMODULE ImageRefused(const std::filesystem::path& host, const std::string& why) {
    return LoadFailed(ERROR_BAD_EXE_FORMAT, Shown(host) + " " + why);
}

// What the system loader says of a library on a mount that forbids running it (its mmap with
// PROT_EXEC fails), with the code it gets here.
HMODULE NoExecRefused(const std::filesystem::path& host) {
    return LoadFailed(ERROR_BAD_EXE_FORMAT,
                      Shown(host) + ": failed to map segment from shared object (its file system is mounted noexec)");
}

int VisitForName(dl_phdr_info* info, size_t, void* data) {
    const auto* name = static_cast<const std::string*>(data);
    return info->dlpi_name != nullptr && *name == info->dlpi_name ? 1 : 0;
}

// Whether the loader knows a library by `name`, asking it without opening anything: a dlopen
// with RTLD_NOLOAD of a name it does not know opens the file to compare it with those it has.
bool NameKnown(const std::string& name) {
    std::string wanted = name;
    return dl_iterate_phdr(VisitForName, &wanted) != 0;
}

// Whether the files behind two descriptors hold the same bytes.
bool SameBytes(int one, int other) {
    struct stat a {};
    struct stat b {};
    if (::fstat(one, &a) != 0 || ::fstat(other, &b) != 0 || a.st_size != b.st_size) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    std::vector<char> left(64 * 1024);
    std::vector<char> right(left.size());
    const auto size = static_cast<std::uint64_t>(a.st_size);
    const auto first = ImageBytes::OfDescriptor(one);
    const auto second = ImageBytes::OfDescriptor(other);
    for (std::uint64_t at = 0; at < size;) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(left.size(), size - at));
        if (!first.Read(at, left.data(), length) || !second.Read(at, right.data(), length) ||
            std::memcmp(left.data(), right.data(), length) != 0) {
            return false;
        }
        at += length;
    }
    return true;
}

// The libraries loaded from sealed copies, each with the name the loader knows it by and one
// descriptor of its copy, whatever number of loads and frees it has seen.
//
// A library the loader keeps for good (one with a unique symbol: any C++ library with an inline
// or template static) stays mapped after its last free. A later load of the same bytes from the
// same path is handed that library again, by the name the loader knows it by, and takes no new
// copy, descriptor or mapping; its descriptor is what tells the bytes are the same. The entry of
// a library the loader let go is dropped with its descriptor.
class LoadedImages {
public:
    static LoadedImages& Instance() {
        static LoadedImages* const images = new LoadedImages();  // outlives every module
        return *images;
    }

    // The library loaded earlier from the same bytes of the file at `host`, with one more load
    // on it; null when there is none (then the caller loads it).
    HMODULE Reuse(const std::filesystem::path& host, int copy) {
        for (;;) {
            std::string name;
            void* module = nullptr;
            {
                std::lock_guard lock(_mutex);
                const auto it = std::find_if(_modules.begin(), _modules.end(), [&](const auto& entry) {
                    return entry.second.host == host && SameBytes(entry.second.copy, copy);
                });
                if (it == _modules.end()) return nullptr;
                module = it->first;
                name = it->second.name;
                ++it->second.loads;
            }
            // No lock is held while the loader is asked: a library's constructor may load another.
            if (HMODULE held = NameKnown(name) ? dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr) {
                if (held == module) return held;
                dlclose(held);
            }
            dlerror();
            std::lock_guard lock(_mutex);
            const auto it = _modules.find(module);
            if (it != _modules.end() && --it->second.loads == 0) Drop(it);
        }
    }
    // Records a load of `module` from the copy `copy` (a descriptor this registry takes) under
    // `name`.
    void Add(void* module, const std::filesystem::path& host, int copy, const std::string& name) {
        std::lock_guard lock(_mutex);
        auto [it, added] = _modules.try_emplace(module);
        if (added) {
            it->second.host = host;
            it->second.copy = copy;
            it->second.name = name;
        } else {
            ::close(copy);
        }
        ++it->second.loads;
    }
    // Takes one load of `module` away; true when it was the last one of a library loaded here.
    bool Release(void* module) {
        std::lock_guard lock(_mutex);
        const auto it = _modules.find(module);
        return it != _modules.end() && it->second.loads > 0 && --it->second.loads == 0;
    }
    // Drops the entry of a library no load holds any more, once the loader has let it go; one
    // the loader keeps stays, for the next load of its bytes.
    void Settle(void* module) {
        std::string name;
        {
            std::lock_guard lock(_mutex);
            const auto it = _modules.find(module);
            if (it == _modules.end() || it->second.loads != 0) return;
            name = it->second.name;
        }
        if (NameKnown(name)) return;
        std::lock_guard lock(_mutex);
        const auto it = _modules.find(module);
        if (it != _modules.end() && it->second.loads == 0) Drop(it);
    }

private:
    struct Entry {
        std::filesystem::path host;
        int copy = -1;
        std::string name;
        std::size_t loads = 0;
    };
    void Drop(std::map<void*, Entry>::iterator it) {
        ::close(it->second.copy);
        _modules.erase(it);
    }
    std::mutex _mutex;
    std::map<void*, Entry> _modules;
};

// Descriptors this call owns, closed at its end unless taken.
class OwnedDescriptors {
public:
    explicit OwnedDescriptors(const HeldImage& held) {
        _list.push_back(held.descriptor);
        for (const auto& neighbour : held.neighbours) _list.push_back(neighbour.descriptor);
    }
    ~OwnedDescriptors() {
        for (const int descriptor : _list) {
            if (descriptor >= 0) ::close(descriptor);
        }
    }
    OwnedDescriptors(const OwnedDescriptors&) = delete;
    OwnedDescriptors& operator=(const OwnedDescriptors&) = delete;
    int Take(int descriptor) {
        std::replace(_list.begin(), _list.end(), descriptor, -1);
        return descriptor;
    }

private:
    std::vector<int> _list;
};

// The name a private folder of this process starts with: a run killed during a load leaves its
// folder, which the next run of the account finds by the process number in its name.
std::string PrivateFolderPrefix(pid_t process) { return "orv-loaded-" + std::to_string(process) + "-"; }

// Takes away the private folders in `parent` that processes of this account which are gone left
// behind: what a run killed during a load leaves is only links and folders, taken away without
// following a link. A folder of a process still running, or of another account, stays.
void SweepLeftFolders(const std::filesystem::path& parent) {
    static std::mutex mutex;
    static std::vector<std::filesystem::path> swept;
    {
        std::lock_guard lock(mutex);
        if (std::find(swept.begin(), swept.end(), parent) != swept.end()) return;
        swept.push_back(parent);
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("orv-loaded-")) continue;
        const std::size_t dash = name.find('-', std::strlen("orv-loaded-"));
        if (dash == std::string::npos) continue;
        const std::string number = name.substr(std::strlen("orv-loaded-"), dash - std::strlen("orv-loaded-"));
        if (number.empty() || number.size() > 9 || !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) continue;
        const auto process = static_cast<pid_t>(std::stol(number));
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        if (process == ::getpid() || ::kill(process, 0) == 0 || errno != ESRCH) continue;
        std::error_code removed;
        std::filesystem::remove_all(entry.path(), removed);
    }
}

// Where this process makes its private folders: "<root>\.loaded", a folder of the machine's own
// root that no other account may write, swept of what killed runs left; the temporary folder when
// that one cannot be made or written. Made 0700; one that is a link, another account's, or open
// to others is not used.
std::filesystem::path PrivateFoldersParent() {
    const auto usable = [](const std::filesystem::path& folder) {
        struct stat info {};
        return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
               (info.st_mode & 077) == 0 && ::access(folder.c_str(), W_OK | X_OK) == 0;
    };
    const std::filesystem::path own = Root() / ".loaded";
    ::mkdir(own.c_str(), 0700);
    if (usable(own)) {
        SweepLeftFolders(own);
        return own;
    }
    std::error_code ec;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    if (ec || ::access(temporary.c_str(), W_OK | X_OK) != 0) temporary = "/tmp";
    SweepLeftFolders(temporary);
    return temporary;
}

// A private folder, 0700 and named at random, where a held library and its neighbours are linked
// to their sealed copies ("/proc/self/fd/N", which only this process resolves to them) at the
// paths of their files, under the folder's own: the loader, given the library there, finds each
// neighbour where its $ORIGIN says, as it would beside the file, by its file name whether it has
// a DT_SONAME or none, and maps the copy. The search path never climbs out of it: the sealing
// refuses a ".." above "/". The folder is named to the loader through a descriptor of its own
// ("/proc/self/fd/D/..."), so that whoever may rename entries where it lies cannot put another
// folder in its place. It lives for one load: the loader opens nothing again by a name it knows.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (PrivateFoldersParent() / (PrivateFolderPrefix(::getpid()) + "XXXXXX")).native();
        if (::mkdtemp(pattern.data()) == nullptr) {
            _error = errno;
            return;
        }
        _path = pattern;
        _descriptor = ::open(_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (_descriptor < 0) {
            _error = errno;
            ::rmdir(_path.c_str());
        } else if (::fstat(_descriptor, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
            _error = EEXIST;  // not the folder mkdtemp made: someone put another in its place
        } else {
            _name = DescriptorName(_descriptor);
        }
    }
    // Takes away what it made, through the descriptor and in the reverse order: the links, never
    // what they point at, then the folders. Nothing here needs a descriptor, which may have run
    // out.
    ~PrivateFolder() {
        for (auto it = _made.rbegin(); it != _made.rend(); ++it) {
            if (::unlink(it->c_str()) != 0) ::rmdir(it->c_str());
        }
        struct stat folder {};
        struct stat mine {};
        if (_descriptor >= 0 && ::lstat(_path.c_str(), &folder) == 0 && ::fstat(_descriptor, &mine) == 0 &&
            folder.st_dev == mine.st_dev && folder.st_ino == mine.st_ino) {
            ::rmdir(_path.c_str());
        }
        if (_descriptor >= 0) ::close(_descriptor);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    int Error() const { return _error; }
    int Descriptor() const { return _descriptor; }
    // The folder as the loader is given it.
    const std::string& Name() const { return _name; }
    // The name under which the copy behind `descriptor` stands for the file at `host`; 0, or
    // the errno of the call that failed.
    int Link(const std::filesystem::path& host, int descriptor, std::string& name) {
        std::filesystem::path at(_name);
        const std::filesystem::path relative = host.lexically_normal().relative_path();
        for (const auto& part : relative.parent_path()) {
            at /= part;
            if (::mkdir(at.c_str(), 0700) == 0) {
                _made.push_back(at);
            } else if (errno != EEXIST) {
                return errno;
            }
        }
        at /= relative.filename();
        if (::symlink(DescriptorName(descriptor).c_str(), at.c_str()) != 0) return errno;
        _made.push_back(at);
        name = at.native();
        return 0;
    }

private:
    std::filesystem::path _path;
    int _descriptor = -1;
    std::string _name;
    std::vector<std::filesystem::path> _made;
    int _error = 0;
};

// Loads the library at `host` from the sealed copies `held` holds (descriptors this call owns):
// the library's own and those of the neighbours it finds through $ORIGIN. What runs is the bytes
// copied when the library was first read through a handle, its checked bytes, and the
// neighbours' as they were then: a write into a file, or a file renamed over its path, since
// then changes nothing that runs.
HMODULE OpenSealedCopies(const HeldImage& held, const std::filesystem::path& host) {
    OwnedDescriptors owned(held);
    // Every image the loader is given here is judged as the library is: the loader maps a
    // dependency cut short as it would the library, and dies of it the same way.
    if (const auto why = RefusedImage(held.descriptor)) return ImageRefused(host, *why);
    for (const auto& neighbour : held.neighbours) {
        if (const auto why = RefusedImage(neighbour.descriptor)) return ImageRefused(neighbour.host, *why);
    }
    // The system loader cannot map what a noexec mount holds; a copy of it could be, which would
    // run what the system would never let run.
    if (held.noExec) return NoExecRefused(host);
    for (const auto& neighbour : held.neighbours) {
        if (neighbour.noExec) return NoExecRefused(neighbour.host);
    }
    if (HMODULE module = LoadedImages::Instance().Reuse(host, held.descriptor)) {
        RecordModuleFileName(module, host);
        return module;
    }
    // A name the loader knows already (a descriptor number of a folder given out again since,
    // for a library it still holds) would be handed that library: another folder is taken
    // then, while the one with the known name stays open, so that its number is not given out
    // again meanwhile.
    constexpr std::size_t kMostFolders = 64;
    std::vector<std::unique_ptr<PrivateFolder>> folders;
    while (folders.size() < kMostFolders) {
        PrivateFolder& folder = *folders.emplace_back(std::make_unique<PrivateFolder>());
        if (folder.Error() != 0) return CallFailed("the private folder for the library", folder.Error());
        std::string name;
        std::vector<std::pair<std::string, std::string>> names;
        for (const auto& neighbour : held.neighbours) {
            std::string linked;
            if (const int error = folder.Link(neighbour.host, neighbour.descriptor, linked)) {
                return CallFailed("link of " + Shown(neighbour.host) + "'s copy", error);
            }
            names.emplace_back(linked, Shown(neighbour.host));
        }
        if (const int error = folder.Link(host, held.descriptor, name)) {
            return CallFailed("link of " + Shown(host) + "'s copy", error);
        }
        names.emplace_back(name, Shown(host));
        names.emplace_back(folder.Name(), std::string());
        if (NameKnown(name)) continue;
        // The system loader tries the set apart first: what it would die of is not loaded here.
        std::vector<LoaderProbeImage> images{{held.descriptor, Shown(host)}};
        for (const auto& neighbour : held.neighbours) images.push_back({neighbour.descriptor, Shown(neighbour.host)});
        if (const auto refused = ProbeLoad(name, folder.Descriptor(), images, names)) {
            return LoadFailed(refused->error, refused->words);
        }
        HMODULE module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return LoaderFailed(names);
        LoadedImages::Instance().Add(module, host, owned.Take(held.descriptor), name);
        RecordModuleFileName(module, host);
        return module;
    }
    return LoadFailed(ERROR_BAD_EXE_FORMAT, "no private folder name was free for " + Shown(host));
}

// A library that this process holds open for execution is loaded from the sealed copy of it
// that the handle holds, with the copies of its neighbours, not from whatever its path names or
// holds by now; any other is loaded by its path. A held library is never loaded by its path,
// whatever fails.
HMODULE Open(const std::filesystem::path& path) {
    HeldImage held = DuplicateExecutionImage(path, true);
    if (held.error != 0) return LoadFailed(held.error, Shown(path) + ": " + held.failure);
    if (held.descriptor >= 0) return OpenSealedCopies(held, path);
    if (const int image = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); image >= 0) {
        const auto why = RefusedImage(image);
        ::close(image);
        if (why) return ImageRefused(path, *why);
    } else if (errno == EMFILE || errno == ENFILE) {
        return CallFailed("open of " + Shown(path), errno);
    }
    // Any other failure to open it is the loader's to say, as it says it.
    HMODULE module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return LoaderFailed({{path.native(), Shown(path)}});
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
        LoaderFailed();
        if (GetLastError() != static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES)) SetLastError(ERROR_MOD_NOT_FOUND);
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
    const bool lastFromCopy = LoadedImages::Instance().Release(hLibModule);
    if (dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (lastFromCopy) LoadedImages::Instance().Settle(hLibModule);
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
