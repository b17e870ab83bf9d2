/*
 * Builds a ZIP archive in two steps: ListFiles records the regular files with their names and
 * lengths, then CompressFolder registers each one with libzip. The contents are read only in
 * zip_close, so a read error can surface there, after every file was added. The Archive guard
 * discards an unfinished archive on an early return and must give up the handle once zip_close has
 * succeeded.
 */
#include "Platform/AgentCommon/FolderCompressor.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"

namespace Orvena::Common {
namespace {

namespace fs = std::filesystem;

// Frees the handle without writing, so an early return does not leave a partly filled archive
// behind.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct Entry {
    fs::path path;
    std::string name;
    zip_int64_t length;
};

// libzip removes an archive without entries instead of writing it; an empty folder still gives
// a valid archive: its end-of-central-directory record alone.
bool WriteEmptyArchive(const fs::path& zipPath) {
    // The four bytes given are the record's signature. The other 18 are zero: no entries, a
    // directory of no size, no comment.
    static constexpr char kEndRecord[22] = {'P', 'K', 5, 6};
    std::ofstream file(zipPath, std::ios::binary | std::ios::trunc);
    file.write(kEndRecord, sizeof(kEndRecord));
    return static_cast<bool>(file.flush());
}

bool ListFiles(const fs::path& folder, const fs::path& zipPath, std::vector<Entry>& entries) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The link itself is examined, not its target, so a link to a regular file fails the next
        // check.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(status)) continue;
        // The target may lie inside the folder, left from an earlier run, and must not be packed
        // into itself.
        if (fs::equivalent(it->path(), zipPath, ec)) continue;
        // The comparison can report an error when the target does not exist yet, which is no
        // reason to end the listing.
        ec.clear();
        const auto length = it->file_size(ec);
        if (ec) break;
        // For the folder "/data/logs", the file "/data/logs/a/b.txt" is stored as "a/b.txt".
        entries.push_back({it->path(), it->path().lexically_relative(folder).generic_string(),
                           static_cast<zip_int64_t>(length)});
    }
    if (ec) {
        LOG_ERR(boost::format("Unable to list folder %1%: %2%") % folder.string() % ec.message());
        return false;
    }
    return true;
}

}  // namespace

bool FolderCompressor::CompressFolder(const std::string& folder, const std::string& zipPath) {
    std::error_code ec;
    // The folder itself may not be a symbolic link either, as the link is not followed here.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        LOG_ERR(boost::format("Unable to compress %1%: not a folder") % folder);
        return false;
    }
    std::vector<Entry> entries;
    if (!ListFiles(folder, zipPath, entries)) return false;
    fs::remove(zipPath, ec);
    if (entries.empty()) return WriteEmptyArchive(zipPath);

    int error = 0;
    Archive archive(zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        LOG_ERR(boost::format("Unable to create %1%: %2%") % zipPath % zip_error_strerror(&details));
        zip_error_fini(&details);
        return false;
    }
    for (const Entry& entry : entries) {
        // The file is read when the archive is written (zip_close), a buffer at a time.
        zip_source_t* source = zip_source_file_create(entry.path.c_str(), 0, entry.length, zip_get_error(archive.get()));
        if (source == nullptr) {
            LOG_ERR(boost::format("Unable to add %1%: %2%") % entry.path.string() % zip_strerror(archive.get()));
            return false;
        }
        const zip_int64_t index = zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // libzip takes over the source only when the add succeeds; after a failure it is still
            // ours to free.
            zip_source_free(source);
            LOG_ERR(boost::format("Unable to add %1%: %2%") % entry.path.string() % zip_strerror(archive.get()));
            return false;
        }
        // The last argument, 0, asks for the default compression level, not for none.
        zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    // A failed close leaves the handle open, so its error text can still be read and the guard
    // frees it.
    if (zip_close(archive.get()) != 0) {
        LOG_ERR(boost::format("Unable to write %1%: %2%") % zipPath % zip_strerror(archive.get()));
        fs::remove(zipPath, ec);
        return false;
    }
    // The successful close has already freed the handle; the guard would free it a second time.
    archive.release();
    return true;
}

}  // namespace Orvena::Common
