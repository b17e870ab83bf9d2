/*
 * Keeps moves and deletions in a log under the platform root until a boot pass carries them out.
 * Access goes through Store, which opens the log and holds a flock on it for the object's life:
 * shared for listing, exclusive for appending and for the boot pass. AddPendingFileRename writes
 * two null-ended texts per operation, Store::Read pairs them up again, and CarryOut applies one
 * pair to the host files. The boot pass keeps one lock from reading to truncating, so an operation
 * appended by another process cannot fall in between and be lost.
 */
#include "Platform/Windows/Files/PendingFileRenames.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

std::filesystem::path StorePath() { return Root() / "boot" / "PendingFileRenameOperations"; }

// An open, locked store file; closed (and so unlocked) with the object.
class Store {
public:
    // Only O_CREAT makes the folder, so listing or booting with no log creates nothing and leaves
    // fd() at -1, which callers test before use. The wait for the lock starts again when a signal
    // interrupts it.
    Store(int flags, int lockMode) {
        std::error_code ec;
        if (flags & O_CREAT) std::filesystem::create_directories(StorePath().parent_path(), ec);
        _fd = ::open(StorePath().c_str(), flags | O_CLOEXEC, 0600);
        if (_fd >= 0) {
            while (::flock(_fd, lockMode) != 0 && errno == EINTR) {
            }
        }
    }
    ~Store() {
        if (_fd >= 0) ::close(_fd);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    int fd() const { return _fd; }

    // Texts pair up by position: "a", "!b" is a move of a to b that may replace, and "a", ""
    // deletes a. A last text without its null, or a last source without a target, yields no
    // operation.
    std::vector<PendingFileRename> Read() const {
        std::string content;
        char buffer[4096];
        ssize_t n;
        off_t offset = 0;
        while ((n = ::pread(_fd, buffer, sizeof buffer, offset)) > 0) {
            content.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        std::vector<std::string> texts;
        size_t start = 0;
        for (size_t end; (end = content.find('\0', start)) != std::string::npos; start = end + 1) {
            texts.push_back(content.substr(start, end - start));
        }
        std::vector<PendingFileRename> operations;
        for (size_t i = 0; i + 1 < texts.size(); i += 2) {
            PendingFileRename operation;
            operation.source = FromUtf8(texts[i]);
            std::string target = texts[i + 1];
            if (!target.empty() && target[0] == '!') {
                operation.replaceExisting = true;
                target.erase(0, 1);
            }
            operation.target = FromUtf8(target);
            operations.push_back(std::move(operation));
        }
        return operations;
    }

private:
    int _fd = -1;
};

DWORD MissingError(const ResolvedPath& path) {
    return path.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Paths are resolved here, not when queued, so each operation sees what the earlier ones did:
// after a move of a to b, a queued deletion of b finds the moved file.
DWORD CarryOut(const PendingFileRename& operation) {
    ResolvedPath source;
    if (DWORD error = ResolvePath(operation.source, source)) return error;
    if (!source.exists) return MissingError(source);
    if (source.full.IsRoot()) return ERROR_ACCESS_DENIED;
    // rmdir refuses a folder that still has entries, so deletions of its contents must come
    // earlier in the log.
    if (operation.target.empty()) {
        // Nothing is open at boot; a read-only file goes too.
        int result = source.info.isDirectory ? ::rmdir(source.host.c_str()) : ::unlink(source.host.c_str());
        return result == 0 ? 0 : ErrorFromErrno(errno);
    }
    ResolvedPath target;
    if (DWORD error = ResolvePath(operation.target, target)) return error;
    if (target.full.IsRoot()) return ERROR_ACCESS_DENIED;
    if (!target.exists && !target.parentExists) return ERROR_PATH_NOT_FOUND;
    // Tested before the unlink below, so a move refused for crossing volumes leaves the existing
    // target in place.
    if (source.full.VolumeKey() != target.full.VolumeKey()) return ERROR_NOT_SAME_DEVICE;
    std::filesystem::path destination = target.host.parent_path() / ToUtf8(target.full.parts.back());
    // Source and target can be one file, as when only the case of its name changes; unlinking the
    // target would then destroy the source. Inode numbers repeat across file systems, hence the
    // device too.
    const bool same = target.exists && target.info.inode == source.info.inode && target.info.device == source.info.device;
    if (target.exists && !same) {
        if (!operation.replaceExisting) return ERROR_ALREADY_EXISTS;
        if (target.info.isDirectory || source.info.isDirectory) return ERROR_ACCESS_DENIED;
        if (::unlink(target.host.c_str()) != 0) return ErrorFromErrno(errno);
    }
    if (::rename(source.host.c_str(), destination.c_str()) != 0) return ErrorFromErrno(errno);
    return 0;
}

}  // namespace

DWORD AddPendingFileRename(const PendingFileRename& operation) {
    Store store(O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
    if (store.fd() < 0) return ErrorFromErrno(errno);
    std::string record = ToUtf8(operation.source);
    record += '\0';
    if (!operation.target.empty() && operation.replaceExisting) record += '!';
    record += ToUtf8(operation.target);
    record += '\0';
    // A write may take only part of the record; the exclusive lock keeps other writers from
    // appending between the parts.
    for (size_t written = 0; written < record.size();) {
        ssize_t n = ::write(store.fd(), record.data() + written, record.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrorFromErrno(errno);
        written += static_cast<size_t>(n);
    }
    return 0;
}

std::vector<PendingFileRename> GetPendingFileRenameOperations() {
    Store store(O_RDONLY, LOCK_SH);
    if (store.fd() < 0) return {};
    return store.Read();
}

std::vector<PendingFileRenameResult> ProcessPendingFileRenameOperations() {
    Store store(O_RDWR, LOCK_EX);
    if (store.fd() < 0) return {};
    std::vector<PendingFileRenameResult> results;
    for (auto& operation : store.Read()) {
        DWORD error = CarryOut(operation);
        results.push_back(PendingFileRenameResult{std::move(operation), error});
    }
    // Emptied rather than removed: a process waiting for the lock then appends to the live file.
    if (::ftruncate(store.fd(), 0) != 0) {
        // Left as it is; the next boot tries the same operations again.
    }
    return results;
}

}  // namespace Platform
