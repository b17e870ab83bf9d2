/*
 * Builds, starts, switches and stops the two task channels, each public method holding one mutex
 * from its first checks to its end, so a switch asked for by one thread is finished before another
 * thread's stop or query looks at the state. InitWebSocket makes the message processor and the
 * manager that uses it; StartRest makes the REST service. StartWebSocket needs the first pair and
 * Restart needs the manager and the REST service: called too early, they log and return. The start
 * methods decide from the stored settings, Restart from the subscription it is handed.
 */
#include "CORE/CommunicationSystem/Service/ServiceHandler.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Service/Rest/AdministrationRest.h"
#include "CORE/CommunicationSystem/Service/WebSocket/AdministrationManager.h"
#include "CORE/CommunicationSystem/Service/WebSocket/ServerMessageProcessor.h"
#include "Platform/AgentCommon/V2DataBase.h"

namespace Orvena::CORE {

using boost::format;
using Common::Logger;

namespace {
// A node of this kind cannot serve the WebSocket channel.
const std::string kConserver = "conserver";
}  // namespace

// Defaulted here rather than in the header, where the classes held by unique_ptr are only
// declared: destroying them needs their full types.
ServiceHandler::ServiceHandler() = default;

// Members go in reverse order: subscription, processor, manager (its client), REST service.
ServiceHandler::~ServiceHandler() = default;

void ServiceHandler::InitWebSocket(std::weak_ptr<Common::IActionSystem> actionSystem,
                                   std::weak_ptr<IModuleValidator> moduleValidator,
                                   std::weak_ptr<Common::IModule> coreModule,
                                   std::weak_ptr<Common::IIdentificationSystem> identificationSystem) {
    std::lock_guard lock(_mutex);
    // Works once: with a manager already made, a further call takes the same error path as an
    // expired pointer and leaves the existing pair untouched.
    if (_webSocketManager || actionSystem.expired() || moduleValidator.expired() || coreModule.expired() ||
        identificationSystem.expired()) {
        LOG_ERR("Invalid pointers, can not create messageProcessor");
        return;
    }
    _messageProcessor = std::make_shared<ServerMessageProcessor>(std::move(actionSystem), std::move(moduleValidator),
                                                                 std::move(coreModule), std::move(identificationSystem));
    _webSocketManager = std::make_unique<AdministrationManager>(_messageProcessor);
}

void ServiceHandler::StartRest(std::uint16_t port, std::weak_ptr<Common::IActionSystem> actionSystem,
                               std::weak_ptr<IModuleValidator> moduleValidator, std::weak_ptr<Common::IModule> coreModule,
                               std::weak_ptr<Common::IIdentificationSystem> identificationSystem) {
    LOG_ENTER(Logger::Detail);
    std::lock_guard lock(_mutex);
    // The earlier service and its server go first, so that the new one can bind the port.
    _restService.reset();
    _restService = std::make_unique<AdministrationRest>(port, std::move(actionSystem), std::move(moduleValidator),
                                                        std::move(coreModule), std::move(identificationSystem));
    // The object made above is kept even when it is not started, since Restart refuses to switch
    // while there is no REST service.
    if (Common::V2::DataBase::IsEnableNotificationServer()) {
        LOG_INF("The REST service will not be started.");
        return;
    }
    LOG_INF("The REST service will be started...");
    _restService->Start();
    LOG_EXIT(Logger::Detail);
}

void ServiceHandler::StartWebSocket(std::weak_ptr<Common::IIdentificationSystem> identificationSystem) {
    std::lock_guard lock(_mutex);
    if (!_messageProcessor || !_webSocketManager) {
        LOG_ERR("Invalid pointer by messageProcessor and administrationManager");
        return;
    }
    if (!Common::V2::DataBase::IsEnableNotificationServer()) {
        LOG_DBG("Not started: notification server is not enabled");
        return;
    }
    const auto url = Common::V2::DataBase::NotificationServerUrl();
    if (!url || url->empty()) {
        LOG_DBG("Not started: notification server URL is not configured");
        return;
    }
    // A case-sensitive search of the whole URL, not only its host: "conserver01" anywhere in it
    // matches, "Conserver01" does not.
    if (url->find(kConserver) != std::string::npos) {
        LOG_DBG("Not started: communication node is conserver");
        return;
    }
    // The strong reference keeps the identification system alive while both identity values are
    // read from it.
    const auto identification = identificationSystem.lock();
    if (!identification) {
        LOG_ERR("Invalid pointer of identificationSystem");
        return;
    }
    Common::IO::SuscribeInfo subscription;
    subscription.hardwareHash = identification->GetHwHash();
    subscription.agentGuid = identification->GetGuid();
    subscription.notificationServerUrl = *url;
    // The enabled flag, which Restart tests as non-zero.
    subscription.value = 1;
    _subscription = subscription;
    _webSocketManager->Start(subscription);
}

void ServiceHandler::Restart(const Common::IO::SuscribeInfo& subscription) {
    LOG_ENTER(Logger::Detail);
    std::lock_guard lock(_mutex);
    if (!_webSocketManager) {
        LOG_WRN("Restart requested but InitWebSocket was never called");
        return;
    }
    if (!_restService) {
        LOG_WRN("Null pointers, only occurs when the agent is started.");
        return;
    }
    // The running channel is stopped before the other starts: value 1 stops REST, including its
    // background tries to bind the port, then starts the WebSocket channel; value 0 does the
    // reverse.
    if (subscription.value != 0) {
        _restService->Stop();
        _webSocketManager->Start(subscription);
    } else {
        _webSocketManager->Stop();
        _restService->Start();
    }
    _subscription = subscription;
    LOG_EXIT(Logger::Detail);
}

// Takes a StopKind as a plain number: 0 stops REST, 1 the WebSocket channel, 2 both, and another
// value neither. The objects stay, so Restart can start them again. Exceptions are logged and do
// not reach the caller.
void ServiceHandler::Stop(std::int32_t kind) {
    LOG_ENTER(Logger::Detail);
    LOG_DBG("About to stop service handler");
    std::lock_guard lock(_mutex);
    try {
        if ((kind == Rest || kind == Both) && _restService) _restService->Stop();
        if ((kind == WebSocket || kind == Both) && _webSocketManager) _webSocketManager->Stop();
    } catch (const std::exception& e) {
        LOG_ERR(format("Error stopping service handler: %1%") % e.what());
    } catch (...) {
        LOG_ERR("Unable to stop service handler, unknown error");
    }
    LOG_EXIT(Logger::Detail);
}

// False too before InitWebSocket has made the manager.
bool ServiceHandler::IsWebSocketConnected() {
    std::lock_guard lock(_mutex);
    return _webSocketManager && _webSocketManager->IsConnected();
}

bool ServiceHandler::IsWebSocketStarted() {
    std::lock_guard lock(_mutex);
    return _webSocketManager && _webSocketManager->IsStarted();
}

// Also 0 while a service exists but has not bound its port.
std::uint16_t ServiceHandler::RestPort() {
    std::lock_guard lock(_mutex);
    return _restService ? _restService->ListeningPort() : 0;
}

}  // namespace Orvena::CORE
