#pragma once
// The client manager's one exchange with the current node (its sources only).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CORE/CommunicationSystem/Client/ClientManager.h"
#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"

namespace Orvena::CORE {

class ClientManager::NodeExchange {
public:
    // The one line of an exchange `operation` with `node` that the agent's stop ended, for a
    // caller that tells its exchange's end itself: the client's own line says the same.
    static void TellStop(const std::string& operation, const std::string& node);

    // Waits for the HTTP mutex (logging both steps under `operation`), then reads the current
    // node and builds the REST client with the deprovisioning callback. The node is read once
    // the mutex is ours: a node change while the exchange waited must not send it to the node
    // that was left.
    NodeExchange(ClientManager& owner, const std::string& operation);
    ~NodeExchange();
    NodeExchange(const NodeExchange&) = delete;
    NodeExchange& operator=(const NodeExchange&) = delete;

    CommunicationNodeRestClient& Client() { return *_client; }
    const std::string& Url() const { return _url; }
    // The agent port of the settings the node was read from.
    std::uint16_t AgentPort() const { return _agentPort; }

private:
    std::string _url;
    std::string _tenantAlias;
    std::uint16_t _agentPort = 0;
    // Declared before the client, so it is released after it on every path.
    std::unique_lock<Common::TimedMutexInfo> _httpLock;
    std::unique_ptr<CommunicationNodeRestClient> _client;
};

}  // namespace Orvena::CORE
