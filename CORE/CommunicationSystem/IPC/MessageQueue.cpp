#include "CORE/CommunicationSystem/IPC/MessageQueue.h"

#include <filesystem>
#include <system_error>

#include "Platform/AgentCommon/Paths.h"

namespace Orvena::CORE::IpcQueues {

std::string SharedFolder() {
    const std::string folder = Common::Paths(Common::Paths::Data, false).AppData();
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (error || !std::filesystem::exists(status)) std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace Orvena::CORE::IpcQueues

// The library's hook for its shared folder (see MessageQueue.h).
namespace boost::interprocess::ipcdetail {

void get_shared_dir(std::string& shared_dir) { shared_dir = Orvena::CORE::IpcQueues::SharedFolder(); }

}  // namespace boost::interprocess::ipcdetail
