/*
 * Creates files and folders with owner-only modes and removes group and other access from existing
 * ones. OwnerOnlyDatabase builds on the folder and file operations, which share Tighten for the
 * ownership check and the mode change.
 */
#include "Platform/Windows/System/OwnerOnly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace Platform {
namespace {

constexpr mode_t kOwnerOnlyFile = 0600;
constexpr mode_t kOwnerOnlyFolder = 0700;
constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// Tightens what `fd` names when this account owns it and others may reach it.
bool Tighten(int fd, mode_t mode) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    // Another account's object counts as success and stays untouched, as does one that is already
    // closed to others.
    if (info.st_uid != ::geteuid() || (info.st_mode & kOthers) == 0) return true;
    return ::fchmod(fd, mode) == 0;
}

}  // namespace

bool OwnerOnlyFolder(const std::filesystem::path& folder, bool tighten) {
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
        // EEXIST is accepted because another process may have made the folder since the check
        // above.
        if (::mkdir(folder.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) return false;
    }
    if (!tighten) return std::filesystem::is_directory(folder, error);
    // Checking and changing through one descriptor keeps both on the same folder, even if the name
    // is replaced meanwhile.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool result = Tighten(fd, kOwnerOnlyFolder);
    ::close(fd);
    return result;
}

bool OwnerOnlyFile(const std::filesystem::path& file, bool create) {
    // Non-blocking: opening a FIFO someone put here must not hang the caller.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(file.c_str(), flags, kOwnerOnlyFile);
    // Without create, a missing file is the one open failure that counts as success.
    if (fd < 0) return !create && errno == ENOENT;
    struct stat info {};
    const bool result = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && Tighten(fd, kOwnerOnlyFile);
    ::close(fd);
    return result;
}

bool OwnerOnlyDatabase(const std::filesystem::path& file) {
    const std::string name = file.string();
    if (name.empty() || name == ":memory:" || name.starts_with("file:")) return true;
    if (file.has_parent_path() && !OwnerOnlyFolder(file.parent_path(), false)) return false;
    bool result = OwnerOnlyFile(file, true);
    // The call stands before && result so that a failed companion does not stop the remaining ones
    // from being tightened.
    for (const char* companion : {"-wal", "-shm", "-journal"}) result = OwnerOnlyFile(name + companion, false) && result;
    return result;
}

}  // namespace Platform
