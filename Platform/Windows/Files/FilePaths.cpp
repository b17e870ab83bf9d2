/*
 * Turns Windows path text into a root kind plus components, maps those onto folders below a root
 * directory of this machine, and converts host paths back to Windows text. Parsing comes first and
 * settles "." and ".." without looking the components up on disk; resolving then walks them one by
 * one, matching names without regard to case. Relative text starts from a current directory kept
 * here behind a mutex, or taken from the process while none has been set. Parsing and resolving
 * report failure as Windows error codes, with 0 for success.
 */
#include "Platform/Windows/Files/FilePaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// ASCII cases lie 0x20 apart, so 'c' (0x63) becomes 'C' (0x43). Drives are stored in this form,
// which lets the "X:rel" test compare letters directly.
wchar_t UpperDrive(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c; }

// Runs of separators and those at either end yield no empty elements: "\a//b\" gives {a, b}. A
// caller that cares about a trailing separator has to record it before splitting.
std::vector<std::wstring> Split(std::wstring_view text) {
    std::vector<std::wstring> parts;
    std::wstring current;
    for (wchar_t c : text) {
        if (IsSeparator(c)) {
            if (!current.empty()) parts.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // element is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Adds `elements` below `path`, resolving "." and "..". Windows drops trailing dots and blanks
// of every component, so "file." and "file" name one file; this machine's own paths keep them.
void Append(FullPath& path, const std::vector<std::wstring>& elements) {
    // Taken by value because trimming below changes the element while the caller's list is const.
    for (auto element : elements) {
        if (element == L".") continue;
        if (element == L"..") {
            // At a root there is nothing to remove and ".." is simply dropped: "C:\..\x" becomes
            // "C:\x".
            if (!path.parts.empty()) path.parts.pop_back();
            continue;
        }
        // `kind` must be set before this function is called. The dot tests above see the untrimmed
        // element, so outside Local paths "..." does not climb: trimming leaves it empty and it is
        // skipped.
        if (path.kind != PathKind::Local) {
            while (!element.empty() && (element.back() == L'.' || element.back() == L' ')) element.pop_back();
            if (element.empty()) continue;
        }
        path.parts.push_back(std::move(element));
    }
}

// Gives the root in the same shape as the `parts` of a Local path, without the leading "/", so the
// two can be compared index by index.
std::vector<std::wstring> RootElements() {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(Root(), ec).lexically_normal();
    std::vector<std::wstring> elements;
    for (const auto& element : root.relative_path()) {
        // Iterating a path that ends in a slash yields an empty last element, which would upset
        // the element count that MapBackFromRoot relies on.
        if (!element.empty()) elements.push_back(FromUtf8(element.native()));
    }
    return elements;
}

// A Local path below the root's drive or share folders becomes that drive or share path.
void MapBackFromRoot(FullPath& path) {
    if (path.kind != PathKind::Local) return;
    std::vector<std::wstring> root = RootElements();
    // At least one component must follow the root, since `first` is read from that position. The
    // root folder itself therefore stays a Local path.
    if (path.parts.size() <= root.size()) return;
    // Root components must match exactly, while the drive and "unc" folder names below ignore
    // case. With root "/srv/w", "/srv/w/drive_c/a" passes with first = "drive_c" and rest = {a},
    // giving "C:\a".
    for (size_t i = 0; i < root.size(); ++i)
        if (path.parts[i] != root[i]) return;
    const std::wstring& first = path.parts[root.size()];
    std::vector<std::wstring> rest(path.parts.begin() + static_cast<std::ptrdiff_t>(root.size()) + 1, path.parts.end());
    // Seven characters are the six of "drive_" plus one letter, so a longer name such as
    // "drive_c.notready" remains Local.
    if (first.size() == 7 && FileNamesEqual(std::wstring_view(first).substr(0, 6), L"drive_") && IsDriveLetter(first[6])) {
        path.kind = PathKind::Drive;
        // `first` refers into `path.parts`, so the letter has to be read before the parts are
        // replaced.
        path.drive = UpperDrive(first[6]);
        path.parts = std::move(rest);
    } else if (FileNamesEqual(std::wstring_view(first), L"unc") && rest.size() >= 2) {
        // Both a host and a share are needed; "unc/h" alone stays Local.
        path.kind = PathKind::Unc;
        path.host = rest[0];
        path.share = rest[1];
        path.parts.assign(rest.begin() + 2, rest.end());
    }
}

// An empty `path` means that SetCurrentDirectory has not succeeded yet. The mutex guards reads and
// writes of `path`.
struct CurrentDirectoryState {
    std::mutex mutex;
    std::optional<FullPath> path;
};

CurrentDirectoryState& CurrentState() {
    // The object is deliberately not deleted, so code that runs during static destruction can
    // still ask for the current directory.
    static CurrentDirectoryState* state = new CurrentDirectoryState();
    return *state;
}

// Checks one component, from which Split has already removed the separators. A colon is refused
// here too, so "a.txt:s" fails although the colon of "C:" does not, as that one is kept out of
// `parts`.
bool ValidWindowsName(std::wstring_view name, bool allowWildcards) {
    for (wchar_t c : name) {
        if (c < 0x20) return false;
        switch (c) {
            case L'<': case L'>': case L':': case L'"': case L'|':
                return false;
            case L'*': case L'?':
                if (!allowWildcards) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

// Finds `name` in folder `parent`: the exact spelling first, else a name equal ignoring case.
bool FindEntry(const std::filesystem::path& parent, const std::wstring& name, std::filesystem::path& found) {
    std::string utf8 = ToUtf8(name);
    // One stat settles the common case and makes the exact spelling win when names on disk differ
    // only in case. A link to nothing fails this stat but can still be found by name in the
    // listing below.
    std::filesystem::path exact = parent / utf8;
    struct stat st;
    if (::stat(exact.c_str(), &st) == 0) {
        found = std::move(exact);
        return true;
    }
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return false;
    bool matched = false;
    // If several entries match ignoring case, the first in the file system's listing order is
    // taken, and that order is not specified.
    while (dirent* entry = ::readdir(dir)) {
        std::string_view entryName(entry->d_name);
        if (entryName == "." || entryName == "..") continue;
        if (FileNamesEqual(entryName, std::string_view(utf8))) {
            found = parent / std::string(entryName);
            matched = true;
            break;
        }
    }
    ::closedir(dir);
    return matched;
}

}  // namespace

// For drive C: this is "drive_c.notready", next to the folder "drive_c". ResolveFullPath looks for
// it with this exact lower-case spelling, while the drive folder is found ignoring case.
std::filesystem::path DriveNotReadyMarker(wchar_t letter) {
    std::string name = "drive_";
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    name += ".notready";
    return Root() / name;
}

// The prefix for a drive or Local path already ends in a separator; the one for a share does not,
// so it gets one only when parts follow. Drive C with {a, b} reads "C:\a\b", and share s on h
// without parts reads "\\h\s".
std::wstring FullPath::Text(bool asGiven) const {
    std::wstring text;
    wchar_t separator = L'\\';
    switch (kind) {
        case PathKind::Drive:
            if (asGiven && longPrefix) text = L"\\\\?\\";
            text += drive;
            text += L":\\";
            break;
        case PathKind::Unc:
            text = (asGiven && longPrefix) ? L"\\\\?\\UNC\\" : L"\\\\";
            text += host;
            if (!share.empty()) text += L"\\" + share;
            if (!parts.empty()) text += L'\\';
            break;
        case PathKind::Local:
            separator = L'/';
            text = L"/";
            break;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    // "C:\" and "/" end in a separator already, so a root gets another one only for UNC, where
    // "\\h\s\" would otherwise lose its last character.
    if (asGiven && trailingSeparator && !parts.empty()) text += separator;
    if (asGiven && trailingSeparator && parts.empty() && kind == PathKind::Unc) text += separator;
    return text;
}

// A root returns itself, so a loop that climbs with this must stop on IsRoot(). The long-path flag
// is kept.
FullPath FullPath::Parent() const {
    FullPath parent = *this;
    if (!parent.parts.empty()) parent.parts.pop_back();
    parent.trailingSeparator = false;
    return parent;
}

// Meant for comparison, hence the upper-casing: "\\Srv\Data" and "\\SRV\data" share one key. Drive
// letters are upper-case already, and Local paths all give "/", whatever file system they lie on.
std::wstring FullPath::VolumeKey() const {
    switch (kind) {
        case PathKind::Drive:
            return std::wstring(1, drive) + L":";
        case PathKind::Unc: {
            std::wstring key = L"\\\\" + host + L"\\" + share;
            for (auto& c : key) c = UpcaseChar(c);
            return key;
        }
        case PathKind::Local:
            break;
    }
    return L"/";
}

// The tests run from the most specific prefix to the least, since "\\?\C:\a" would also pass as a
// UNC path. On an error `out` may be partly filled, so its content counts only when 0 is returned.
DWORD ParseFullPath(std::wstring_view text, FullPath& out) {
    out = FullPath();
    if (text.empty()) return ERROR_PATH_NOT_FOUND;
    // Recorded now because Split discards it.
    out.trailingSeparator = IsSeparator(text.back());

    auto parseUnc = [&](std::wstring_view rest) -> DWORD {
        auto elements = Split(rest);
        if (elements.empty()) return ERROR_BAD_PATHNAME;
        // "\\.\" and "\\?\" name namespaces, never a server.
        if (elements[0] == L"." || elements[0] == L"?") return ERROR_INVALID_NAME;
        out.kind = PathKind::Unc;
        out.host = elements[0];
        // "\\host" parses with an empty share; it is ResolveFullPath that refuses it, with
        // ERROR_BAD_PATHNAME.
        if (elements.size() >= 2) out.share = elements[1];
        // Host and share stay out of `parts`, so ".." cannot remove them: "\\h\s\..\x" becomes
        // "\\h\s\x".
        if (elements.size() > 2) Append(out, std::vector<std::wstring>(elements.begin() + 2, elements.end()));
        return 0;
    };

    // The prefix counts only when written with backslashes. "//?/C:/a" falls through to the
    // namespace test below and is refused.
    if (text.size() >= 4 && text.substr(0, 4) == L"\\\\?\\") {
        out.longPrefix = true;
        std::wstring_view rest = text.substr(4);
        // For "\\?\UNC\h\s\a", `rest` is "UNC\h\s\a" and parseUnc receives "h\s\a".
        if (rest.size() >= 4 && FileNamesEqual(rest.substr(0, 3), L"UNC") && IsSeparator(rest[3])) {
            return parseUnc(rest.substr(4));
        }
        // After the long prefix a drive must be absolute, so "\\?\C:rel" ends in
        // ERROR_INVALID_NAME.
        if (rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == L':' && (rest.size() == 2 || IsSeparator(rest[2]))) {
            out.kind = PathKind::Drive;
            out.drive = UpperDrive(rest[0]);
            Append(out, Split(rest.substr(2)));
            return 0;
        }
        return ERROR_INVALID_NAME;
    }
    if (text.size() >= 4 && IsSeparator(text[0]) && IsSeparator(text[1]) && (text[2] == L'.' || text[2] == L'?') &&
        IsSeparator(text[3])) {
        // Device namespace ("\\.\PhysicalDrive0"): this machine has no Windows devices.
        return ERROR_INVALID_NAME;
    }
    if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) return parseUnc(text.substr(2));
    if (text.size() >= 2 && IsDriveLetter(text[0]) && text[1] == L':') {
        wchar_t letter = UpperDrive(text[0]);
        std::wstring_view rest = text.substr(2);
        if (!rest.empty() && IsSeparator(rest[0])) {
            out.kind = PathKind::Drive;
            out.drive = letter;
        } else {
            // "X:rel" continues the current directory when it is on drive X.
            FullPath current = CurrentDirectory();
            // With "C:\w" current, "C:a" gives "C:\w\a" while "D:a" gives "D:\a", because there is
            // one current directory, not one for each drive.
            if (current.kind == PathKind::Drive && current.drive == letter) {
                out = std::move(current);
            } else {
                out = FullPath();
                out.kind = PathKind::Drive;
                out.drive = letter;
            }
            // The assignments above replaced the whole structure, flags included, so both flags
            // are set again to describe this text.
            out.longPrefix = false;
            out.trailingSeparator = IsSeparator(text.back());
        }
        Append(out, Split(rest));
        return 0;
    }
    // A single forward slash starts a path of this machine, unlike a single backslash, which is
    // handled further down. "//h/s" has already been taken as UNC.
    if (text[0] == L'/') {
        out.kind = PathKind::Local;
        Append(out, Split(text));
        // Has to follow Append, so that the comparison with the root sees components with ".."
        // already resolved.
        MapBackFromRoot(out);
        return 0;
    }
    // Saved because `out` is about to be overwritten by the current directory.
    bool trailing = out.trailingSeparator;
    FullPath current = CurrentDirectory();
    if (text[0] == L'\\') {
        // Rooted on the current directory's drive, share or this machine's root.
        current.parts.clear();
    }
    out = std::move(current);
    out.longPrefix = false;
    out.trailingSeparator = trailing;
    Append(out, Split(text));
    // A Local current directory can lead into a drive: from root "/srv/w", "drive_c\x" becomes
    // "C:\x".
    if (out.kind == PathKind::Local) MapBackFromRoot(out);
    return 0;
}

// Yields one value, not a combination. A folder without the owner-write bit still reports 0x10,
// and a file of mode 0444 reports 0x1.
DWORD FileInfo::Attributes() const {
    if (isDirectory) return 0x10;  // FILE_ATTRIBUTE_DIRECTORY
    if (ReadOnly()) return 0x1;    // FILE_ATTRIBUTE_READONLY
    return 0x80;                   // FILE_ATTRIBUTE_NORMAL
}

// FILETIME counts 100 ns steps from 1601, which lies 11644473600 seconds before 1970. Time 0 with
// 250 ns gives 116444736000000002 ticks, the odd 50 ns being dropped; moments before 1601 become
// 0.
FILETIME ToFileTime(std::int64_t seconds, std::uint32_t nanoseconds) {
    std::int64_t ticks = (seconds + 11644473600LL) * 10000000LL + nanoseconds / 100;
    if (ticks < 0) ticks = 0;
    auto value = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

namespace {

// Shared by the path and the descriptor variant so that both report a file alike. The constant
// result lets them return this call directly.
bool FillInfo(const struct statx& sx, FileInfo& info) {
    info.isDirectory = S_ISDIR(sx.stx_mode);
    info.mode = sx.stx_mode;
    info.size = info.isDirectory ? 0 : sx.stx_size;
    // The birth time where the file system records one; the status change time otherwise.
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        info.creationTime = ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    } else {
        info.creationTime = ToFileTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    }
    info.lastAccessTime = ToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    info.lastWriteTime = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Device and inode together identify a file, whichever name it was reached by.
    info.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info.inode = sx.stx_ino;
    return true;
}

}  // namespace

// Leaves `info` untouched on failure. The birth time is asked for separately because
// STATX_BASIC_STATS does not include it.
bool StatPath(const std::filesystem::path& host, FileInfo& info) {
    struct statx sx {};
    if (::statx(AT_FDCWD, host.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    return FillInfo(sx, info);
}

bool StatDescriptor(int fd, FileInfo& info) {
    struct statx sx {};
    // AT_EMPTY_PATH makes statx report on the descriptor itself, so the answer still fits after
    // the file has been renamed.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    return FillInfo(sx, info);
}

// Picks a start folder by kind, checks the names, then walks the components. Once a folder is
// missing, the rest is appended as given: for "C:\Foo\new\x" with just "foo" on disk, `host` ends
// in "drive_c/foo/new/x" and both flags are false. Returning 0 therefore does not mean that the
// path exists.
DWORD ResolveFullPath(const FullPath& path, ResolvedPath& out, bool allowWildcards) {
    out = ResolvedPath();
    out.full = path;
    std::filesystem::path current;
    std::error_code ec;
    switch (path.kind) {
        case PathKind::Drive: {
            // Tested before the folder, so a marker makes the drive fail even when its folder is
            // there.
            if (std::filesystem::exists(DriveNotReadyMarker(path.drive), ec)) return ERROR_NOT_READY;
            std::string folder = "drive_";
            folder += static_cast<char>(std::tolower(static_cast<unsigned char>(path.drive)));
            std::filesystem::path root = Root();
            if (!FindEntry(root, FromUtf8(folder), current)) {
                // Drive C: is there on every Windows machine; other drives only where made.
                if (path.drive != L'C') return ERROR_PATH_NOT_FOUND;
                current = root / folder;
                // Even a plain lookup on C: can create the folder, along with a missing root above
                // it.
                std::filesystem::create_directories(current, ec);
                if (ec) return ErrorFromErrno(ec.value());
            }
            break;
        }
        case PathKind::Unc: {
            if (path.share.empty()) return ERROR_BAD_PATHNAME;
            std::filesystem::path unc;
            // A missing "unc" folder counts as an unknown host; only a failed lookup below the
            // host's folder reports a bad share name.
            if (!FindEntry(Root(), L"unc", unc) || !FindEntry(unc, path.host, current)) return ERROR_BAD_NETPATH;
            std::filesystem::path share;
            if (!FindEntry(current, path.share, share)) return ERROR_BAD_NET_NAME;
            current = std::move(share);
            break;
        }
        case PathKind::Local:
            current = "/";
            break;
    }
    if (path.kind != PathKind::Local) {
        // The check covers all components before the walk, so a bad name gives ERROR_INVALID_NAME
        // even below a missing folder. Local paths are exempt, as the host file system accepts
        // these characters.
        for (const auto& part : path.parts)
            if (!ValidWindowsName(part, allowWildcards)) return ERROR_INVALID_NAME;
    }

    size_t count = path.parts.size();
    bool missing = false;
    for (size_t i = 0; i < count; ++i) {
        std::filesystem::path next;
        if (!missing && FindEntry(current, path.parts[i], next)) {
            current = std::move(next);
            if (i + 1 < count) {
                FileInfo info;
                // A file in the middle of a path counts as a missing folder: if "a" is a file,
                // "a\b" reports `parentExists` as false.
                if (!StatPath(current, info) || !info.isDirectory) missing = true;
            }
            continue;
        }
        // Not set for the last component, so a path lacking just its final name still reports its
        // parent as existing.
        if (i + 1 < count) missing = true;
        current /= ToUtf8(path.parts[i]);
        if (i + 1 == count) {
            out.host = current;
            out.parentExists = !missing;
            out.exists = false;
            return 0;
        }
    }
    out.host = current;
    out.parentExists = !missing;
    // An entry found by name can still fail here, as a link to nothing does; then `exists` is
    // false although `host` has the spelling on disk.
    out.exists = !missing && StatPath(current, out.info);
    // A root has no component that could be missing, so it answers for its own parent.
    if (count == 0) out.parentExists = out.exists;
    return 0;
}

// When parsing fails, `out` is left as the caller passed it.
DWORD ResolvePath(std::wstring_view text, ResolvedPath& out, bool allowWildcards) {
    FullPath full;
    if (DWORD error = ParseFullPath(text, full)) return error;
    return ResolveFullPath(full, out, allowWildcards);
}

// Works on the text alone: ".." is removed without following links, and the path need not exist. A
// drive folder itself, with nothing after it, reads "C:\".
std::wstring UnmapPath(const std::filesystem::path& host) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(host, ec).lexically_normal();
    FullPath path;
    path.kind = PathKind::Local;
    for (const auto& element : absolute.relative_path()) {
        if (!element.empty()) path.parts.push_back(FromUtf8(element.native()));
    }
    MapBackFromRoot(path);
    return path.Text();
}

FullPath CurrentDirectory() {
    auto& state = CurrentState();
    {
        std::lock_guard lock(state.mutex);
        // Returns a copy made under the lock, so the caller can change it freely.
        if (state.path) return *state.path;
    }
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    FullPath path;
    path.kind = PathKind::Local;
    // If the process's directory cannot be read, the result is "/". Nothing is stored either way,
    // so a later change of the process's directory is still seen until SetCurrentDirectory
    // succeeds.
    if (!ec) {
        for (const auto& element : cwd.relative_path()) {
            if (!element.empty()) path.parts.push_back(FromUtf8(element.native()));
        }
    }
    MapBackFromRoot(path);
    return path;
}

DWORD SetCurrentDirectory(const FullPath& path) {
    ResolvedPath resolved;
    if (DWORD error = ResolveFullPath(path, resolved)) return error;
    // Only the last name missing gives ERROR_FILE_NOT_FOUND; a missing folder above it gives
    // ERROR_PATH_NOT_FOUND.
    if (!resolved.exists) return resolved.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (!resolved.info.isDirectory) return ERROR_DIRECTORY;
    // The process follows too, so that children start there and plain relative paths agree.
    if (::chdir(resolved.host.c_str()) != 0) return ErrorFromErrno(errno);
    auto& state = CurrentState();
    std::lock_guard lock(state.mutex);
    // Stored after chdir has succeeded, so a failed call keeps the old directory. The caller's
    // spelling is kept, not the one on disk, and the flags are cleared since they describe one
    // piece of text.
    FullPath stored = path;
    stored.trailingSeparator = false;
    stored.longPrefix = false;
    state.path = std::move(stored);
    return 0;
}

// ENOENT does not tell whether the file or a folder above it is missing, so callers that must
// distinguish use `parentExists`. Zero maps to success, so errno has to be passed on before
// another call changes it. Unlisted values become ERROR_GEN_FAILURE.
DWORD ErrorFromErrno(int error) {
    switch (error) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EBUSY: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EROFS: return ERROR_WRITE_PROTECT;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EAGAIN: return ERROR_LOCK_VIOLATION;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace Platform
