#pragma once
// Owns the agent's two local services, the REST task service and the WebSocket notification
// channel, and runs one of them as the notification-server settings say: the REST service while
// the notification server is disabled, the WebSocket channel while it is enabled.
#include <cstdint>
#include <memory>
#include <mutex>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/Modules/IModule.h"
#include "CORE/ModuleSystem/IModuleValidator.h"

namespace Orvena::CORE {

class AdministrationRest;
class AdministrationManager;
class ServerMessageProcessor;

class ServiceHandler {
public:
    enum StopKind : std::int32_t { Rest = 0, WebSocket = 1, Both = 2 };

    ServiceHandler();
    ~ServiceHandler();
    ServiceHandler(const ServiceHandler&) = delete;
    ServiceHandler& operator=(const ServiceHandler&) = delete;

    // Prepares the WebSocket channel; connects nothing.
    void InitWebSocket(std::weak_ptr<Common::IActionSystem> actionSystem, std::weak_ptr<IModuleValidator> moduleValidator,
                       std::weak_ptr<Common::IModule> coreModule,
                       std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    // Creates the REST service (replacing an earlier one) and starts it unless the notification
    // server is enabled. An expired identification system throws std::bad_weak_ptr.
    void StartRest(std::uint16_t port, std::weak_ptr<Common::IActionSystem> actionSystem,
                   std::weak_ptr<IModuleValidator> moduleValidator, std::weak_ptr<Common::IModule> coreModule,
                   std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    // Starts the WebSocket channel from the stored notification-server settings.
    void StartWebSocket(std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    // Switches to the WebSocket channel (enabled flag set) or to the REST service.
    void Restart(const Common::IO::SuscribeInfo& subscription);
    void Stop(std::int32_t kind);
    bool IsWebSocketConnected();
    bool IsWebSocketStarted();

    // For tests: the REST service's port while it runs, else 0.
    std::uint16_t RestPort();

private:
    // The start-up, registration, worker-pool and shut-down threads all call the handler.
    std::mutex _mutex;
    std::unique_ptr<AdministrationRest> _restService;
    std::unique_ptr<AdministrationManager> _webSocketManager;
    std::shared_ptr<ServerMessageProcessor> _messageProcessor;
    Common::IO::SuscribeInfo _subscription;
};

}  // namespace Orvena::CORE
