#pragma once
// The client manager's one exchange with the current node (its sources only).
#include <memory>
#include <mutex>
#include <string>

#include "CORE/CommunicationSystem/Client/ClientManager.h"
#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"

namespace Orvena::CORE {

class ClientManager::NodeExchange {
public:
    // Reads the current node, waits for the HTTP mutex (logging both steps under `operation`)
    // and builds the REST client with the deprovisioning callback.
    NodeExchange(ClientManager& owner, const std::string& operation);
    ~NodeExchange();
    NodeExchange(const NodeExchange&) = delete;
    NodeExchange& operator=(const NodeExchange&) = delete;

    CommunicationNodeRestClient& Client() { return *_client; }
    const std::string& Url() const { return _url; }

private:
    std::string _url;
    std::string _tenantAlias;
    // Declared before the client, so it is released after it on every path.
    std::unique_lock<Common::TimedMutexInfo> _httpLock;
    std::unique_ptr<CommunicationNodeRestClient> _client;
};

}  // namespace Orvena::CORE
