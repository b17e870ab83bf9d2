/*
 * Gives the crypto code a folder under the platform root, turns Windows names into file names and
 * writes files that only their owner can access. A write first creates missing folders, then fills
 * a temporary file beside the target and renames it into place, so readers see either the old
 * content or the complete new one.
 */
#include "Platform/Windows/Crypto/CryptoFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform::Crypto {

std::filesystem::path CryptoRoot() { return Root() / "crypto"; }

// Lower-case ASCII letters, digits and "_-." stay, and other UTF-8 bytes become %XX: "My Key"
// gives "my%20key". The percent sign is itself escaped, as %25.
std::string EncodeName(std::wstring_view name) {
    std::wstring lowered;
    lowered.reserve(name.size());
    for (wchar_t c : name) {
        // Windows folds names with upper-case; folding to one case either way keeps names that
        // differ only in case together.
        const wchar_t upper = UpcaseChar(c);
        lowered.push_back(upper >= L'A' && upper <= L'Z' ? static_cast<wchar_t>(upper - L'A' + L'a') : upper);
    }
    const std::string utf8 = ToUtf8(lowered);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    // "." and ".." would name the folder itself or its parent.
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    if (out.empty()) return "%00";
    return out;
}

bool MakePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    // Parents are made first; the comparison with the parent path ends the recursion at the root.
    if (folder.has_parent_path() && folder.parent_path() != folder && !MakePrivateFolder(folder.parent_path())) {
        return false;
    }
    // EEXIST covers another process creating the folder after the check above.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

bool WritePrivateFile(const std::filesystem::path& path, std::string_view content) {
    if (!MakePrivateFolder(path.parent_path())) return false;
    std::random_device random;
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    name += std::to_string(random());
    name += ".tmp";
    const std::filesystem::path temporary = path.parent_path() / name;
    // O_EXCL refuses an existing name, so no other file is overwritten.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // A write may be partial: after 4 of 10 bytes, the next starts at offset 4.
        done += static_cast<std::size_t>(n);
    }
    // Syncing before the rename keeps the final name from pointing at data not yet on disk.
    ok = ok && fsync(fd) == 0;
    // Saved because close and unlink can change errno.
    const int savedErrno = errno;
    close(fd);
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    errno = ok ? errno : savedErrno;
    return false;
}

}  // namespace Platform::Crypto
