#pragma once
// Removal of the agent's own files.
#include <cstdint>
#include <string>

namespace Orvena::Common {

class RemoveFilesManager {
public:
    // Deletes the file `fileName` in `folder`, found as Windows finds it (letter case ignored),
    // and answers whether it did: false when there is no such file, when it is a folder or the
    // deletion fails. `folder` may also be the full path of the file itself, as long as it ends
    // in `fileName`. `fileName` is a plain name; one that names another folder ("..", a
    // separator) is refused.
    static bool RemoveFile(const std::string& folder, const std::string& fileName);

    // Deletes the files directly in `folder` last modified more than `maxAgeMinutes` ago on the
    // platform clock, and answers how many it deleted. Sub-folders and what they hold stay. A
    // symbolic link counts by its own time and goes as a link: what it points to is never
    // touched. A missing folder is no error; a file that cannot be deleted is logged and the
    // others are still examined.
    static std::size_t RemoveFilesFromDirectory(const std::string& folder, std::int32_t maxAgeMinutes);
};

}  // namespace Orvena::Common
