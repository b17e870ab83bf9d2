/*
 * Deletes files, either by age from one folder or singly by name. Both routes look at the
 * directory entry itself and not at what a link leads to, so a link is judged and removed as a
 * link. No state is kept between calls. File system errors come back through error codes and end
 * as a log line, a skipped entry or a false result.
 */
#include "Platform/AgentCommon/RemoveFilesManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::Common {
namespace {

// Both slash forms count as separators. An embedded NUL is refused because the system call would
// stop reading the path there and act on a shorter name.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Folds ASCII letters only: 'Z' (90) becomes 'z' (122), while bytes above 127 must match exactly.
bool SameNameIgnoringCase(const std::string& left, const std::string& right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto a = static_cast<unsigned char>(left[i]);
        const auto b = static_cast<unsigned char>(right[i]);
        if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b)) return false;
    }
    return true;
}

// The entry's own modification time: a link's, never its target's.
bool OwnModificationTime(const std::filesystem::path& path, std::chrono::system_clock::time_point& time) {
    struct stat information {};
    if (::lstat(path.c_str(), &information) != 0) return false;
    time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(information.st_mtim.tv_sec) + std::chrono::nanoseconds(information.st_mtim.tv_nsec)));
    return true;
}

}  // namespace

std::size_t RemoveFilesManager::RemoveFilesFromDirectory(const std::string& folder, std::int32_t maxAgeMinutes) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path directory(folder);
    // The folder's own status is used, so a symbolic link to a directory is not cleaned.
    if (folder.empty() || !fs::is_directory(fs::symlink_status(directory, error))) {
        LOG_DBG(boost::format("Nothing to clean in %1%: no such folder") % folder);
        return 0;
    }
    // With a clock at 12:00 and an age of 30 the cutoff is 11:30: a file from 11:29 goes, one from
    // exactly 11:30 stays.
    const auto cutoff = Platform::GetClock().Now() - std::chrono::minutes(maxAgeMinutes);
    std::size_t removed = 0;
    fs::directory_iterator entries(directory, error);
    if (error) {
        LOG_ERR(boost::format("Unable to list %1%: %2%") % folder % error.message());
        return 0;
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path path = entries->path();
        const auto type = fs::symlink_status(path, error).type();
        // Sub-folders, sockets and devices are passed over, as is an entry that vanished since it
        // was listed.
        if (error || (type != fs::file_type::regular && type != fs::file_type::symlink)) continue;
        std::chrono::system_clock::time_point modified;
        if (!OwnModificationTime(path, modified)) {
            LOG_WRN(boost::format("Unable to read the time of %1%: %2%") % path.string() % std::strerror(errno));
            continue;
        }
        if (modified >= cutoff) continue;
        // remove() deletes a link itself, not what it points to.
        if (fs::remove(path, error) && !error) {
            ++removed;
            LOG_DBG(boost::format("Old file removed: %1%") % path.string());
        } else {
            LOG_ERR(boost::format("Unable to remove the old file %1%: %2%") % path.string() % error.message());
        }
        error.clear();
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops with the
    // error still set. Files removed before that stay counted.
    if (error) LOG_ERR(boost::format("Listing %1% stopped early: %2%") % folder % error.message());
    return removed;
}

bool RemoveFilesManager::RemoveFile(const std::string& folder, const std::string& fileName) {
    if (!IsPlainName(fileName) || folder.empty()) return false;
    std::error_code error;
    std::filesystem::path target = std::filesystem::path(folder) / fileName;
    // Callers that hold the file's full path pass it in place of the folder.
    const std::filesystem::path given(folder);
    // For the folder "/data/Log.txt" and the name "log.txt" the folder is itself the file, so it
    // becomes the target. An existing directory of that name is still treated as the folder.
    if (!std::filesystem::is_directory(given, error) && SameNameIgnoringCase(given.filename().string(), fileName))
        target = given;
    // The lookup ignoring case comes before the status check, so the check and the removal act on
    // the same path.
    target = Platform::FindCaseInsensitive(target);
    const auto status = std::filesystem::symlink_status(target, error);
    // Directories are refused here because remove() would delete an empty one.
    if (error || status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::directory)
        return false;
    return std::filesystem::remove(target, error) && !error;
}

}  // namespace Orvena::Common
