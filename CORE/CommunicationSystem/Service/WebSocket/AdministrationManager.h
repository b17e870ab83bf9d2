#pragma once
// Owns the WebSocket client of the notification channel and starts and stops it.
#include <memory>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Platform/AgentCommon/MessageController.h"

namespace Orvena::CORE {

class ServerMessageProcessor;

class AdministrationManager {
public:
    explicit AdministrationManager(std::shared_ptr<ServerMessageProcessor> processor);
    ~AdministrationManager();
    AdministrationManager(const AdministrationManager&) = delete;
    AdministrationManager& operator=(const AdministrationManager&) = delete;

    // Keeps a connected client (the subscription is then not applied); replaces a disconnected
    // one; otherwise creates and starts one.
    void Start(const Common::IO::SuscribeInfo& subscription);
    void Stop();
    bool IsConnected() const;
    bool IsStarted() const { return _client != nullptr; }

private:
    std::unique_ptr<Common::IO::MessageController> _client;
    std::shared_ptr<ServerMessageProcessor> _processor;
};

}  // namespace Orvena::CORE
