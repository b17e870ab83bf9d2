#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/ShareAccess.h"
#include "Platform/Windows/Storage/StorageDevice.h"
#include "Platform/Windows/System/Security.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/Files/ElfImage.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/Files/LibrarySearch.h"
#include "Platform/Windows/Files/LoadedFiles.h"
#include "Platform/Windows/Files/PendingFileRenames.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

// --- Sharing records ---
// Each open handle holds shared open-file-description locks on single bytes far beyond any
// data: one byte per access it has (read, write, delete) and one per access it denies to
// others. A new open conflicts when another description holds a byte that its access or its
// share mode collides with. The kernel drops the bytes when the description closes, also when
// a process dies.
constexpr off_t kShareBase = 0x7FFFFFFF00000000LL;
enum ShareByte { kHasRead = 0, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite, kDeniesDelete, kShareByteCount };

struct AccessBits {
    bool read = false;
    bool write = false;
    bool remove = false;
    bool Any() const { return read || write || remove; }
};

AccessBits SharingAccess(DWORD access, DWORD flags) {
    AccessBits bits;
    bits.read = (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE)) != 0;
    bits.write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    bits.remove = (access & (DELETE | GENERIC_ALL)) != 0 || (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    return bits;
}

bool HeldByOthers(int fd, int byte) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kShareBase + byte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

bool ShareConflict(int fd, AccessBits access, DWORD share) {
    if (access.read && HeldByOthers(fd, kDeniesRead)) return true;
    if (access.write && HeldByOthers(fd, kDeniesWrite)) return true;
    if (access.remove && HeldByOthers(fd, kDeniesDelete)) return true;
    if ((share & FILE_SHARE_READ) == 0 && HeldByOthers(fd, kHasRead)) return true;
    if ((share & FILE_SHARE_WRITE) == 0 && HeldByOthers(fd, kHasWrite)) return true;
    if ((share & FILE_SHARE_DELETE) == 0 && HeldByOthers(fd, kHasDelete)) return true;
    return false;
}

bool InUseByOthers(int fd) {
    for (int byte = 0; byte < kShareByteCount; ++byte)
        if (HeldByOthers(fd, byte)) return true;
    return false;
}

void RecordShare(int fd, AccessBits access, DWORD share) {
    auto hold = [fd](int byte) {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kShareBase + byte;
        lock.l_len = 1;
        ::fcntl(fd, F_OFD_SETLK, &lock);
    };
    if (access.read) hold(kHasRead);
    if (access.write) hold(kHasWrite);
    if (access.remove) hold(kHasDelete);
    if ((share & FILE_SHARE_READ) == 0) hold(kDeniesRead);
    if ((share & FILE_SHARE_WRITE) == 0) hold(kDeniesWrite);
    if ((share & FILE_SHARE_DELETE) == 0) hold(kDeniesDelete);
}

// Serializes "check the sharing records, then act" between the threads of this process (the
// mutex) and between processes (a lock file under the root).
class SharingGate {
public:
    SharingGate() : _lock(Mutex()) {
        std::error_code ec;
        std::filesystem::path folder = Root() / ".locks";
        std::filesystem::create_directories(folder, ec);
        _fd = ::open((folder / "file-sharing").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (_fd >= 0) {
            while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~SharingGate() {
        if (_fd >= 0) ::close(_fd);
    }
    SharingGate(const SharingGate&) = delete;
    SharingGate& operator=(const SharingGate&) = delete;

private:
    static std::mutex& Mutex() {
        static std::mutex* mutex = new std::mutex();
        return *mutex;
    }
    std::unique_lock<std::mutex> _lock;
    int _fd = -1;
};

// A descriptor on an existing file to read its sharing records; -1 when it cannot be opened
// (then nothing is checked).
class Probe {
public:
    explicit Probe(const std::filesystem::path& host)
        : _fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {}
    ~Probe() {
        if (_fd >= 0) ::close(_fd);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    int fd() const { return _fd; }

private:
    int _fd;
};

// --- Byte-range locks in use ---
// How many byte-range locks the handles of this machine hold, in a shared counter under the
// root. While it is 0 no read or write can meet another handle's lock, so I/O skips asking the
// kernel; a process that dies holding locks leaves the count too high, which only costs the
// checks. Null when the counter cannot be mapped: then every I/O checks.
std::atomic<std::int64_t>* RangeLockCounter() {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::atomic<std::int64_t>*> counters;
    static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the counter is shared between processes");
    const std::filesystem::path root = Root();
    std::lock_guard guard(mutex);
    auto found = counters.find(root);
    if (found != counters.end()) return found->second;
    std::atomic<std::int64_t>* counter = nullptr;
    std::error_code ec;
    std::filesystem::create_directories(root / ".locks", ec);
    const int fd = ::open((root / ".locks" / "range-locks").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (::ftruncate(fd, sizeof(std::int64_t)) == 0) {
            void* mapped = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED) counter = static_cast<std::atomic<std::int64_t>*>(mapped);
        }
        ::close(fd);
    }
    // Kept for the process's lifetime, also when it failed: one attempt per root.
    counters.emplace(root, counter);
    return counter;
}

bool RangeLocksMayExist(const std::atomic<std::int64_t>* counter) { return counter == nullptr || counter->load() != 0; }

// --- File handles ---

struct LockRange {
    std::uint64_t offset;
    std::uint64_t length;
    bool exclusive;
};

// A sealed memory file holding the bytes of a file held open for execution, as they were when
// first read through any of the handles that hold it: nobody can write, grow or shrink it.
struct SealedImage {
    ~SealedImage() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    // The file lay on a mount that forbids running what it holds.
    bool noExec = false;
    // The libraries its search path finds beside it through $ORIGIN, and theirs in turn, each
    // sealed at the same first read: a library replaced beside it after its check is never what
    // the loader takes for it (see SealNeighbours).
    struct Neighbour {
        std::filesystem::path host;  // the path the system loader would open, without "." or ".."
        // Null: another name of the held file itself, which is given its own copy (the loader
        // maps one file once, whatever name leads to it). Not the copy's owner, which would
        // then own itself.
        std::shared_ptr<SealedImage> image;
    };
    std::vector<Neighbour> neighbours;
    // Why a neighbour could not be sealed: the load fails with it, the reads of the file do not.
    DWORD neighbourError = 0;
    std::string neighbourFailure;
};

// The error of the failed call `call`, with its words in `failure`.
DWORD CallFailed(const char* call, int error, std::string& failure) {
    failure = std::string(call) + " failed: " + std::strerror(error);
    return ErrorFromErrno(error);
}

// Copies what `fd` holds into a new sealed memory file named after `host`: at most the size
// fstat gives now, so that a file that grows while it is copied costs no more than it was, and
// only a regular file, whose size that is (a device held for execution would never end).
DWORD MakeSealedImage(int fd, const std::filesystem::path& host, std::shared_ptr<SealedImage>& out,
                      std::string& failure) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return CallFailed("fstat of the held file", errno, failure);
    if (!S_ISREG(info.st_mode)) {
        failure = "the held file is not a regular file, which every library is";
        return ERROR_BAD_EXE_FORMAT;
    }
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    // The name only shows in /proc/<pid>/maps; the kernel takes at most 249 bytes of it.
    const std::string name = host.filename().string().substr(0, 200);
    auto image = std::make_shared<SealedImage>();
    image->fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (image->fd < 0) return CallFailed("memfd_create", errno, failure);
    struct statvfs mount {};
    image->noExec = ::fstatvfs(fd, &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0;
    std::vector<char> buffer(256 * 1024);
    // Up to the end the file has as it is read, within its size at the start: a file that
    // shrinks meanwhile is taken as read, and whatever checks the copy checks exactly that.
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return CallFailed("read of the held file", errno, failure);
        if (got == 0) break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::pwrite(image->fd, buffer.data() + put, static_cast<size_t>(got - put),
                                       static_cast<off_t>(at) + put);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return CallFailed("write of the sealed copy", errno, failure);
            put += n;
        }
        at += static_cast<std::uint64_t>(got);
    }
    if (::fcntl(image->fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
        return CallFailed("fcntl(F_ADD_SEALS)", errno, failure);
    }
    out = std::move(image);
    return 0;
}

// The largest copy made of a library a held one needs: the largest part a package may hold.
constexpr std::uint64_t kLargestNeighbour = std::uint64_t{128} << 20;
// The most a held library and the copies sealed with it may hold together: no more than one part
// of a package either, so that what a library names costs the machine no more than the library
// it came with could (each copy is shared memory until the load is done).
constexpr std::uint64_t kLargestSealedSet = std::uint64_t{128} << 20;
// How many files the search for a held library's dependencies may look for, all together: one
// library at the bounds of what it may name finds none of its names.
constexpr std::size_t kMostLooks = kMostNeededNames * kMostSearchEntries;
// Far above any library's own folder of dependencies; a loop of names ends at the first.
constexpr std::size_t kMostNeighbours = 256;

// A folder the loader searches for a needed name, as written where it comes from.
struct SearchFolder {
    std::string entry;
    std::string from;       // where the entry is written: "its RUNPATH", "LD_LIBRARY_PATH", ...
    bool origin = false;    // it starts with $ORIGIN: beside the library, in the set sealed with it
    std::string originOf;   // the folder $ORIGIN stands for in it
    std::string rest;       // what follows $ORIGIN in it
};

// Where a folder of the program's own RPATH is written, as the words of a refusal name it.
constexpr const char* kProgramRpath = "the program's RPATH";

std::vector<std::string> SplitSearchPath(const std::string& path) {
    std::vector<std::string> entries;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        entries.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// `entry` of a search path as the loader reads it, into `folder`; words when it holds a "$" this
// sealing does not follow. The loader expands $ORIGIN (or ${ORIGIN}) wherever it stands, $LIB and
// $PLATFORM to folders of its own choice, and keeps any other "$" as a letter; only $ORIGIN as the
// whole first component of an entry names the set sealed with the library (one inside a component,
// "x$ORIGIN", names a folder below another, "$ORIGINX" one of that name). Anything else with a
// "$" is refused rather than guessed at. A folder whose name merely holds the letters ORIGIN is a
// folder like any other.
std::optional<std::string> ReadSearchEntry(const std::string& entry, SearchFolder& folder, bool originAllowed) {
    const std::size_t slash = std::min(entry.find('/'), entry.size());
    const std::string first = entry.substr(0, slash);
    const bool origin = originAllowed && (first == "$ORIGIN" || first == "${ORIGIN}");
    const std::size_t dollar = entry.find('$', origin ? slash : 0);
    if (dollar != std::string::npos) {
        return folder.from + " entry '" + entry + "' holds a substitution other than a leading $ORIGIN, " +
               "which only the loader knows how to expand";
    }
    folder.entry = entry;
    folder.origin = origin;
    if (origin) folder.rest = entry.substr(slash);
    return std::nullopt;
}

// Seals, beside the library sealed in `root`, the libraries that the system loader would take
// for it through $ORIGIN, and theirs in turn, read from the sealed bytes: for each DT_NEEDED name
// the file the loader would find first, searching as it does (a library it holds already by
// that name, then LD_LIBRARY_PATH and the RUNPATH, or the RPATH of the library, of those that
// need it and of the program itself and then LD_LIBRARY_PATH). Each folder is resolved once, by its text, the same way for
// the sealing and for the loader's search of the private folder (OpenSealedCopies): a ".." that
// would climb above "/" is refused, as is a name the loader would take from outside the set
// sealed with the library (an absolute or relative folder, LD_LIBRARY_PATH, the program's RPATH,
// a library loaded already, a name with a "/") unless it is the system's own, which the loader
// takes as it always does; a name found in none of those folders is left to the loader, which looks for it in the
// system's folders only. Refused in words too: a search entry with a substitution other than a
// leading $ORIGIN, a folder that holds a subfolder the loader searches before it (glibc-hwcaps,
// tls, the processor's names: the private folder has none, so the loader would take another file
// there than beside the library), a name that finds something other than a regular file (the
// loader fails on it, or waits on it). Two names of one file are one copy, as the loader maps one
// file once; the held file (`held`, the file its handle holds) is one of them under any other
// name of its, a link or a hard link beside it. What the dynamic segments name is bounded (ElfImage.h), as are the files looked
// for, each copy's size, the sum of the set's and their number; past a bound the library is
// refused in words too.
void SealNeighbours(SealedImage& root, const std::filesystem::path& host, const FileInfo& held) {
    struct Pending {
        std::filesystem::path library;
        const SealedImage* image;
        std::vector<SearchFolder> inherited;  // the RPATH folders of those that need it
    };
    struct Sealed {
        dev_t device;
        ino_t inode;
        std::shared_ptr<SealedImage> image;
    };
    // The program's RPATH ends the chain of RPATHs of every library in the set: outside the set,
    // like LD_LIBRARY_PATH.
    std::vector<SearchFolder> programFolders;
    for (const auto& entry : ProgramRpath()) programFolders.push_back({entry, kProgramRpath, false, {}, {}});
    std::vector<Pending> pending{{host.lexically_normal(), &root, std::move(programFolders)}};
    std::vector<std::filesystem::path> seen{pending.front().library};
    // The held file counts as sealed from the start: a dependency that is another name of it is
    // the library itself, as the loader finds it by its file, not a second copy of it whose
    // constructors would run again.
    std::vector<Sealed> sealedFiles{{held.device, held.inode, nullptr}};
    std::map<std::string, std::string> foldersChecked;  // the words refusing each, or none
    std::size_t looks = 0;
    std::uint64_t setSize = 0;
    if (struct stat info {}; ::fstat(root.fd, &info) == 0) setSize = static_cast<std::uint64_t>(info.st_size);
    const auto refuse = [&](const std::string& words) {
        root.neighbourError = ERROR_BAD_EXE_FORMAT;
        root.neighbourFailure = words;
        root.neighbours.clear();
    };
    // Words when the loader would look in a subfolder of `folder` before it; empty when it would not.
    const auto subfolderWords = [&](const std::filesystem::path& folder) -> const std::string& {
        auto [it, added] = foldersChecked.try_emplace(folder.native());
        if (!added) return it->second;
        for (const auto& name : SubfoldersSearchedFirst()) {
            struct stat info {};
            if (::lstat((folder / name).c_str(), &info) == 0) {
                it->second = ToUtf8(UnmapPath(folder / name)) +
                             ", a subfolder the loader searches first on this processor, which the check does not take";
                break;
            }
        }
        return it->second;
    };
    while (!pending.empty()) {
        const Pending current = std::move(pending.back());
        pending.pop_back();
        const std::string libraryName = current.library.filename().string();
        const auto bytes = ImageBytes::OfDescriptor(current.image->fd);
        const auto headers = ReadElfHeaders(bytes);
        // An image that is none of this machine is refused as such before any load.
        if (!headers || !IsForThisMachine(*headers)) continue;
        const auto dynamic = ReadElfDynamic(bytes, *headers);
        if (!dynamic) continue;
        if (dynamic->pastBounds) return refuse(libraryName + " is refused: " + *dynamic->pastBounds);
        if (!dynamic->named) continue;
        const bool hasRunpath = dynamic->runpath.has_value();
        std::optional<std::string> path;
        if (const auto offset = hasRunpath ? dynamic->runpath : dynamic->rpath) {
            path = ReadElfName(bytes, *dynamic, *offset, kLongestSearchPath);
            if (!path) {
                return refuse(libraryName + " is refused: its search path is longer than a path may be (" +
                              std::to_string(kLongestSearchPath) + " bytes) or does not end");
            }
        }
        std::vector<SearchFolder> own;
        if (path) {
            const auto entries = SplitSearchPath(*path);
            if (entries.size() > kMostSearchEntries) {
                return refuse(libraryName + " is refused: its search path has " + std::to_string(entries.size()) +
                              " folders, more than " + std::to_string(kMostSearchEntries));
            }
            for (const auto& entry : entries) {
                SearchFolder folder;
                folder.from = hasRunpath ? "its RUNPATH" : "its RPATH";
                folder.originOf = current.library.parent_path().native();
                if (const auto words = ReadSearchEntry(entry, folder, true)) {
                    return refuse(libraryName + " is refused: " + *words);
                }
                own.push_back(std::move(folder));
            }
        }
        std::vector<SearchFolder> search;
        std::vector<SearchFolder> inheritedByItsOwn = current.inherited;
        if (!hasRunpath) {
            search = own;
            search.insert(search.end(), current.inherited.begin(), current.inherited.end());
            inheritedByItsOwn = search;
        }
        for (const auto& entry : LibraryPathAtStart()) search.push_back({entry, "LD_LIBRARY_PATH", false, {}, {}});
        if (hasRunpath) search.insert(search.end(), own.begin(), own.end());

        struct Resolved {
            std::filesystem::path path;  // the folder, "." and ".." taken away from what $ORIGIN makes
            std::string refusal;         // after the name, why a search that reaches it is refused
        };
        std::vector<std::optional<Resolved>> resolvedFolders(search.size());
        for (const auto offset : dynamic->needed) {
            const auto name = ReadElfName(bytes, *dynamic, offset, kLongestFileName);
            if (!name || name->empty()) {
                return refuse(libraryName + " is refused: a name of a library it needs is longer than a file name may "
                              "be (" + std::to_string(kLongestFileName) + " bytes), empty or does not end");
            }
            // The loader expands $ORIGIN, $LIB and $PLATFORM in a needed name before it looks for
            // it: the literal name sealed here would not be what it takes.
            if (name->find('$') != std::string::npos) {
                return refuse(libraryName + " is refused: it needs '" + *name +
                              "', a name with a substitution only the loader knows how to expand");
            }
            const std::string outsideWords = *name + ", which " + libraryName + " needs, would be loaded from ";
            if (name->find('/') != std::string::npos) {
                if (IsSystemLibrary(*name)) continue;
                return refuse(outsideWords + "the path it names, outside the folder checked with it");
            }
            if (const auto loaded = LoadedLibraryNamed(*name)) {
                // A copy sealed for an earlier load, the program, or the system's own.
                if (loaded->empty() || loaded->native().starts_with("/proc/self/fd/") || IsSystemLibrary(*loaded)) {
                    continue;
                }
                return refuse(outsideWords + "the library loaded already from " + ToUtf8(UnmapPath(*loaded)) +
                              ", outside the folder checked with it");
            }
            for (std::size_t index = 0; index < search.size(); ++index) {
                const SearchFolder& folder = search[index];
                // Resolved once per library, when the first name's search reaches it.
                std::optional<Resolved>& resolved = resolvedFolders[index];
                if (!resolved) {
                    resolved.emplace();
                    if (folder.from == "LD_LIBRARY_PATH" || folder.from == kProgramRpath) {
                        SearchFolder read{{}, folder.from, false, {}, {}};
                        if (const auto words = ReadSearchEntry(folder.entry, read, false)) {
                            resolved->refusal = ", which " + libraryName + " needs, is refused: " + *words;
                        }
                    }
                    if (folder.origin) {
                        if (const auto within = WithinRoot(folder.originOf + folder.rest)) {
                            resolved->path = *within;
                        } else {
                            return refuse(libraryName + " is refused: " + folder.from + " entry '" + folder.entry +
                                          "' climbs above the root folder");
                        }
                    } else {
                        resolved->path = folder.entry.empty() ? "." : folder.entry;
                    }
                    if (const std::string& words = subfolderWords(resolved->path);
                        resolved->refusal.empty() && !words.empty()) {
                        resolved->refusal = ", which " + libraryName + " needs, would be looked for first in " + words +
                                            " (" + folder.from + ")";
                    }
                }
                if (!resolved->refusal.empty()) return refuse(*name + resolved->refusal);
                const std::filesystem::path& searched = resolved->path;
                const std::filesystem::path candidate = searched / *name;
                if (++looks > kMostLooks) {
                    return refuse(libraryName + " is refused: the libraries it needs take more than " +
                                  std::to_string(kMostLooks) + " files to look for");
                }
                // Not waiting on a pipe put in the way: it is refused as what it is.
                const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
                if (fd < 0) continue;
                struct stat info {};
                if (::fstat(fd, &info) != 0) {
                    const int error = errno;
                    ::close(fd);
                    std::string failure;
                    refuse("");
                    root.neighbourError = CallFailed("fstat of a library it needs", error, failure);
                    root.neighbourFailure = ToUtf8(UnmapPath(candidate)) + ": " + failure;
                    return;
                }
                if (!S_ISREG(info.st_mode)) {
                    ::close(fd);
                    // The loader fails on a folder or a device it finds, and waits on a pipe.
                    const char* kind = S_ISDIR(info.st_mode)                            ? "a folder"
                                       : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                       : S_ISFIFO(info.st_mode)                         ? "a pipe"
                                                                                        : "a socket";
                    return refuse(ToUtf8(UnmapPath(candidate)) + ", which " + libraryName + " needs (" + folder.from +
                                  "), is " + kind + ", not a regular file, which every library is");
                }
                if (!folder.origin) {
                    ::close(fd);
                    if (IsSystemLibrary(candidate)) break;
                    return refuse(outsideWords + ToUtf8(UnmapPath(candidate)) + " (" + folder.from +
                                  "), outside the folder checked with it");
                }
                if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) {
                    ::close(fd);
                    break;
                }
                // Another name of a file sealed already: the loader maps a file once, whatever
                // name leads to it, so the copy is given under both names.
                const auto same = std::find_if(sealedFiles.begin(), sealedFiles.end(), [&](const Sealed& sealed) {
                    return sealed.device == info.st_dev && sealed.inode == info.st_ino;
                });
                if (same != sealedFiles.end()) {
                    ::close(fd);
                    seen.push_back(candidate);
                    root.neighbours.push_back({candidate, same->image});
                    break;
                }
                const std::string shown = ToUtf8(UnmapPath(candidate)) + ", which " + libraryName + " needs, ";
                if (seen.size() > kMostNeighbours) {
                    ::close(fd);
                    return refuse(shown + "is refused: more than " + std::to_string(kMostNeighbours) +
                                  " libraries beside it");
                }
                const auto size = static_cast<std::uint64_t>(info.st_size);
                if (size > kLargestNeighbour) {
                    ::close(fd);
                    return refuse(shown + "is refused: it holds " + std::to_string(size) +
                                  " bytes, more than a library beside it may (" + std::to_string(kLargestNeighbour) +
                                  ")");
                }
                if (size > kLargestSealedSet - std::min(setSize, kLargestSealedSet)) {
                    ::close(fd);
                    return refuse(shown + "is refused: with its " + std::to_string(size) + " bytes, " +
                                  ToUtf8(UnmapPath(host)) + " and the libraries it brings in would hold " +
                                  std::to_string(setSize + size) + " bytes, more than they may together (" +
                                  std::to_string(kLargestSealedSet) + ")");
                }
                std::shared_ptr<SealedImage> sealed;
                std::string failure;
                const DWORD error = MakeSealedImage(fd, candidate, sealed, failure);
                ::close(fd);
                if (error != 0) {
                    refuse(shown + "could not be copied: " + failure);
                    root.neighbourError = error;
                    return;
                }
                // What was copied, which a file that grew meanwhile does not exceed.
                if (struct stat copied {}; ::fstat(sealed->fd, &copied) == 0) {
                    setSize += static_cast<std::uint64_t>(copied.st_size);
                }
                seen.push_back(candidate);
                sealedFiles.push_back({info.st_dev, info.st_ino, sealed});
                root.neighbours.push_back({candidate, sealed});
                pending.push_back({candidate, sealed.get(), inheritedByItsOwn});
                break;
            }
        }
    }
}

class FileObject final : public HandleObject {
public:
    ~FileObject() override {
        if (rangeLocks != nullptr && !locks.empty()) rangeLocks->fetch_sub(static_cast<std::int64_t>(locks.size()));
        if (deleteOnClose) {
            FileInfo now;
            FileInfo mine;
            if (StatPath(host, now) && StatDescriptor(fd, mine) && now.inode == mine.inode && now.device == mine.device) {
                ::unlink(host.c_str());
            }
        }
        if (contentFd >= 0) ::close(contentFd);
        if (fd >= 0) ::close(fd);
    }

    // The descriptor this handle's reads, seeks and size go through: its own open of the
    // sealed copy for a handle held for execution, the file's otherwise. -1 with the error in
    // `failure` when the copy cannot be made.
    int Content(std::string& failure, DWORD& error);

    int fd = -1;
    bool canRead = false;
    bool canWrite = false;
    bool deleteOnClose = false;
    bool forExecution = false;
    std::shared_ptr<SealedImage> image;  // see ExecutionHandles
    int contentFd = -1;                  // this handle's own open of `image`, with its own position
    std::filesystem::path host;
    std::mutex ioMutex;  // Windows runs the synchronous calls on one handle one after another
    std::mutex lockMutex;
    std::vector<LockRange> locks;
    std::atomic<std::int64_t>* rangeLocks = nullptr;  // the machine's count, see RangeLockCounter
};

// The handles open for execution, for the loader (DuplicateExecutionImage). A closed handle's
// entry expires with its object and is swept at the next registration.
//
// On Windows a handle held for execution without write sharing pins its file's bytes: nobody
// can write into it while the handle is open. Here any process of the account can, so the first
// read of such a file (through a handle, by the loader, or for its version) copies it into a
// sealed memory file, and every later read and load while a handle holds the file goes to that
// copy: what was checked is what runs. Handles on one file share one copy, so a library checked
// through one handle and loaded through another is loaded as checked.
class ExecutionHandles {
public:
    static ExecutionHandles& Instance() {
        static ExecutionHandles* const handles = new ExecutionHandles();  // outlives every handle
        return *handles;
    }
    void Add(const std::shared_ptr<FileObject>& file) {
        std::lock_guard lock(_mutex);
        std::erase_if(_files, [](const std::weak_ptr<FileObject>& entry) { return entry.expired(); });
        _files.push_back(file);
    }
    // The sealed copy of `file`, made now when no handle on the same file has one yet.
    DWORD Image(FileObject& file, std::string& failure) {
        std::lock_guard lock(_mutex);
        return ImageLocked(file, failure);
    }
    HeldImage Duplicate(const std::filesystem::path& host, bool withNeighbours) {
        std::lock_guard lock(_mutex);
        HeldImage held;
        std::shared_ptr<FileObject> newest;
        FileInfo newestInfo;
        for (auto it = _files.rbegin(); it != _files.rend(); ++it) {
            const auto file = it->lock();
            if (!file || file->host != host) continue;
            // Held without delete sharing, the file cannot be replaced on Windows; here another
            // process can rename over it. Two handles of this process on one path that hold two
            // files mean it was: neither is then the file the caller checked.
            FileInfo info;
            if (!StatDescriptor(file->fd, info)) {
                held.error = CallFailed("fstat of the held file", errno, held.failure);
                return held;
            }
            if (!newest) {
                newest = file;
                newestInfo = info;
            } else if (info.device != newestInfo.device || info.inode != newestInfo.inode) {
                held.error = ERROR_FILE_INVALID;
                held.failure = "the handles held on the path hold different files: it was replaced while held";
                return held;
            }
        }
        if (!newest) return held;
        if ((held.error = ImageLocked(*newest, held.failure)) != 0) return held;
        const SealedImage& image = *newest->image;
        if (withNeighbours && image.neighbourError != 0) {
            held.error = image.neighbourError;
            held.failure = image.neighbourFailure;
            return held;
        }
        held.noExec = image.noExec;
        held.descriptor = ::fcntl(image.fd, F_DUPFD_CLOEXEC, 0);
        if (held.descriptor < 0) {
            held.error = CallFailed("duplicate of the sealed copy's descriptor", errno, held.failure);
            return held;
        }
        if (!withNeighbours) return held;
        for (const auto& neighbour : image.neighbours) {
            const SealedImage& copy = neighbour.image ? *neighbour.image : image;
            const int descriptor = ::fcntl(copy.fd, F_DUPFD_CLOEXEC, 0);
            if (descriptor < 0) {
                held.error = CallFailed("duplicate of a sealed copy's descriptor", errno, held.failure);
                for (const auto& taken : held.neighbours) ::close(taken.descriptor);
                held.neighbours.clear();
                ::close(held.descriptor);
                held.descriptor = -1;
                return held;
            }
            held.neighbours.push_back({neighbour.host, descriptor, copy.noExec});
        }
        return held;
    }

private:
    DWORD ImageLocked(FileObject& file, std::string& failure) {
        if (file.image) return 0;
        FileInfo mine;
        if (!StatDescriptor(file.fd, mine)) return CallFailed("fstat of the held file", errno, failure);
        for (const auto& entry : _files) {
            const auto other = entry.lock();
            if (!other || other.get() == &file || !other->image) continue;
            FileInfo theirs;
            if (StatDescriptor(other->fd, theirs) && theirs.device == mine.device && theirs.inode == mine.inode) {
                file.image = other->image;
                return 0;
            }
        }
        const DWORD error = MakeSealedImage(file.fd, file.host, file.image, failure);
        if (error == 0) SealNeighbours(*file.image, file.host, mine);
        return error;
    }

    std::mutex _mutex;
    std::vector<std::weak_ptr<FileObject>> _files;
};

int FileObject::Content(std::string& failure, DWORD& error) {
    if (!forExecution) return fd;
    if (contentFd >= 0) return contentFd;
    if ((error = ExecutionHandles::Instance().Image(*this, failure)) != 0) return -1;
    // An open of its own, so that each handle keeps its own file pointer on the shared copy.
    const std::string name = "/proc/self/fd/" + std::to_string(image->fd);
    contentFd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (contentFd < 0) error = CallFailed("open of the sealed copy", errno, failure);
    return contentFd;
}

// Modules mapped through a descriptor, with the path each stands for and how many loads hold it.
class ModuleFileNames {
public:
    static ModuleFileNames& Instance() {
        static ModuleFileNames* const names = new ModuleFileNames();  // outlives every module
        return *names;
    }
    void Record(void* module, const std::filesystem::path& host) {
        std::lock_guard lock(_mutex);
        auto& entry = _names[module];
        entry.host = host;
        ++entry.loads;
    }
    void Forget(void* module) {
        std::lock_guard lock(_mutex);
        const auto it = _names.find(module);
        if (it != _names.end() && --it->second.loads == 0) _names.erase(it);
    }
    std::filesystem::path Find(void* module) {
        std::lock_guard lock(_mutex);
        const auto it = _names.find(module);
        return it == _names.end() ? std::filesystem::path() : it->second.host;
    }
    void* FindByFileName(const std::wstring& fileName) {
        std::lock_guard lock(_mutex);
        for (const auto& [module, entry] : _names) {
            if (FileNamesEqual(FromUtf8(entry.host.filename().string()), fileName)) return module;
        }
        return nullptr;
    }

private:
    struct Entry {
        std::filesystem::path host;
        std::size_t loads = 0;
    };
    std::mutex _mutex;
    std::map<void*, Entry> _names;
};

DWORD OpenFile(const wchar_t* name, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes,
               std::shared_ptr<FileObject>& out, bool& existed) {
    existed = false;
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
    const bool canRead = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    const bool canWrite = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    if (disposition == TRUNCATE_EXISTING && !canWrite) return ERROR_INVALID_PARAMETER;

    ResolvedPath target;
    if (DWORD error = ResolvePath(name, target)) return error;
    if (target.full.IsRoot()) return ERROR_ACCESS_DENIED;
    if (target.full.kind == PathKind::Unc) {
        if (DWORD error = CheckShareAccess(target.full.host, target.full.share)) return error;
    }
    AccessBits bits = SharingAccess(access, flagsAndAttributes);
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;

    int extra = O_CLOEXEC | O_NOCTTY;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) extra |= O_DSYNC;
    int fd = -1;
    bool created = false;
    if (target.exists) {
        if (target.info.isDirectory) return disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
        if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
        if (target.info.ReadOnly() && (bits.write || bits.remove || truncates)) return ERROR_ACCESS_DENIED;
        // Read-write whenever the file allows it, so that an exclusive byte-range lock works on
        // a handle opened for reading, as it does on Windows. Not for a handle that only runs or
        // reads a program: while any descriptor has a program open for writing, it cannot start.
        const bool forExecution = (access & (GENERIC_EXECUTE | FILE_EXECUTE)) != 0 && !canWrite;
        fd = forExecution ? -1 : ::open(target.host.c_str(), O_RDWR | extra);
        if (forExecution) errno = EACCES;
        if (fd < 0 && !canWrite && !truncates && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
            fd = ::open(target.host.c_str(), O_RDONLY | extra);
        }
        if (fd < 0) return ErrorFromErrno(errno);
        existed = true;
    } else {
        if (!target.parentExists) return ERROR_PATH_NOT_FOUND;
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
        fd = ::open(target.host.c_str(), O_RDWR | O_CREAT | O_EXCL | extra, 0666);
        if (fd < 0 && errno == EEXIST) {
            if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
            fd = ::open(target.host.c_str(), O_RDWR | extra);
            existed = fd >= 0;
        } else {
            created = fd >= 0;
        }
        if (fd < 0) return ErrorFromErrno(errno);
    }

    if (bits.Any()) {
        SharingGate gate;
        if (ShareConflict(fd, bits, share)) {
            ::close(fd);
            return ERROR_SHARING_VIOLATION;
        }
        RecordShare(fd, bits, share);
    }
    if (existed && truncates && ::ftruncate(fd, 0) != 0) {
        int error = errno;
        ::close(fd);
        return ErrorFromErrno(error);
    }
    if ((created || (existed && truncates)) && (flagsAndAttributes & FILE_ATTRIBUTE_READONLY)) {
        FileInfo info;
        if (StatDescriptor(fd, info)) ::fchmod(fd, info.mode & 07555);
    }

    auto file = std::make_shared<FileObject>();
    file->fd = fd;
    file->canRead = canRead;
    file->canWrite = canWrite;
    file->deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    file->host = target.host;
    file->rangeLocks = RangeLockCounter();
    file->forExecution = (access & (GENERIC_EXECUTE | FILE_EXECUTE)) != 0 && !canWrite;
    if (file->forExecution) ExecutionHandles::Instance().Add(file);
    out = std::move(file);
    return 0;
}

// True when another handle holds a byte-range lock over [offset, offset + length) that
// forbids this I/O: any lock forbids writing, an exclusive lock forbids reading.
bool LockedByOthers(int fd, std::uint64_t offset, std::uint64_t length, bool writing) {
    if (length == 0 || offset >= static_cast<std::uint64_t>(kShareBase)) return false;
    length = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(kShareBase) - offset);
    struct flock lock {};
    lock.l_type = writing ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

std::uint64_t OverlappedOffset(const OVERLAPPED& overlapped) {
    return (static_cast<std::uint64_t>(overlapped.OffsetHigh) << 32) | overlapped.Offset;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

DWORD MissingError(const ResolvedPath& path) {
    return path.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Fills `buffer` with `text` by the Windows size protocol.
DWORD ReturnText(const std::wstring& text, DWORD size, wchar_t* buffer) {
    if (buffer == nullptr || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

bool SameFile(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

constexpr std::size_t kCopyChunk = 1 << 20;

BOOL CopyWithProgress(const wchar_t* source, const wchar_t* destination, LPPROGRESS_ROUTINE progress, void* data,
                      BOOL* cancel, DWORD flags) {
    if (source == nullptr || destination == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const bool failIfExists = (flags & COPY_FILE_FAIL_IF_EXISTS) != 0;

    std::shared_ptr<FileObject> in;
    bool existed = false;
    if (DWORD error = OpenFile(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0, in, existed))
        return Fail(error);
    FileInfo sourceInfo;
    if (!StatDescriptor(in->fd, sourceInfo)) return Fail(ErrorFromErrno(errno));

    ResolvedPath target;
    if (DWORD error = ResolvePath(destination, target)) return Fail(error);
    if (target.exists) {
        if (target.info.isDirectory || target.full.IsRoot()) return Fail(ERROR_ACCESS_DENIED);
        if (failIfExists) return Fail(ERROR_FILE_EXISTS);
        if (target.info.ReadOnly()) return Fail(ERROR_ACCESS_DENIED);
        if (SameFile(target.info, sourceInfo)) return Fail(ERROR_SHARING_VIOLATION);
    } else if (!target.parentExists) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    std::shared_ptr<FileObject> out;
    if (DWORD error = OpenFile(destination, GENERIC_WRITE | DELETE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS, 0,
                               out, existed))
        return Fail(error);

    // The progress routine receives the two files as handles, as on Windows.
    HANDLE inHandle = nullptr;
    HANDLE outHandle = nullptr;
    if (progress != nullptr) {
        inHandle = RegisterHandle(in);
        outHandle = RegisterHandle(out);
    }
    struct Unregister {
        HANDLE a, b;
        ~Unregister() {
            if (a) UnregisterHandle(a);
            if (b) UnregisterHandle(b);
        }
    } unregister{inHandle, outHandle};

    LARGE_INTEGER total{};
    total.QuadPart = static_cast<LONGLONG>(sourceInfo.size);
    LARGE_INTEGER done{};
    bool quiet = progress == nullptr;
    auto report = [&](DWORD reason) -> DWORD {
        if (quiet) return PROGRESS_CONTINUE;
        DWORD answer = progress(total, done, total, done, 1, reason, inHandle, outHandle, data);
        if (answer == PROGRESS_QUIET) quiet = true;
        return answer;
    };
    auto abort = [&](DWORD error) {
        out->deleteOnClose = true;  // a partial copy never stays behind
        return Fail(error);
    };
    auto cancelled = [&] { return cancel != nullptr && *cancel != 0; };

    if (cancelled()) return abort(ERROR_REQUEST_ABORTED);
    DWORD answer = report(CALLBACK_STREAM_SWITCH);
    if (answer == PROGRESS_CANCEL || answer == PROGRESS_STOP || cancelled()) return abort(ERROR_REQUEST_ABORTED);

    // The kernel copies within the file systems while it can; a pair of files it cannot copy
    // between (another file system, a special file) goes on through a buffer from where it stopped.
    bool inKernel = true;
    std::vector<char> buffer;
    bool first = true;
    while (true) {
        ssize_t got = -1;
        if (inKernel) {
            loff_t from = done.QuadPart;
            loff_t to = done.QuadPart;
            do {
                got = ::copy_file_range(in->fd, &from, out->fd, &to, kCopyChunk, 0);
            } while (got < 0 && errno == EINTR);
            // Some file systems answer 0 before the end; only a read tells the end for sure.
            if (got <= 0) inKernel = false;
            if (got < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EBADF && errno != EPERM)
                return abort(ErrorFromErrno(errno));
        }
        if (!inKernel) {
            if (buffer.empty()) buffer.resize(kCopyChunk);
            do {
                got = ::pread(in->fd, buffer.data(), buffer.size(), done.QuadPart);
            } while (got < 0 && errno == EINTR);
            if (got < 0) return abort(ErrorFromErrno(errno));
            for (ssize_t written = 0; written < got;) {
                ssize_t n = ::pwrite(out->fd, buffer.data() + written, static_cast<size_t>(got - written),
                                     done.QuadPart + written);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return abort(ErrorFromErrno(errno));
                written += n;
            }
        }
        if (got == 0 && !first) break;
        done.QuadPart += got;
        first = false;
        answer = report(CALLBACK_CHUNK_FINISHED);
        if (answer == PROGRESS_CANCEL || answer == PROGRESS_STOP || cancelled()) return abort(ERROR_REQUEST_ABORTED);
        if (got == 0) break;
    }

    // The copy takes the source's attributes and last write time; its creation time is now.
    ::fchmod(out->fd, sourceInfo.mode & 07777);
    struct stat st;
    if (::fstat(in->fd, &st) == 0) {
        struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
        ::futimens(out->fd, times);
    }
    return 1;
}

// Renames within one volume; the caller has checked names, sharing and replacement.
DWORD RenameEntry(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    if (!replace) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL) return errno == EEXIST ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : ErrorFromErrno(errno);
        // The file system cannot refuse replacing by itself; the caller checked the target.
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrorFromErrno(errno);
    return 0;
}

void SyncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end();
}

}  // namespace

HANDLE CreateFileW(const wchar_t* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, SECURITY_ATTRIBUTES*,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    // Disk devices are the storage facility's; other device paths stay refused below.
    if (const auto drive = lpFileName != nullptr ? PhysicalDriveNumber(lpFileName) : std::nullopt) {
        if (dwCreationDisposition != OPEN_EXISTING) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        return OpenPhysicalDrive(*drive, dwDesiredAccess);
    }
    std::shared_ptr<FileObject> file;
    bool existed = false;
    if (DWORD error = OpenFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes,
                               file, existed)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = RegisterHandle(std::move(file));
    bool reportsExisting = existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
    SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) return Fail(ERROR_INVALID_PARAMETER);
    if (!file->canRead) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard io(file->ioMutex);
    std::string failure;
    DWORD error = 0;
    const int content = file->Content(failure, error);
    if (content < 0) return Fail(error);
    off_t offset = lpOverlapped ? static_cast<off_t>(OverlappedOffset(*lpOverlapped)) : ::lseek(content, 0, SEEK_CUR);
    if (offset < 0) return Fail(ErrorFromErrno(errno));
    if (RangeLocksMayExist(file->rangeLocks) &&
        LockedByOthers(file->fd, static_cast<std::uint64_t>(offset), nNumberOfBytesToRead, false))
        return Fail(ERROR_LOCK_VIOLATION);
    auto* bytes = static_cast<char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToRead) {
        ssize_t n = ::pread(content, bytes + done, nNumberOfBytesToRead - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(ErrorFromErrno(errno));
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    ::lseek(content, offset + done, SEEK_SET);
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
    return 1;
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
    if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard io(file->ioMutex);
    const auto* bytes = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    if (lpOverlapped == nullptr && !RangeLocksMayExist(file->rangeLocks)) {
        // No lock to honour: the write at the file pointer is one call (a log line, one write).
        while (done < nNumberOfBytesToWrite) {
            ssize_t n = ::write(file->fd, bytes + done, nNumberOfBytesToWrite - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
                return Fail(ErrorFromErrno(errno));
            }
            done += static_cast<DWORD>(n);
        }
        if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
        return 1;
    }
    off_t offset = lpOverlapped ? static_cast<off_t>(OverlappedOffset(*lpOverlapped)) : ::lseek(file->fd, 0, SEEK_CUR);
    if (offset < 0) return Fail(ErrorFromErrno(errno));
    if (LockedByOthers(file->fd, static_cast<std::uint64_t>(offset), nNumberOfBytesToWrite, true))
        return Fail(ERROR_LOCK_VIOLATION);
    while (done < nNumberOfBytesToWrite) {
        ssize_t n = ::pwrite(file->fd, bytes + done, nNumberOfBytesToWrite - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::lseek(file->fd, offset + done, SEEK_SET);
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
            return Fail(ErrorFromErrno(errno));
        }
        done += static_cast<DWORD>(n);
    }
    ::lseek(file->fd, offset + done, SEEK_SET);
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    return 1;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                      DWORD dwMoveMethod) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    std::lock_guard io(file->ioMutex);
    std::string failure;
    DWORD error = 0;
    const int content = file->Content(failure, error);
    if (content < 0) return Fail(error);
    LONGLONG base = 0;
    switch (dwMoveMethod) {
        case FILE_BEGIN:
            break;
        case FILE_CURRENT:
            base = ::lseek(content, 0, SEEK_CUR);
            break;
        case FILE_END: {
            struct stat st;
            if (::fstat(content, &st) != 0) return Fail(ErrorFromErrno(errno));
            base = st.st_size;
            break;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    if (base < 0) return Fail(ErrorFromErrno(errno));
    LONGLONG target = 0;
    if (__builtin_add_overflow(base, liDistanceToMove.QuadPart, &target)) return Fail(ERROR_INVALID_PARAMETER);
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    if (::lseek(content, static_cast<off_t>(target), SEEK_SET) < 0) return Fail(ErrorFromErrno(errno));
    if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = target;
    return 1;
}

BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    if (lpFileSize == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard io(file->ioMutex);
    std::string failure;
    DWORD error = 0;
    const int content = file->Content(failure, error);
    if (content < 0) return Fail(error);
    struct stat st;
    if (::fstat(content, &st) != 0) return Fail(ErrorFromErrno(errno));
    lpFileSize->QuadPart = st.st_size;
    return 1;
}

BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* lpFileInformation) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    if (lpFileInformation == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    FileInfo info;
    if (!StatDescriptor(file->fd, info)) return Fail(ErrorFromErrno(errno));
    struct stat st;
    if (::fstat(file->fd, &st) != 0) return Fail(ErrorFromErrno(errno));
    const std::uint64_t device = static_cast<std::uint64_t>(info.device);
    const std::uint64_t index = static_cast<std::uint64_t>(info.inode);
    lpFileInformation->dwFileAttributes = info.Attributes();
    lpFileInformation->ftCreationTime = info.creationTime;
    lpFileInformation->ftLastAccessTime = info.lastAccessTime;
    lpFileInformation->ftLastWriteTime = info.lastWriteTime;
    // The low half alone could let two devices look alike; fold the high half in.
    lpFileInformation->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    lpFileInformation->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    lpFileInformation->nFileSizeLow = static_cast<DWORD>(info.size & 0xFFFFFFFFu);
    lpFileInformation->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    lpFileInformation->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    lpFileInformation->nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFFu);
    return 1;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED);
    if (::fsync(file->fd) != 0) return Fail(ErrorFromErrno(errno));
    return 1;
}

BOOL SetEndOfFile(HANDLE hFile) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard io(file->ioMutex);
    off_t position = ::lseek(file->fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->fd, position) != 0) return Fail(ErrorFromErrno(errno));
    return 1;
}

BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                DWORD nNumberOfBytesToLockHigh, OVERLAPPED* lpOverlapped) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    if (lpOverlapped == nullptr || dwReserved != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (!file->canRead && !file->canWrite) return Fail(ERROR_ACCESS_DENIED);
    LockRange range{OverlappedOffset(*lpOverlapped),
                    (static_cast<std::uint64_t>(nNumberOfBytesToLockHigh) << 32) | nNumberOfBytesToLockLow,
                    (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) != 0};
    if (range.offset >= static_cast<std::uint64_t>(kShareBase)) return Fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard guard(file->lockMutex);
        for (const auto& held : file->locks) {
            bool overlaps = held.length != 0 && range.length != 0 && held.offset < range.offset + range.length &&
                            range.offset < held.offset + held.length;
            if (overlaps && (held.exclusive || range.exclusive)) return Fail(ERROR_LOCK_VIOLATION);
        }
    }
    if (range.length != 0) {
        // "Lock everything" (a length of all ones) reaches up to the sharing records.
        std::uint64_t limit = static_cast<std::uint64_t>(kShareBase) - range.offset;
        struct flock lock {};
        lock.l_type = range.exclusive ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(range.offset);
        lock.l_len = static_cast<off_t>(std::min(range.length, limit));
        const int command = (dwFlags & LOCKFILE_FAIL_IMMEDIATELY) ? F_OFD_SETLK : F_OFD_SETLKW;
        int result;
        while ((result = ::fcntl(file->fd, command, &lock)) != 0 && errno == EINTR) {
        }
        if (result != 0 && errno == EBADF && lock.l_type == F_WRLCK) {
            // Only a read-only descriptor could be had (a file this user may not write): the
            // lock is held shared, which still keeps every other writer out.
            lock.l_type = F_RDLCK;
            while ((result = ::fcntl(file->fd, command, &lock)) != 0 && errno == EINTR) {
            }
        }
        if (result != 0) {
            return Fail(errno == EAGAIN || errno == EACCES ? static_cast<DWORD>(ERROR_LOCK_VIOLATION)
                                                           : ErrorFromErrno(errno));
        }
    }
    std::lock_guard guard(file->lockMutex);
    file->locks.push_back(range);
    if (file->rangeLocks != nullptr) file->rangeLocks->fetch_add(1);
    return 1;
}

BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow, DWORD nNumberOfBytesToUnlockHigh,
                  OVERLAPPED* lpOverlapped) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) return 0;
    if (lpOverlapped == nullptr || dwReserved != 0) return Fail(ERROR_INVALID_PARAMETER);
    std::uint64_t offset = OverlappedOffset(*lpOverlapped);
    std::uint64_t length = (static_cast<std::uint64_t>(nNumberOfBytesToUnlockHigh) << 32) | nNumberOfBytesToUnlockLow;
    std::lock_guard guard(file->lockMutex);
    auto it = std::find_if(file->locks.begin(), file->locks.end(),
                           [&](const LockRange& held) { return held.offset == offset && held.length == length; });
    if (it == file->locks.end()) return Fail(ERROR_NOT_LOCKED);
    file->locks.erase(it);
    if (file->rangeLocks != nullptr) file->rangeLocks->fetch_sub(1);
    if (length == 0) return 1;
    auto apply = [&](const LockRange& range, short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(range.offset);
        lock.l_len = static_cast<off_t>(std::min(range.length, static_cast<std::uint64_t>(kShareBase) - range.offset));
        ::fcntl(file->fd, F_OFD_SETLK, &lock);
    };
    apply(LockRange{offset, length, false}, F_UNLCK);
    // One description's locks merge; shared locks this handle still holds over the same bytes
    // are laid again.
    for (const auto& held : file->locks) {
        if (held.length != 0 && held.offset < offset + length && offset < held.offset + held.length)
            apply(held, held.exclusive ? F_WRLCK : F_RDLCK);
    }
    return 1;
}

BOOL DeleteFileW(const wchar_t* lpFileName) {
    if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ResolvedPath target;
    if (DWORD error = ResolvePath(lpFileName, target)) return Fail(error);
    if (!target.exists) return Fail(MissingError(target));
    if (target.full.IsRoot() || target.info.isDirectory || target.info.ReadOnly()) return Fail(ERROR_ACCESS_DENIED);
    SharingGate gate;
    Probe probe(target.host);
    if (probe.fd() >= 0 && HeldByOthers(probe.fd(), kDeniesDelete)) return Fail(ERROR_SHARING_VIOLATION);
    if (::unlink(target.host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    return 1;
}

BOOL CopyFileW(const wchar_t* lpExistingFileName, const wchar_t* lpNewFileName, BOOL bFailIfExists) {
    return CopyWithProgress(lpExistingFileName, lpNewFileName, nullptr, nullptr, nullptr,
                            bFailIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

BOOL CopyFileExW(const wchar_t* lpExistingFileName, const wchar_t* lpNewFileName, LPPROGRESS_ROUTINE lpProgressRoutine,
                 void* lpData, BOOL* pbCancel, DWORD dwCopyFlags) {
    return CopyWithProgress(lpExistingFileName, lpNewFileName, lpProgressRoutine, lpData, pbCancel, dwCopyFlags);
}

BOOL MoveFileExW(const wchar_t* lpExistingFileName, const wchar_t* lpNewFileName, DWORD dwFlags) {
    if (lpExistingFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    const bool hasTarget = lpNewFileName != nullptr && *lpNewFileName != L'\0';

    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (dwFlags & MOVEFILE_COPY_ALLOWED) return Fail(ERROR_INVALID_PARAMETER);
        FullPath source;
        if (DWORD error = ParseFullPath(lpExistingFileName, source)) return Fail(error);
        PendingFileRename operation{source.Text(), {}, replace};
        if (hasTarget) {
            FullPath target;
            if (DWORD error = ParseFullPath(lpNewFileName, target)) return Fail(error);
            operation.target = target.Text();
        }
        if (DWORD error = AddPendingFileRename(operation)) return Fail(error);
        return 1;
    }
    if (!hasTarget) return Fail(ERROR_INVALID_PARAMETER);

    ResolvedPath source;
    if (DWORD error = ResolvePath(lpExistingFileName, source)) return Fail(error);
    if (!source.exists) return Fail(MissingError(source));
    if (source.full.IsRoot()) return Fail(ERROR_ACCESS_DENIED);
    ResolvedPath target;
    if (DWORD error = ResolvePath(lpNewFileName, target)) return Fail(error);
    if (target.full.IsRoot()) return Fail(target.exists ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
    if (!target.exists && !target.parentExists) return Fail(ERROR_PATH_NOT_FOUND);

    const bool sameEntry = target.exists && SameFile(target.info, source.info);
    if (target.exists && !sameEntry) {
        if (!replace) return Fail(ERROR_ALREADY_EXISTS);
        if (target.info.isDirectory || source.info.isDirectory || target.info.ReadOnly()) return Fail(ERROR_ACCESS_DENIED);
    }
    // The new name is spelled as given; only the folders above it are found ignoring case.
    std::filesystem::path destination = target.host.parent_path() / ToUtf8(target.full.parts.back());
    if (sameEntry && destination == source.host) return 1;

    if (source.full.VolumeKey() != target.full.VolumeKey()) {
        if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || source.info.isDirectory) return Fail(ERROR_NOT_SAME_DEVICE);
        if (!CopyWithProgress(lpExistingFileName, lpNewFileName, nullptr, nullptr, nullptr,
                              replace ? 0 : COPY_FILE_FAIL_IF_EXISTS))
            return 0;
        // Windows leaves the source in place when it cannot delete it after the copy.
        DeleteFileW(lpExistingFileName);
        return 1;
    }
    if (source.info.isDirectory && IsBelow(destination, source.host)) return Fail(ERROR_SHARING_VIOLATION);

    {
        SharingGate gate;
        if (!source.info.isDirectory) {
            Probe probe(source.host);
            if (probe.fd() >= 0 && HeldByOthers(probe.fd(), kDeniesDelete)) return Fail(ERROR_SHARING_VIOLATION);
        }
        if (target.exists && !sameEntry) {
            Probe probe(target.host);
            // A file that is open anywhere cannot be replaced.
            if (probe.fd() >= 0 && InUseByOthers(probe.fd())) return Fail(ERROR_ACCESS_DENIED);
            if (target.host != destination && ::unlink(target.host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
        }
        DWORD error = RenameEntry(source.host, destination, replace || sameEntry);
        if (error == ERROR_NOT_SAME_DEVICE && (dwFlags & MOVEFILE_COPY_ALLOWED) && !source.info.isDirectory) {
            // Another file system below one volume: copy, as across volumes.
        } else if (error != 0) {
            return Fail(error);
        } else {
            if (dwFlags & MOVEFILE_WRITE_THROUGH) SyncFolder(destination.parent_path());
            return 1;
        }
    }
    if (!CopyWithProgress(lpExistingFileName, lpNewFileName, nullptr, nullptr, nullptr,
                          replace ? 0 : COPY_FILE_FAIL_IF_EXISTS))
        return 0;
    DeleteFileW(lpExistingFileName);
    return 1;
}

DWORD GetFileAttributesW(const wchar_t* lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    ResolvedPath target;
    DWORD error = ResolvePath(lpFileName, target);
    if (error == 0 && !target.exists) error = MissingError(target);
    if (error != 0) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    return target.info.Attributes();
}

BOOL GetFileAttributesExW(const wchar_t* lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, void* lpFileInformation) {
    if (lpFileName == nullptr || lpFileInformation == nullptr || fInfoLevelId != GetFileExInfoStandard)
        return Fail(ERROR_INVALID_PARAMETER);
    ResolvedPath target;
    if (DWORD error = ResolvePath(lpFileName, target)) return Fail(error);
    if (!target.exists) return Fail(MissingError(target));
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    data->dwFileAttributes = target.info.Attributes();
    data->ftCreationTime = target.info.creationTime;
    data->ftLastAccessTime = target.info.lastAccessTime;
    data->ftLastWriteTime = target.info.lastWriteTime;
    data->nFileSizeHigh = static_cast<DWORD>(target.info.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(target.info.size & 0xFFFFFFFFu);
    return 1;
}

BOOL SetFileAttributesW(const wchar_t* lpFileName, DWORD dwFileAttributes) {
    if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ResolvedPath target;
    if (DWORD error = ResolvePath(lpFileName, target)) return Fail(error);
    if (!target.exists) return Fail(MissingError(target));
    // A folder's read-only attribute means nothing to Windows either; it is not kept.
    if (target.info.isDirectory) return 1;
    mode_t mode = target.info.mode & 07777;
    mode = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | 0200);
    if (::chmod(target.host.c_str(), mode) != 0) return Fail(ErrorFromErrno(errno));
    return 1;
}

BOOL CreateDirectoryW(const wchar_t* lpPathName, SECURITY_ATTRIBUTES* lpSecurityAttributes) {
    if (lpPathName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ResolvedPath target;
    if (DWORD error = ResolvePath(lpPathName, target)) return Fail(error);
    if (target.exists) return Fail(ERROR_ALREADY_EXISTS);
    if (!target.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    const mode_t mode = FolderModeFor(lpSecurityAttributes);
    if (::mkdir(target.host.c_str(), mode) != 0) return Fail(ErrorFromErrno(errno));
    return 1;
}

BOOL RemoveDirectoryW(const wchar_t* lpPathName) {
    if (lpPathName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ResolvedPath target;
    if (DWORD error = ResolvePath(lpPathName, target)) return Fail(error);
    if (!target.exists) return Fail(MissingError(target));
    if (target.full.IsRoot()) return Fail(ERROR_ACCESS_DENIED);
    if (!target.info.isDirectory) return Fail(ERROR_DIRECTORY);
    // The process holds its current directory open on Windows, so that one cannot go.
    ResolvedPath current;
    if (ResolveFullPath(CurrentDirectory(), current) == 0 && current.exists && SameFile(current.info, target.info))
        return Fail(ERROR_SHARING_VIOLATION);
    if (::rmdir(target.host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    return 1;
}

DWORD GetFullPathNameW(const wchar_t* lpFileName, DWORD nBufferLength, wchar_t* lpBuffer, wchar_t** lpFilePart) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    FullPath full;
    if (DWORD error = ParseFullPath(lpFileName, full)) {
        SetLastError(error);
        return 0;
    }
    std::wstring text = full.Text(true);
    DWORD result = ReturnText(text, nBufferLength, lpBuffer);
    if (lpFilePart != nullptr && result == text.size()) {
        *lpFilePart = nullptr;
        size_t last = text.find_last_of(L"\\/");
        if (!full.IsRoot() && last != std::wstring::npos && last + 1 < text.size()) *lpFilePart = lpBuffer + last + 1;
    }
    return result;
}

DWORD GetLongPathNameW(const wchar_t* lpszShortPath, wchar_t* lpszLongPath, DWORD cchBuffer) {
    if (lpszShortPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ResolvedPath target;
    DWORD error = ResolvePath(lpszShortPath, target);
    if (error == 0 && !target.exists) error = MissingError(target);
    if (error != 0) {
        SetLastError(error);
        return 0;
    }
    return ReturnText(lpszShortPath, cchBuffer, lpszLongPath);
}

DWORD GetTempPathW(DWORD nBufferLength, wchar_t* lpBuffer) {
    static const std::wstring kTempPath = L"C:\\Windows\\Temp\\";
    ResolvedPath target;
    if (ResolvePath(kTempPath, target) == 0 && !target.exists) {
        std::error_code ec;
        std::filesystem::create_directories(target.host, ec);
    }
    return ReturnText(kTempPath, nBufferLength, lpBuffer);
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, wchar_t* lpBuffer) {
    return ReturnText(CurrentDirectory().Text(), nBufferLength, lpBuffer);
}

BOOL SetCurrentDirectoryW(const wchar_t* lpPathName) {
    if (lpPathName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    FullPath full;
    if (DWORD error = ParseFullPath(lpPathName, full)) return Fail(error);
    if (DWORD error = SetCurrentDirectory(full)) return Fail(error);
    return 1;
}

DWORD GetModuleFileNameW(void* hModule, wchar_t* lpFilename, DWORD nSize) {
    std::filesystem::path path;
    if (hModule == nullptr) {
        std::error_code ec;
        path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            SetLastError(ErrorFromErrno(ec.value()));
            return 0;
        }
    } else if (path = ModuleFileNames::Instance().Find(hModule); path.empty()) {
        // A module handle is the handle dlopen gave for the library.
        link_map* map = nullptr;
        if (::dlinfo(hModule, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
            *map->l_name == '\0') {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = map->l_name;
    }
    std::wstring text = UnmapPath(path);
    if (nSize == 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() >= nSize) {
        std::copy(text.begin(), text.begin() + (nSize - 1), lpFilename);
        lpFilename[nSize - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(text.begin(), text.end(), lpFilename);
    lpFilename[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

HeldImage DuplicateExecutionImage(const std::filesystem::path& host, bool withNeighbours) {
    return ExecutionHandles::Instance().Duplicate(host, withNeighbours);
}

void RecordModuleFileName(void* module, const std::filesystem::path& host) {
    ModuleFileNames::Instance().Record(module, host);
}

void ForgetModuleFileName(void* module) { ModuleFileNames::Instance().Forget(module); }

std::filesystem::path RecordedModuleFileName(void* module) { return ModuleFileNames::Instance().Find(module); }

void* FindRecordedModule(const std::wstring& fileName) { return ModuleFileNames::Instance().FindByFileName(fileName); }

void SetDriveReady(wchar_t letter, bool ready) {
    std::filesystem::path marker = DriveNotReadyMarker(letter);
    std::error_code ec;
    if (ready) {
        std::filesystem::remove(marker, ec);
    } else {
        std::filesystem::create_directories(Root(), ec);
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace Platform
