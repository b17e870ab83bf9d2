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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Windows/Files/ElfImage.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/LibrarySearch.h"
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
    // An entry the gate does not read (a filter, an auditor) would have the loader open or run
    // what nobody checked.
    if (dynamic && dynamic->unreadEntry) return "is not a library this platform can load: " + *dynamic->unreadEntry;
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
    // `parts` are the descriptors of its dependencies' copies, which it takes too. `replay` is
    // what the loader was given to bring it in (what earlier loads brought in and it needs, the
    // system libraries, then the copies, itself last), with the descriptors those names reach and
    // how the words name them.
    void Add(void* module, const std::filesystem::path& host, int copy, const std::string& name,
             std::vector<int> parts = {}, LoaderProbeEarlier replay = {},
             std::vector<std::pair<std::string, std::string>> shown = {}) {
        std::lock_guard lock(_mutex);
        auto [it, added] = _modules.try_emplace(module);
        if (added) {
            it->second.host = host;
            it->second.copy = copy;
            it->second.name = name;
            it->second.parts = std::move(parts);
            it->second.replay = std::move(replay);
            it->second.shown = std::move(shown);
        } else {
            ::close(copy);
            for (const int part : parts) ::close(part);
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

    // What the loader was given to bring in the library it knows by `name` (a copy loaded here:
    // a held library's, or one of its dependencies'), as Add recorded it, with how the words
    // name those files; nothing when no library loaded here answers to it, or when a copy that
    // load reached is no longer held here (its descriptor's number may stand for another file by
    // now).
    std::optional<std::pair<LoaderProbeEarlier, std::vector<std::pair<std::string, std::string>>>> ReplayOf(
        const std::string& name) {
        std::lock_guard lock(_mutex);
        std::vector<int> held;
        const Entry* answering = nullptr;
        for (const auto& [module, entry] : _modules) {
            held.push_back(entry.copy);
            held.insert(held.end(), entry.parts.begin(), entry.parts.end());
            if (answering != nullptr) continue;
            if (entry.name == name) answering = &entry;
            for (const int part : entry.parts) {
                if (DescriptorName(part) == name) answering = &entry;
            }
        }
        if (answering == nullptr || answering->replay.preload.empty()) return std::nullopt;
        for (const int descriptor : answering->replay.descriptors) {
            if (std::find(held.begin(), held.end(), descriptor) == held.end()) return std::nullopt;
        }
        return std::pair{answering->replay, answering->shown};
    }

private:
    struct Entry {
        std::filesystem::path host;
        int copy = -1;
        std::string name;
        std::vector<int> parts;
        LoaderProbeEarlier replay;
        std::vector<std::pair<std::string, std::string>> shown;
        std::size_t loads = 0;
    };
    void Drop(std::map<void*, Entry>::iterator it) {
        ::close(it->second.copy);
        for (const int part : it->second.parts) ::close(part);
        _modules.erase(it);
    }
    std::mutex _mutex;
    std::map<void*, Entry> _modules;
};

// Descriptors this call owns, closed at its end unless taken.
class OwnedDescriptors {
public:
    OwnedDescriptors() = default;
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
    int Add(int descriptor) {
        _list.push_back(descriptor);
        return descriptor;
    }
    // Puts `by` in the place of `descriptor`, which it gives back.
    int Replace(int descriptor, int by) {
        std::replace(_list.begin(), _list.end(), descriptor, by);
        return descriptor;
    }
    std::size_t Size() const { return _list.size(); }
    std::vector<int> TakeAll() { return std::exchange(_list, {}); }

private:
    std::vector<int> _list;
};

// Whether the process `process` has ended: gone, or a zombie its parent has not reaped yet (a
// signal still reaches a zombie, so kill(pid, 0) alone would keep its folder for as long as the
// parent lives). Read from its state in /proc/<pid>/stat, the letter after its name's ")".
bool ProcessEnded(pid_t process) {
    if (::kill(process, 0) != 0 && errno == ESRCH) return true;
    const int fd = ::open(("/proc/" + std::to_string(process) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return false;
    const std::string_view stat(buffer, static_cast<std::size_t>(got));
    // The name may hold ")" itself: the state follows the last one.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// Takes away the private folders ("orv-loaded-<pid>-XXXXXX") in `parent` that processes of this
// account which have ended left behind, from a version that gave the loader links to the sealed
// copies in such a folder: what a run killed during a load left is only links and folders, taken away
// without following a link. A folder of a process still running, or of another account, stays.
void SweepLeftFolders(const std::filesystem::path& parent) {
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
        if (process == ::getpid() || !ProcessEnded(process)) continue;
        std::error_code removed;
        std::filesystem::remove_all(entry.path(), removed);
    }
}

// Sweeps, once per process and root, what killed runs left where they made their folders:
// "<root>\.loaded", or the temporary folder where something other than a folder stood in its
// place.
void SweepLeftFoldersOnce() {
    static std::mutex mutex;
    static std::vector<std::filesystem::path> swept;
    std::filesystem::path parent = Root() / ".loaded";
    struct stat info {};
    if (::lstat(parent.c_str(), &info) != 0) return;  // none was ever made under this root
    if (!S_ISDIR(info.st_mode)) {
        std::error_code ec;
        parent = std::filesystem::temp_directory_path(ec);
        if (ec) parent = "/tmp";
    }
    {
        std::lock_guard lock(mutex);
        if (std::find(swept.begin(), swept.end(), parent) != swept.end()) return;
        swept.push_back(parent);
    }
    SweepLeftFolders(parent);
}

// The system's folders the loader searches by default, where a needed name that neither the
// sealed set nor a library the process holds answers is looked for. /etc/ld.so.cache is not
// read: what it lists outside these folders (/usr/local/lib, a folder a package added) is no
// library of the system's, and a name only it finds is missing here.
const std::vector<std::filesystem::path>& SystemFolders() {
    static const std::vector<std::filesystem::path> folders = [] {
        std::vector<std::filesystem::path> list;
#if defined(__x86_64__)
        for (const char* folder : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"}) list.emplace_back(folder);
#elif defined(__aarch64__)
        for (const char* folder : {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"}) list.emplace_back(folder);
#endif
        for (const char* folder : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) list.emplace_back(folder);
        return list;
    }();
    return folders;
}

// The system's own file for a needed `name`; nothing when the system's folders hold none.
std::optional<std::filesystem::path> SystemLibraryNamed(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (name.front() == '/' && IsSystemLibrary(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    for (const auto& folder : SystemFolders()) {
        const std::filesystem::path candidate = folder / name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && IsSystemLibrary(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The DT_NEEDED names and DT_SONAME of the image behind `descriptor`, read from its bytes.
struct ImageNames {
    std::vector<std::string> needed;
    std::optional<std::string> soname;
};
ImageNames ReadImageNames(int descriptor) {
    ImageNames names;
    const auto bytes = ImageBytes::OfDescriptor(descriptor);
    const auto headers = ReadElfHeaders(bytes);
    if (!headers) return names;
    const auto dynamic = ReadElfDynamic(bytes, *headers);
    if (!dynamic) return names;
    for (const auto offset : dynamic->needed) {
        if (auto name = ReadElfName(bytes, *dynamic, offset, kLongestFileName)) names.needed.push_back(std::move(*name));
    }
    if (dynamic->soname) names.soname = ReadElfName(bytes, *dynamic, *dynamic->soname, kLongestFileName);
    return names;
}

// The loads this call makes on the way to the held library's (a dependency's copy, a system
// library), given back in reverse order at its end: once the held library is loaded, it holds
// each as its dependency; on a refusal nothing of them stays.
class InterimLoads {
public:
    ~InterimLoads() {
        for (auto it = _modules.rbegin(); it != _modules.rend(); ++it) dlclose(*it);
    }
    void Add(void* module) { _modules.push_back(module); }

private:
    std::vector<void*> _modules;
};

// Loads the library at `host` from the sealed copies `held` holds (descriptors this call owns):
// the library's own and those of the dependencies sealed with it. What runs is the bytes copied
// when the library was first read through a handle, its checked bytes, and the dependencies' as
// they were then: a write into a file, or a file renamed over its path, since then changes
// nothing that runs.
//
// The system loader is never left to look for a file. Each name the library and its
// dependencies need is answered before the library is loaded: by a library the process holds
// (its DT_SONAME, or the name it was loaded by), by the copy sealed for it, loaded first
// (deepest first) through its descriptor and matched by the loader to the name by its DT_SONAME,
// or by the system's own file, loaded by its path. The loader then hands what it holds for every
// name, and LD_LIBRARY_PATH, RUNPATH, RPATH, hwcaps subfolders, its cache and a file written
// into any folder after the check decide nothing. A copy the loader would not match to the name
// (no DT_SONAME, or another) is refused in words, as are two libraries that need each other
// (one of them would be looked for while the other loads); a name nothing answers is missing.
HMODULE OpenSealedCopies(const HeldImage& held, const std::filesystem::path& host) {
    OwnedDescriptors owned(held);
    SweepLeftFoldersOnce();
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

    // The set: one image per copy (two names of one file share one), the held library first.
    struct Image {
        std::filesystem::path host;
        int descriptor;
        ImageNames names;
        std::vector<std::size_t> needs;  // the images of the set it needs
    };
    const auto inode = [](int descriptor) {
        struct stat info {};
        return ::fstat(descriptor, &info) == 0 ? info.st_ino : ino_t{0};
    };
    std::vector<Image> set{{host, held.descriptor, ReadImageNames(held.descriptor), {}}};
    std::vector<ino_t> inodes{inode(held.descriptor)};
    std::map<std::string, std::pair<std::size_t, std::filesystem::path>> byName;  // needed name: image, file
    for (const auto& neighbour : held.neighbours) {
        const ino_t number = inode(neighbour.descriptor);
        auto at = static_cast<std::size_t>(std::find(inodes.begin(), inodes.end(), number) - inodes.begin());
        if (at == inodes.size()) {
            set.push_back({neighbour.host, neighbour.descriptor, ReadImageNames(neighbour.descriptor), {}});
            inodes.push_back(number);
        }
        const std::string name = neighbour.host.filename().string();
        const auto [it, added] = byName.try_emplace(name, at, neighbour.host);
        if (!added && it->second.first != at) {
            return LoadFailed(ERROR_BAD_EXE_FORMAT, Shown(it->second.second) + " and " + Shown(neighbour.host) +
                                                        " are two libraries needed as " + name +
                                                        ": the loader would hand the first it holds for both");
        }
    }
    std::vector<std::filesystem::path> system;
    std::vector<std::string> systemNeeded;  // the needed name each of `system` answers
    std::vector<std::string> answeredByCopies;  // names of copies loaded earlier that answer a name here
    std::vector<std::string> answeredByHeld;    // paths of other libraries the process holds that do
    for (std::size_t i = 0; i < set.size(); ++i) {
        const std::string libraryName = set[i].host.filename().string();
        for (const auto& name : set[i].names.needed) {
            if (const auto holding = LoadedLibraryMatching(name)) {
                if (holding->native().starts_with("/proc/self/fd/")) {
                    answeredByCopies.push_back(holding->native());
                } else if (holding->is_absolute() &&
                           std::find(answeredByHeld.begin(), answeredByHeld.end(), holding->native()) == answeredByHeld.end()) {
                    answeredByHeld.push_back(holding->native());
                }
                continue;
            }
            if (const auto it = byName.find(name); it != byName.end()) {
                const Image& needed = set[it->second.first];
                if (needed.names.soname != name) {
                    return LoadFailed(ERROR_BAD_EXE_FORMAT,
                                      Shown(it->second.second) + ", which " + libraryName + " needs as " + name +
                                          ", is refused: " +
                                          (needed.names.soname ? "its DT_SONAME is " + *needed.names.soname
                                                               : std::string("it has no DT_SONAME")) +
                                          ", so the loader would not take its checked copy for that name");
                }
                set[i].needs.push_back(it->second.first);
                continue;
            }
            const auto file = SystemLibraryNamed(name);
            if (!file) {
                return LoadFailed(ERROR_MOD_NOT_FOUND,
                                  Shown(host) + ": " + name + ": cannot open shared object file: " + libraryName +
                                      " needs it, and it is neither beside it nor among the system's libraries");
            }
            // The loader takes an object it holds for a needed name only when the name is one
            // it was opened under or its DT_SONAME. A system file is loaded here by its path,
            // so a bare name answers to it only as its DT_SONAME: any other (its real file name,
            // a link's) the loader would look for again at the load, along the RUNPATH and
            // LD_LIBRARY_PATH, where a file written after the check is what it would find.
            if (name.find('/') == std::string::npos) {
                const int image = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (image < 0 && (errno == EMFILE || errno == ENFILE)) return CallFailed("open of " + file->native(), errno);
                const std::optional<std::string> soname = image >= 0 ? ReadImageNames(image).soname : std::nullopt;
                if (image >= 0) ::close(image);
                if (soname != name) {
                    return LoadFailed(ERROR_BAD_EXE_FORMAT,
                                      Shown(set[i].host) + " is refused: it needs " + name + ", the file name of the "
                                          "system's " + file->native() + ", whose DT_SONAME is " +
                                          (soname ? *soname : std::string("missing")) +
                                          ": the loader answers a needed name only by a library's DT_SONAME or the "
                                          "name it was opened by, so it would look for " + name +
                                          " again along the search path at the load");
                }
            }
            if (std::find(system.begin(), system.end(), *file) == system.end()) {
                system.push_back(*file);
                systemNeeded.push_back(name);
            }
        }
    }
    // Dependencies before what needs them: the order of a depth-first walk's ends.
    std::vector<std::size_t> order;
    std::vector<int> state(set.size(), 0);  // 1 on the walk, 2 done
    std::optional<std::string> loop;
    const std::function<void(std::size_t)> walk = [&](std::size_t at) {
        state[at] = 1;
        for (const std::size_t next : set[at].needs) {
            if (loop) return;
            if (state[next] == 1) {
                loop = Shown(set[at].host) + " and " + Shown(set[next].host) +
                       " need each other: the loader would look for one while the other loads";
                return;
            }
            if (state[next] == 0) walk(next);
        }
        state[at] = 2;
        order.push_back(at);
    };
    walk(0);
    if (loop) return LoadFailed(ERROR_BAD_EXE_FORMAT, *loop);

    // The numbers the loader will know the set's copies by, settled before anything is loaded:
    // the system loader's trial below is given the very names the loads here then use.
    OwnedDescriptors copies;   // those the loader knows the set's copies by, in the order loaded
    OwnedDescriptors reserved;  // numbers a name the loader knows already stands for, kept open meanwhile
    constexpr std::size_t kMostReserved = 64;
    std::vector<LoaderProbeImage> loads;  // the set's copies in the order loaded, the held library's last
    std::vector<std::pair<std::string, std::string>> names;  // the names the loader is given, shown
    // What earlier held loads brought in from their copies and this load needs: the trial's child
    // has none of it, so it is given the same, in the order those loads were given it; the
    // numbers stay open while the library that holds them is held.
    LoaderProbeEarlier earlier;
    earlier.holding = answeredByHeld;
    for (const auto& answering : answeredByCopies) {
        const auto replay = LoadedImages::Instance().ReplayOf(answering);
        if (!replay) continue;
        for (const auto& file : replay->first.preload) {
            if (std::find(earlier.preload.begin(), earlier.preload.end(), file) == earlier.preload.end()) {
                earlier.preload.push_back(file);
            }
        }
        for (const int descriptor : replay->first.descriptors) {
            if (std::find(earlier.descriptors.begin(), earlier.descriptors.end(), descriptor) == earlier.descriptors.end()) {
                earlier.descriptors.push_back(descriptor);
            }
        }
        names.insert(names.end(), replay->second.begin(), replay->second.end());
    }
    for (const std::size_t at : order) {
        // A name the loader knows already (a descriptor number given out again since, for a
        // library it still holds) would be handed that library: another number is taken then,
        // while the known one stays open, so that it is not given out again meanwhile.
        int descriptor = copies.Add(owned.Take(set[at].descriptor));
        while (NameKnown(DescriptorName(descriptor))) {
            if (reserved.Size() >= kMostReserved) {
                return LoadFailed(ERROR_BAD_EXE_FORMAT, "no descriptor name was free for " + Shown(set[at].host));
            }
            const int other = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
            if (other < 0) return CallFailed("duplicate of a sealed copy's descriptor", errno);
            reserved.Add(copies.Replace(descriptor, other));
            descriptor = other;
        }
        loads.push_back({descriptor, Shown(set[at].host)});
        names.emplace_back(DescriptorName(descriptor), Shown(set[at].host));
    }
    // "/proc/self/fd/1" is the start of "/proc/self/fd/12": the longer name is shown first.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

    // Right before the held library is loaded in-process: the whole set is judged and ordered,
    // nothing of it loaded yet. The system loader tries the same loads apart first, in the same
    // order and by the same names: what it would die of is not loaded here.
    if (const auto refused = ProbeLoad(earlier, system, loads, names)) return LoadFailed(refused->error, refused->words);

    InterimLoads interim;
    for (const auto& file : system) {
        void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return LoaderFailed();
        interim.Add(module);
    }
    for (std::size_t i = 0; i < system.size(); ++i) {
        // A system file that does not answer to the very name it is needed by (by its DT_SONAME,
        // or by the path it was loaded by for a name that is a path) would leave that name to
        // the loader's search.
        if (!LoadedLibraryMatching(systemNeeded[i])) {
            return LoadFailed(ERROR_BAD_EXE_FORMAT, ToUtf8(UnmapPath(system[i])) + " does not answer to the name " +
                                                        systemNeeded[i] + " it is needed by: the loader would look for it");
        }
    }
    HMODULE module = nullptr;
    for (const auto& load : loads) {
        void* loaded = dlopen(DescriptorName(load.descriptor).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (loaded == nullptr) return LoaderFailed(names);
        if (&load == &loads.back()) {
            module = loaded;
        } else {
            interim.Add(loaded);
        }
    }
    // The held library's copy first: the registry keeps its descriptor, and those of its
    // dependencies' copies, so that no number the loader knows them by is given out again while
    // they are held.
    // What a later load answered by these copies gives its trial: what this one was given.
    LoaderProbeEarlier replay = std::move(earlier);
    for (const auto& file : system) {
        if (std::find(replay.preload.begin(), replay.preload.end(), file.native()) == replay.preload.end()) {
            replay.preload.push_back(file.native());
        }
    }
    for (const auto& load : loads) {
        replay.preload.push_back(DescriptorName(load.descriptor));
        replay.descriptors.push_back(load.descriptor);
    }
    std::vector<int> parts = copies.TakeAll();
    const int heldCopy = parts.back();
    parts.pop_back();
    LoadedImages::Instance().Add(module, host, heldCopy, DescriptorName(heldCopy), std::move(parts), std::move(replay),
                                 std::move(names));
    RecordModuleFileName(module, host);
    return module;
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
