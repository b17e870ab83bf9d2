#include "CORE/CommunicationSystem/Client/ClientManager.h"

#include <algorithm>
#include <stdexcept>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/ClientManagerExchange.h"
#include "Platform/AgentCommon/CommunicationLoader.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"

namespace Orvena::CORE {

namespace {

constexpr const char* kNodePathMark = "/CommunicationNode";

std::string HardwareHashOf(const std::weak_ptr<Common::IIdentificationSystem>& identificationSystem) {
    const auto identification = identificationSystem.lock();
    if (!identification) throw std::logic_error("IdentificationSystem reference expired");
    return identification->GetHwHash();
}

// Whether `node` is the node in use: the current one, or the first of the list while no node is
// current. A node that is no longer in use was replaced by new settings, which chose their node
// themselves.
bool InUse(const Common::CommunicationsInfo& info, const std::string& node) {
    if (!info.currentNode.empty()) return info.currentNode == node;
    return !info.serverAddresses.empty() && info.serverAddresses.front() == node;
}

}  // namespace

ClientManager::NodeExchange::NodeExchange(ClientManager& owner, const std::string& operation) {
    LOG_DBG("Waiting for HTTP mutex (" + operation + ")");
    _httpLock = std::unique_lock(*owner._httpMutex);
    LOG_DBG("HTTP mutex acquired (" + operation + ")");
    {
        std::shared_lock lock(owner._infoMutex);
        _url = owner._communicationsInfo.currentNode;
        _tenantAlias = owner._communicationsInfo.tenantAlias;
        _agentPort = owner._communicationsInfo.port;
    }
    // Named only now: a node read before the wait for the link may have been replaced by the
    // time the exchange goes out.
    LOG_INF(boost::format("Current Node: %1%") % _url);
    _client = std::make_unique<CommunicationNodeRestClient>(_url, _tenantAlias);
    _client->NameExchange(operation);
    if (owner._deprovisionCallback) _client->RegisterDeprovisionNotification(owner._deprovisionCallback);
}

void ClientManager::NodeExchange::TellStop(const std::string& operation, const std::string& node) {
    LOG_INF(boost::format("The %1% exchange with node %2% ended: the agent stops") % operation % node);
}

bool ClientManager::AgentStops() const { return _httpMutex->StopToken().stop_requested(); }

ClientManager::NodeExchange::~NodeExchange() {
    // The client goes first: the next holder of the mutex must find no connection of ours open.
    _client.reset();
}

ClientManager::ClientManager(std::weak_ptr<Common::IDataBase> dataBase, AgentRegisterCallback agentRegisterCallback,
                             std::weak_ptr<Common::IIdentificationSystem> identificationSystem)
    : _agentRegisterCallback(std::move(agentRegisterCallback)),
      _outputQueue(dataBase),
      _identificationSystem(std::move(identificationSystem)),
      _dataBase(std::move(dataBase)),
      _communicationLoader(Common::CommunicationLoader::GetInstance()),
      _httpMutex(Common::TimedMutexInfo::GetHttpMutex()) {
    _hardwareHash = HardwareHashOf(_identificationSystem);
}

ClientManager::~ClientManager() = default;

void ClientManager::Set(const Common::CommunicationsInfo& info) {
    std::unique_lock lock(_infoMutex);
    const std::string inUse = _communicationsInfo.currentNode;
    _communicationsInfo = info;
    if (_communicationsInfo.serverAddresses.empty()) {
        LOG_ERR("There is not node url in Node list");
        return;
    }
    if (_communicationsInfo.currentNode.empty()) {
        // New settings (a profile, the configuration file) list the nodes in their configured
        // order; the node the agent failed over to stays current while it is still listed, or
        // the next exchange would go back to the node that just failed.
        auto& nodes = _communicationsInfo.serverAddresses;
        const auto kept = std::find(nodes.begin(), nodes.end(), inUse);
        // The failover rotates from the head of the list: the node kept goes there, the order
        // around it stays.
        if (!inUse.empty() && kept != nodes.end()) std::rotate(nodes.begin(), kept, nodes.end());
        _communicationsInfo.currentNode = nodes.front();
    }
    _communicationLoader->Set(_communicationsInfo);
    _communicationsInfo = _communicationLoader->GetCurrentInfo();
}

std::string ClientManager::CurrentNode() const {
    std::shared_lock lock(_infoMutex);
    return _communicationsInfo.currentNode;
}

Common::CommunicationsInfo ClientManager::GetCommunicationsInfo() const {
    std::shared_lock lock(_infoMutex);
    return _communicationsInfo;
}

void ClientManager::RegisterDeprovisionNotification(std::function<void()> callback) {
    _deprovisionCallback = std::move(callback);
}

boost::optional<Common::CommunicationsServerInfo> ClientManager::GetConserverUrl() {
    std::string url;
    std::string tenantAlias;
    {
        std::shared_lock lock(_infoMutex);
        url = _communicationsInfo.currentNode;
        tenantAlias = _communicationsInfo.tenantAlias;
    }
    if (const auto at = url.find(kNodePathMark); at != std::string::npos) url.erase(at);
    if (url.empty()) return boost::none;
    Common::CommunicationsServerInfo server;
    server.address = url;
    server.tenantAlias = tenantAlias;
    return server;
}

bool ClientManager::SelectNextConserverInList() {
    std::string node;
    {
        std::shared_lock lock(_infoMutex);
        const auto& info = _communicationsInfo;
        if (info.serverAddresses.empty()) return false;
        node = info.currentNode.empty() ? info.serverAddresses.front() : info.currentNode;
    }
    return SelectNextConserverInList(node);
}

bool ClientManager::SelectNextConserverInList(const std::string& node) {
    {
        std::shared_lock lock(_infoMutex);
        if (!InUse(_communicationsInfo, node)) return false;
    }
    // The test talks to the node under the HTTP mutex, for up to its time limit: the settings stay
    // readable meanwhile, and the HTTP mutex is never taken under the settings' lock. New settings
    // that replace the node while the test waits for the mutex leave nothing to test.
    const auto inUse = [this, &node] {
        std::shared_lock lock(_infoMutex);
        return InUse(_communicationsInfo, node);
    };
    const bool answered = _communicationLoader->ValidateEndpointTest(node, inUse);
    // The stop ended the test, or came with its end: the node is neither judged nor left.
    if (AgentStops()) return false;
    if (answered) {
        if (inUse()) {
            LOG_INF(boost::format("Node %1% answers its test page: it is kept") % node);
        } else {
            LOG_INF(boost::format("Node %1% was replaced by new settings: it is not tested") % node);
        }
        return false;
    }
    return LeaveNode(node, "fails its test page");
}

bool ClientManager::LeaveNode(const std::string& node, const std::string& why) {
    std::unique_lock lock(_infoMutex);
    auto& nodes = _communicationsInfo.serverAddresses;
    if (nodes.empty() || !InUse(_communicationsInfo, node)) return false;
    // The list rotates away from the node left. Settings may have named a node further down the
    // list as current: the rotation then starts from it, so the next node in the list follows.
    if (const auto at = std::find(nodes.begin(), nodes.end(), node); at != nodes.end()) {
        std::rotate(nodes.begin(), at, nodes.end());
        nodes.pop_front();
        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
    }
    const std::string before = _communicationsInfo.currentNode;
    _communicationsInfo.currentNode = nodes.front();
    _communicationLoader->Set(_communicationsInfo);
    _communicationsInfo = _communicationLoader->GetCurrentInfo();
    if (_communicationsInfo.currentNode == before) {
        LOG_INF(boost::format("Node %1% %2%; it is the only node of the list: it stays current") % node % why);
        return false;
    }
    LOG_WRN(boost::format("Node %1% %2%; leaving it") % node % why);
    LOG_INF(boost::format("Select next node of communications: %1%") % _communicationsInfo.currentNode);
    return true;
}

bool ClientManager::ValidateUrl() {
    std::string url;
    std::size_t nodeCount = 0;
    {
        std::shared_lock lock(_infoMutex);
        url = _communicationsInfo.currentNode;
        nodeCount = _communicationsInfo.serverAddresses.size();
    }
    // One pass over the list: endpoints that keep answering would otherwise select forever.
    for (std::size_t tried = 0; url.empty() && tried < nodeCount; ++tried) {
        SelectNextConserverInList();
        std::shared_lock lock(_infoMutex);
        url = _communicationsInfo.currentNode;
    }
    const bool valid = !url.empty() && Common::URIHandler(url).IsValidUri();
    // A valid node is named by the exchange, once it holds the link: the node may change while
    // it waits for it.
    if (!valid) {
        LOG_ERR("CommunicationClientManager url is not valid");
        LOG_INF(boost::format("Current Node: %1%") % url);
    }
    return valid;
}

}  // namespace Orvena::CORE
