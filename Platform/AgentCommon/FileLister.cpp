/*
 * Gathers the accepted entries of a folder with their modification times, sorts them and returns
 * the paths alone. Each time is read once, before the sort, so files written meanwhile cannot
 * upset the comparison.
 */
#include "Platform/AgentCommon/FileLister.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace Orvena::Common {

std::vector<std::filesystem::path> FileLister::ListFilesSortedByDateIf(const std::filesystem::path& folder, bool ascending,
                                                                       const Filter& filter) {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> entries;
    std::error_code ec;
    // An error while advancing ends the loop without throwing and keeps the entries found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (filter && !filter(path)) continue;
        std::error_code timeError;
        const auto time = std::filesystem::last_write_time(path, timeError);
        if (timeError) continue;
        entries.emplace_back(time, path);
    }
    std::sort(entries.begin(), entries.end(), [ascending](const auto& left, const auto& right) {
        if (left.first != right.first) return ascending ? left.first < right.first : right.first < left.first;
        // Ties go by path in ascending order, whichever direction the times take.
        return left.second < right.second;
    });
    std::vector<std::filesystem::path> files;
    files.reserve(entries.size());
    for (auto& entry : entries) files.push_back(std::move(entry.second));
    return files;
}

}  // namespace Orvena::Common
