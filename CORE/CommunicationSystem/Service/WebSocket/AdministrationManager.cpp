/*
 * Holds at most one message client and replaces it when Start finds it disconnected; nothing here
 * reconnects by itself. A null `_client` means not started, while a non-null one may still be
 * offline.
 */
#include "CORE/CommunicationSystem/Service/WebSocket/AdministrationManager.h"

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Service/WebSocket/ServerMessageProcessor.h"

namespace Orvena::CORE {

using Common::Logger;

AdministrationManager::AdministrationManager(std::shared_ptr<ServerMessageProcessor> processor)
    : _processor(std::move(processor)) {}

AdministrationManager::~AdministrationManager() = default;

void AdministrationManager::Start(const Common::IO::SuscribeInfo& subscription) {
    LOG_ENTER(Logger::Detail);
    if (_client && _client->IsWebSocketConnected()) {
        LOG_INF("[WEBSOCKET] AdministrationManager::Start, already connected, no action needed");
        return;
    }
    if (_client) {
        LOG_WRN("[WEBSOCKET] AdministrationManager::Start, controller exists but disconnected, restarting");
        _client->Stop();
        _client.reset();
    }
    // The processor is passed as a copy of the shared pointer, so a later restart can give the
    // same one to the next client.
    _client = std::make_unique<Common::IO::MessageController>(subscription.notificationServerUrl, subscription.hardwareHash,
                                                               subscription.agentGuid, _processor);
    _client->Start();
    LOG_EXIT(Logger::Detail);
}

void AdministrationManager::Stop() {
    // Makes a repeated Stop, or one before Start, do nothing.
    if (!_client) return;
    LOG_INF("About to stop websocket administration manager");
    _client->Stop();
    _client.reset();
}

// After a lost connection this gives false while IsStarted still gives true, until Stop drops the
// client.
bool AdministrationManager::IsConnected() const { return _client && _client->IsWebSocketConnected(); }

}  // namespace Orvena::CORE
