#pragma once
// Works out the address a download is fetched from: the current node's base address extended
// by the download's resource, or the remote-control product's own address.
#include <memory>

#include <boost/optional.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "CORE/CommunicationSystem/Client/IClientManager.h"

namespace Orvena::CORE {

class GeneratorDownloadUrl {
public:
    explicit GeneratorDownloadUrl(std::weak_ptr<IClientManager> clientManager);

    // Empty when no usable address exists.
    boost::optional<Common::CommunicationsServerInfo> GetDownloadUrl(Common::DownloadFileRequestInfo request);

    // Where the update service keeps the agent's installer, below the node's base address.
    static constexpr const char* kAgentUpdatePath = "/api/agentupdate/";
    static constexpr const char* kAgentPackage = "com.orvenasoft.ovl.agent.windows";

private:
    std::weak_ptr<IClientManager> _clientManager;
};

}  // namespace Orvena::CORE
