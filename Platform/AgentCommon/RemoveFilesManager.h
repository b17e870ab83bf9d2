#pragma once
// Removal of the agent's own files.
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
};

}  // namespace Orvena::Common
