#pragma once
// Lists the files of one folder (not its sub-folders) ordered by modification time.
#include <filesystem>
#include <functional>
#include <vector>

namespace Orvena::Common {

class FileLister {
public:
    using Filter = std::function<bool(const std::filesystem::path&)>;

    // The entries of `folder` that `filter` accepts, oldest modification first with `ascending`
    // (newest first otherwise); entries of the same time by name. A folder that is missing or
    // cannot be read gives an empty list; an entry that vanishes while listed is left out.
    static std::vector<std::filesystem::path> ListFilesSortedByDateIf(const std::filesystem::path& folder, bool ascending,
                                                                      const Filter& filter);
};

}  // namespace Orvena::Common
