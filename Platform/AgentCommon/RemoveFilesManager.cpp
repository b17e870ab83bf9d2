#include "Platform/AgentCommon/RemoveFilesManager.h"

#include <filesystem>
#include <system_error>

#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::Common {
namespace {

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool SameNameIgnoringCase(const std::string& left, const std::string& right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto a = static_cast<unsigned char>(left[i]);
        const auto b = static_cast<unsigned char>(right[i]);
        if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b)) return false;
    }
    return true;
}

}  // namespace

bool RemoveFilesManager::RemoveFile(const std::string& folder, const std::string& fileName) {
    if (!IsPlainName(fileName) || folder.empty()) return false;
    std::error_code error;
    std::filesystem::path target = std::filesystem::path(folder) / fileName;
    // Callers that hold the file's full path pass it in place of the folder.
    const std::filesystem::path given(folder);
    if (!std::filesystem::is_directory(given, error) && SameNameIgnoringCase(given.filename().string(), fileName))
        target = given;
    target = Platform::FindCaseInsensitive(target);
    const auto status = std::filesystem::symlink_status(target, error);
    if (error || status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::directory)
        return false;
    return std::filesystem::remove(target, error) && !error;
}

}  // namespace Orvena::Common
