/*
 * Moves a finished file into the outbox folder by a single rename and logs the outcome.
 */
#include "Platform/AgentCommon/Outbox.h"

#include <filesystem>
#include <system_error>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/Paths.h"

namespace Orvena::Common {

bool MoveToOutbox(const std::string& path) {
    const std::filesystem::path source(path);
    // Passing true has the folder created while its path is resolved; if that fails, it shows only
    // as the rename's error below.
    const std::filesystem::path target = std::filesystem::path(Paths(Paths::Outbox, true).AppData()) / source.filename();
    std::error_code ec;
    std::filesystem::rename(source, target, ec);
    if (ec) {
        LOG_ERR(boost::format("Unable to move %1% to the outbox: %2%") % path % ec.message());
        return false;
    }
    LOG_DBG(boost::format("%1% moved to the outbox") % source.filename().string());
    return true;
}

}  // namespace Orvena::Common
