#pragma once
// Packs a folder into a ZIP archive for upload to the server.
#include <string>

namespace Orvena::Common {

class FolderCompressor {
public:
    // Writes `zipPath` (replacing it) with every regular file below `folder`, deflated, named by
    // its path relative to `folder` with "/" separators. Symbolic links are neither stored nor
    // followed, so nothing outside the folder gets in; other special files are skipped. A file
    // is taken with the length it has when the folder is listed, so a log written meanwhile
    // does not fail the archive. An empty folder gives an empty archive. False (and no archive)
    // when the folder is missing or a file cannot be read or written; the reason is logged.
    static bool CompressFolder(const std::string& folder, const std::string& zipPath);
};

}  // namespace Orvena::Common
