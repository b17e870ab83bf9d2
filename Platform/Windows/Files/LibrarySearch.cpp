#include "Platform/Windows/Files/LibrarySearch.h"

#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <map>
#include <mutex>

namespace Platform {
namespace {

// The starting environment's size is the kernel's to bound (a fraction of the stack limit);
// this reads no more than a generous share of it.
constexpr std::size_t kLargestEnvironment = 4 << 20;

std::string StartingEnvironment() {
    std::string text;
    const int fd = ::open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kLargestEnvironment) break;
    }
    ::close(fd);
    return text;
}

// The value of the variable `name` in the starting environment, the last of several as the
// loader takes it; nothing in a secure start (set-user-ID), where the loader ignores it.
std::optional<std::string> VariableAtStart(std::string_view name) {
    if (::getauxval(AT_SECURE) != 0) return std::nullopt;
    const std::string environment = StartingEnvironment();
    const std::string prefix = std::string(name) + "=";
    std::optional<std::string> value;
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = std::min(environment.find('\0', at), environment.size());
        const std::string_view entry(environment.data() + at, end - at);
        if (entry.starts_with(prefix)) value = std::string(entry.substr(prefix.size()));
        at = end + 1;
    }
    return value;
}

std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The paths the loader preloaded libraries by, as it was given them: a preloaded library is known
// to it by that path (and its DT_SONAME) only.
const std::vector<std::string>& PreloadedPaths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> list;
        const auto add = [&](const std::string& text, const char* separators) {
            for (auto& entry : Split(text, separators)) {
                if (entry.find('/') != std::string::npos) list.push_back(std::move(entry));
            }
        };
        if (const auto value = VariableAtStart("LD_PRELOAD")) add(*value, " :");
        const int fd = ::open("/etc/ld.so.preload", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            std::string text;
            char buffer[4096];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < kLargestEnvironment;) {
                text.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(fd);
            add(text, " \t\n:");
        }
        return list;
    }();
    return paths;
}

// The search path of the program's own dynamic segment as the loader reads it there: its RPATH
// unless it has a RUNPATH.
int VisitProgramRpath(dl_phdr_info* info, size_t, void* data) {
    auto* rpath = static_cast<std::optional<std::string>*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        ElfW(Addr) strings = 0;
        std::optional<ElfW(Xword)> offset;
        bool runpath = false;
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
            if (entry->d_tag == DT_RPATH) offset = entry->d_un.d_val;
            if (entry->d_tag == DT_RUNPATH) runpath = true;
        }
        if (offset && !runpath && strings != 0) {
            if (strings < info->dlpi_addr) strings += info->dlpi_addr;
            *rpath = std::string(reinterpret_cast<const char*>(strings) + *offset);
        }
    }
    return 1;  // the program is the first object visited
}

struct SonameSearch {
    const std::string* name;
    std::optional<std::filesystem::path> found;
};

// The DT_SONAME of a loaded object, read from its dynamic segment in memory.
const char* LoadedSoname(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        ElfW(Addr) strings = 0;
        std::optional<ElfW(Xword)> soname;
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
            if (entry->d_tag == DT_SONAME) soname = entry->d_un.d_val;
        }
        if (!soname || strings == 0) return nullptr;
        // The loader relocates the table's address in what it maps writable; a read-only
        // dynamic segment (the vDSO's) keeps the address as linked.
        if (strings < info->dlpi_addr) strings += info->dlpi_addr;
        return reinterpret_cast<const char*>(strings) + *soname;
    }
    return nullptr;
}

int VisitForSoname(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<SonameSearch*>(data);
    const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    const char* soname = LoadedSoname(info);
    const auto& preloaded = PreloadedPaths();
    const bool byFileName = *path != '\0' && std::filesystem::path(path).filename() == *search->name &&
                            std::find(preloaded.begin(), preloaded.end(), path) == preloaded.end();
    if ((soname != nullptr && *search->name == soname) || byFileName) {
        search->found = std::filesystem::path(path);
        return 1;
    }
    return 0;
}

// Whether nobody but root can change what `path` names: it and every folder above it belong to
// root and no other account may write them (a sticky folder may be, its entries being their
// owners').
bool OnlyRootChanges(const std::filesystem::path& path) {
    std::filesystem::path at = "/";
    struct stat info {};
    if (::lstat("/", &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0) return false;
    for (const auto& part : path.relative_path()) {
        at /= part;
        if (::lstat(at.c_str(), &info) != 0 || info.st_uid != 0) return false;
        if ((info.st_mode & 022) != 0 && !(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0)) return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string>& LibraryPathAtStart() {
    static const std::vector<std::string> entries = [] {
        std::vector<std::string> list;
        const auto value = VariableAtStart("LD_LIBRARY_PATH");
        if (!value || value->empty()) return list;
        return Split(*value, ":;");
    }();
    return entries;
}

const std::vector<std::string>& ProgramRpath() {
    static const std::vector<std::string> entries = [] {
        std::vector<std::string> list;
        std::optional<std::string> rpath;
        dl_iterate_phdr(VisitProgramRpath, &rpath);
        if (!rpath) return list;
        std::error_code ec;
        const std::string folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
        for (auto& entry : Split(*rpath, ":")) {
            const std::size_t slash = std::min(entry.find('/'), entry.size());
            const std::string first = entry.substr(0, slash);
            if (first == "$ORIGIN" || first == "${ORIGIN}") entry = folder + entry.substr(slash);
            list.push_back(std::move(entry));
        }
        return list;
    }();
    return entries;
}

const std::vector<std::string>& SubfoldersSearchedFirst() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list{"glibc-hwcaps", "tls"};
        // The platform string the kernel gives ("x86_64", "aarch64", "i686" ...).
        if (const auto* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM)); platform != nullptr) {
            list.emplace_back(platform);
        }
#if defined(__x86_64__) || defined(__i386__)
        // The processor features the loader has searched subfolders by, across its versions.
        for (const char* feature : {"x86_64", "haswell", "xeon_phi", "avx512_1", "i386", "i486", "i586", "i686"}) {
            list.emplace_back(feature);
        }
#endif
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        return list;
    }();
    return names;
}

std::optional<std::filesystem::path> LoadedLibraryNamed(const std::string& name) {
    SonameSearch search{&name, std::nullopt};
    dl_iterate_phdr(VisitForSoname, &search);
    return search.found;
}

std::optional<std::filesystem::path> LoadedLibraryMatching(const std::string& name) {
    struct Search {
        const std::string& name;
        std::optional<std::filesystem::path> found;
    } search{name, std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& search = *static_cast<Search*>(data);
            const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const char* soname = LoadedSoname(info);
            if (search.name == path || (soname != nullptr && search.name == soname)) {
                search.found = std::filesystem::path(path);
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

bool IsSystemLibrary(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, bool> known;
    {
        std::lock_guard lock(mutex);
        if (const auto it = known.find(path); it != known.end()) return it->second;
    }
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    bool system = false;
    if (!ec) {
        std::filesystem::path folder = real.parent_path();
        for (int level = 0; level < 2 && !system; ++level, folder = folder.parent_path()) {
            for (const char* searched : {"/lib", "/lib64", "/usr/lib", "/usr/lib64"}) {
                if (folder == searched) system = true;
            }
        }
        system = system && OnlyRootChanges(real);
    }
    std::lock_guard lock(mutex);
    if (known.size() < 1024) known.emplace(path, system);
    return system;
}

std::optional<std::filesystem::path> WithinRoot(const std::string& path) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part(path.data() + start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::filesystem::path result = "/";
    for (const auto part : parts) result /= part;
    return result;
}

}  // namespace Platform
