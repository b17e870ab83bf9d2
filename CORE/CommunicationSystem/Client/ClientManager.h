#pragma once
// The agent service's one client of the communication nodes: the node settings and the current
// node with its failover, and every exchange with a node, each on a REST client of its own built
// and destroyed under the process-wide HTTP mutex.
#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "Base/Common/DataBase/IDataBase.h"
#include "Base/Common/Identification/IIdentificationSystem.h"
#include "CORE/CommunicationSystem/Client/IClientManager.h"
#include "CORE/CommunicationSystem/Client/OutputQueue.h"
#include "CORE/CommunicationSystem/Client/RegisterRecords.h"

namespace Orvena::Common {
class CommunicationLoader;
struct TimedMutexInfo;
}  // namespace Orvena::Common

namespace Orvena::CORE {

class CommunicationNodeRestClient;

class ClientManager : public IClientManager {
public:
    using AgentRegisterCallback = std::function<void(const RegisterResponse&)>;

    // Throws std::logic_error "IdentificationSystem reference expired" when the identification
    // system is gone already.
    ClientManager(std::weak_ptr<Common::IDataBase> dataBase, AgentRegisterCallback agentRegisterCallback,
                  std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    ~ClientManager() override;

    std::unique_ptr<Common::AgentInstallerInfo> GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo& request,
                                                                      bool ozeService) override;
    bool SendProcessMessage(const Common::ProcessMessageRequest& request, Common::ProcessMessageResponse& response) override;
    std::int32_t GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest& request) override;
    std::int32_t ValidateFileInformationResponse(const Common::FileInformationResponseInfo& response,
                                                 const Common::FileVersionInformationRequest& request) override;
    void SendAsyncProcessMessage(const Common::ProcessMessageRequest& request) override;
    void SetFileExtensionListToUpload(const std::vector<std::string>& extensions) override;
    bool SendFilesInOutFolder() override;
    bool SendProcessMessagesInQueue() override;
    // One registration attempt with the current node: true when it answered with status true.
    bool RegisterAgent() override;
    void Set(const Common::CommunicationsInfo& info) override;
    std::unique_ptr<Common::FileInformationResponseInfo> GetRemoteFileInformation(
        const Common::FileInformationRequestInfo& request) override;
    // The current node cut before "/CommunicationNode", with the tenant alias.
    boost::optional<Common::CommunicationsServerInfo> GetConserverUrl() override;
    void RegisterDeprovisionNotification(std::function<void()> callback) override;

    // The node settings in force (a copy).
    Common::CommunicationsInfo GetCommunicationsInfo() const;

protected:
    // One exchange with the node that is current once the HTTP mutex is ours: the mutex is held
    // from before the REST client is built until after it is destroyed, also when the exchange
    // throws.
    class NodeExchange;

    // True when the current node's URL is present and valid; selects the next node (at most
    // once round the list) while the current one is empty.
    bool ValidateUrl();
    // Keeps the node in use (the current one, else the first) when its endpoint answers; else
    // rotates the list by one away from it (dropping a node that occurs again later) and makes
    // the new first one current. True when another node became current.
    bool SelectNextConserverInList();
    // The same for `node`, the node an exchange failed with: tested, and left when its endpoint
    // does not answer. Only while it is still the node in use: new settings that came meanwhile
    // chose their node themselves, and a node they made current has not failed.
    bool SelectNextConserverInList(const std::string& node);
    // Rotates the list away from `node` without testing it, unless new settings have replaced it
    // meanwhile. True when another node became current (a list of one node keeps it). The outcome
    // is logged once it is known, in one line with `why` (what the node did), so that the log
    // never announces a move that then does not happen.
    bool LeaveNode(const std::string& node, const std::string& why);

    // Sends the registration; `node` is the node it went to (or was meant for, when the exchange
    // failed before it had one), `answerStatus` the HTTP status of the node's answer (0 when none
    // was read). Without a usable answer, `cause` says in words what came instead.
    std::optional<RegisterResponse> SendRegister(std::string& node, unsigned& answerStatus, std::string& cause);
    void LoadLastRegister();
    void FinishRegister(const RegisterResponse& response, const std::string& tokenSent, const std::string& guidSent);
    // The path of a registration with `node` that got no registration answer; `answerStatus` as
    // SendRegister gave it. Returns what follows for the node, in words.
    std::string ProcessRegisterEmpty(const std::string& node, unsigned answerStatus);
    // The current node (a copy).
    std::string CurrentNode() const;
    // The agent stops: an exchange that failed now was ended by the stop, which its client told
    // in one line; the operations add no failure lines of their own.
    bool AgentStops() const;
    void UpdateAgentConfig();
    // One file information exchange with the current node: the node's answer about the file (200,
    // 404 or 503), or nothing after one line naming the file, the node and why (at the information
    // level when the agent's stop ended it).
    std::unique_ptr<Common::FileInformationResponseInfo> AskFileInformation(const Common::FileInformationRequestInfo& request,
                                                                          const std::string& operation);
    // Uploads one outbox file; `rejected` tells that the node refused it (HTTP 204 or 413).
    bool SendFile(const std::filesystem::path& path, bool& rejected);
    // One pass over the output queue, oldest first, until it is empty or a message is not
    // accepted. Called only under _drainMutex.
    bool DrainQueue();
    // Called by the drain after each read of the queue's oldest message, outside the queue lock
    // and inside the drain: with a message (`found`) before its exchange and removal, without
    // one before the drain lets go. A seam for tests, which ask for another drain right there;
    // nothing here.
    virtual void OnDrainRead(bool found);

    AgentRegisterCallback _agentRegisterCallback;
    Common::CommunicationsInfo _communicationsInfo;
    mutable std::shared_mutex _infoMutex;
    OutputQueue _outputQueue;
    std::weak_ptr<Common::IIdentificationSystem> _identificationSystem;
    // One registration attempt at a time, whichever threads ask: it guards the two members below,
    // which an attempt reads and writes throughout. Taken before the HTTP mutex, and let go before
    // the agent-registered callback runs.
    std::mutex _registerMutex;
    RegisterResponse _lastRegisterResponse;
    // The node whose last registration got no answer; empty once a node has answered.
    std::string _unansweredNode;
    // Whether the last registration failed in its node's name lookup (SendRegister).
    bool _registerNameUnresolved = false;
    // The queue lock: held to push a message, to read the oldest one and to remove it once
    // the node accepted it, never across an exchange with a node.
    std::mutex _messagesMutex;
    // One drain at a time; a drain request that finds one running leaves a mark in
    // _drainRequested and returns, and the running drain goes round again.
    std::mutex _drainMutex;
    std::atomic<bool> _drainRequested{false};
    std::mutex _filesMutex;
    std::mutex _extensionsMutex;
    std::string _hardwareHash;
    std::list<std::string> _fileExtensions;
    std::weak_ptr<Common::IDataBase> _dataBase;
    std::shared_ptr<Common::CommunicationLoader> _communicationLoader;
    std::shared_ptr<Common::TimedMutexInfo> _httpMutex;
    std::function<void()> _deprovisionCallback;
};

}  // namespace Orvena::CORE
