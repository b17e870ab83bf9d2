// Which push channel the agent uses: chosen after every register answer, changed by the service
// actions, released when a client closes or gives up.
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/AzureIotClient.h"
#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "CORE/CommunicationSystem/Client/MQTT/MqttClient.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/CommunicationSystem/Service/ServiceHandler.h"
#include "Platform/AgentCommon/BoundedJson.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogSanitizer.h"

namespace Orvena::CORE {

namespace {

// Copies the fields without judging them; SelectChannel decides afterwards whether the broker is
// usable. The port becomes text, so 1883 gives "1883".
MqttConnectionInfo MqttInfoFromAnswer(const RegisterResponse& response) {
    MqttConnectionInfo info;
    info.broker = response.brokerIp;
    info.port = std::to_string(response.brokerPort);
    info.guid = response.guid;
    info.topic = response.topic;
    info.responseTopic = response.responseTopic;
    info.updateTaskMqtt = response.updateTaskMqtt;
    return info;
}

}  // namespace

// Maps an answer to a verdict, adjusts the clients and only then reports. A missing status counts
// as false. Without a registration answer the HTTP status decides: 0 gives Unanswered, 503 gives
// Failed. RiseCallbackAgentRegister throws when nobody is registered, so it comes after the
// channel work.
void CommunicationSystem::OnNewAgentRegisteredCallback(const RegisterResponse& response) {
    LOG_DET(">>");
    RegisterVerdict verdict = RegisterVerdict::Accepted;
    if (!response.status.value_or(false)) {
        // An attempt without a registration answer comes as an empty answer, with the HTTP
        // status the node answered instead, if any; the client manager has told what came.
        if (response.answered) {
            verdict = RegisterVerdict::Refused;
            LOG_INF("Register result from server = false");
        } else {
            verdict = response.answerStatus == 0 ? RegisterVerdict::Unanswered : RegisterVerdict::Failed;
        }
        LOG_DBG("Bloking agent clients (Mqtt or Iot) because the agente can not register");
        SetAgentUnregistered(true);
    } else {
        LOG_INF("Register result from server = true");
        // An accepted answer that finds this flag set only clears it and selects no channel; the
        // next accepted one does. A refused or missing answer leaves the flag as it is.
        if (!_firstRegisterAnswerPending) SelectChannel(response);
        _firstRegisterAnswerPending = false;
    }
    RiseCallbackAgentRegister(verdict);
    LOG_DET("<<");
}

void CommunicationSystem::SelectChannel(const RegisterResponse& response) {
    // exchange reads and clears in one step, so a request raised while this runs stays set for a
    // later answer. The old client has to be stopped first: CreateAzureIotClient keeps an existing
    // client whose connection string is unchanged, and here the text is the same as before.
    if (_iotReRegistrationRequested.exchange(false)) {
        StopAzureIotClient();
        CreateAzureIotClient(_lastAzureConnectionText);
    }
    if (!_identificationSystem.lock()) return;
    // Reaches only the clients that exist now, including an Azure client rebuilt just above.
    SetAgentUnregistered(false);
    // The match ignores case. The selection then goes on without an Azure client, so the answer's
    // broker can still bring up an MQTT client below.
    if (boost::algorithm::icontains(ServerAddress(), "conserver")) DisconnectMessagingClients();

    // StopMqttClient and MqttManager lock this mutex again on the same thread, so it has to be a
    // recursive one.
    std::lock_guard lock(_clientsMutex);
    // Azure IoT takes precedence: as long as its client exists, connected or not, no MQTT client
    // is kept beside it. An MQTT client that is connected is left alone, whatever the answer
    // names.
    if (_azureIotHubClient) {
        StopMqttClient();
    } else if (!_mqttClient || !_mqttClient->IsConnected()) {
        const MqttConnectionInfo info = MqttInfoFromAnswer(response);
        // An answer that names no broker has nothing to connect to: a client for "" would
        // retry it for ever.
        if (!info.broker.empty() && info.broker != "null") {
            LOG_INF(boost::format("Mqtt Information: %1% ") % Common::LogSanitizer::Excerpt(info.ConvertToJson().dump()));
            MqttManager(info);
        }
    }
    SelectServerNotification(response);
}

// Treats the WebSocket as the fallback for when no messaging channel is up. It reads both clients
// and _serviceWeb without locking, so the caller must hold _clientsMutex, as SelectChannel does.
void CommunicationSystem::SelectServerNotification(const RegisterResponse& response) {
    if (response.isEnableServerNotification) {
        const bool azureConnected = _azureIotHubClient && _azureIotHubClient->IsConnected();
        const bool mqttConnected = _mqttClient && _mqttClient->IsRemoteMessaging() && _mqttClient->IsConnected();
        if (azureConnected || mqttConnected) {
            LOG_INF("[WEBSOCKET] Messaging is connected (Azure IoT/MQTT), skipping WebSocket start/restart");
            return;
        }
        const auto identification = _identificationSystem.lock();
        if (!identification) return;
        Common::IO::SuscribeInfo subscription;
        subscription.hardwareHash = identification->GetHwHash();
        subscription.agentGuid = response.guid;
        subscription.notificationServerUrl = response.serverNotificationUrl;
        subscription.value = response.isEnableServerNotification ? 1 : 0;
        // Never creates the service: without one the request to enable notifications has no
        // effect. A socket that is already connected is not restarted.
        if (_serviceWeb && !_serviceWeb->IsWebSocketConnected()) _serviceWeb->Restart(subscription);
        return;
    }
    if (_serviceWeb && _serviceWeb->IsWebSocketStarted()) {
        LOG_INF("Notification server disabled by registration response, stopping WebSocket");
        _serviceWeb->Stop(ServiceHandler::WebSocket);
    }
}

// Brings the client in line with `info`: creates it, gives it changed settings, or starts it again
// when it is not connected. With unchanged settings and a live connection nothing happens.
void CommunicationSystem::MqttManager(const MqttConnectionInfo& info) {
    std::lock_guard lock(_clientsMutex);
    if (_mqttClient) {
        if (_mqttClient->ConnectionInfoDiffers(info)) {
            LOG_INF("MQTT Connection info changed");
            _mqttClient->SetConnectionInfo(info);
            _mqttStartPending = true;
        } else if (!_mqttClient->IsConnected()) {
            LOG_WRN("MQTT Client is not connected");
            _mqttStartPending = true;
        }
    } else {
        LOG_INF("Creating MQTT client");
        ResetMqttClient(info);
        _mqttStartPending = true;
    }
    if (_mqttStartPending && _mqttClient) {
        _mqttClient->Start();
        // Cleared only after Start has returned. If Start throws, the flag stays set and the next
        // call tries again, even with unchanged settings.
        _mqttStartPending = false;
    }
}

// Destroys the old client before building the new one, so two never exist together. The new client
// is not started here; MqttManager does that. The lambdas capture this, so the client must not
// outlive this object.
void CommunicationSystem::ResetMqttClient(MqttConnectionInfo info) {
    LOG_DET(">>");
    std::lock_guard lock(_clientsMutex);
    StopMqttClient();
    LOG_DBG("Binding mqtt callbacks");
    _mqttClient = std::make_unique<MqttClient>(
        [this](const Common::ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType& schedule,
               ProductCodes product, std::uint32_t actionCode) {
            return OnNewNotifyCallback(parameters, schedule, product, actionCode);
        },
        [this] { OnMqttConnectionClosed(); },
        [this](const Common::ActionParameters& parameters, Common::AgentInstallerCodes code) {
            OnNewInstallerCallback(parameters, code);
        },
        std::move(info));
    LOG_DET("<<");
}

void CommunicationSystem::CreateAzureIotClient(const std::string& connectionText) {
    LOG_DET(">>");
    // SelectChannel passes the member itself, and comparing addresses avoids assigning it to
    // itself. The text is remembered before it is checked, so even a refused one becomes the last
    // text.
    if (&connectionText != &_lastAzureConnectionText) _lastAzureConnectionText = connectionText;
    // The text comes from the enrollment service: held to what messaging settings hold before it
    // is parsed.
    nlohmann::json parsed;
    try {
        parsed = Common::ParseBoundedJson(connectionText, Common::JsonLimits::kMessagingSettings, false);
    } catch (const std::runtime_error& refusal) {
        LOG_ERR(boost::format("The IoT Hub connection settings are refused: %1%") % refusal.what());
        return;
    }
    const auto member = parsed.is_object() ? parsed.find("connectionString") : parsed.end();
    // An array, a missing member or a value that is not text ends here, before the mutex is taken,
    // so a running client survives bad settings.
    if (!parsed.is_object() || member == parsed.end() || !member->is_string()) {
        LOG_ERR("Connection string does not exist ");
        return;
    }
    const std::string connectionString = member->get<std::string>();

    std::lock_guard lock(_clientsMutex);
    if (_azureIotHubClient) {
        if (!_azureIotHubClient->ConnectionStringDiffers(connectionString)) return;
        // Without this reset the replacement would be built while the old client still runs,
        // because make_unique finishes before the assignment destroys the previous object.
        _azureIotHubClient.reset();
        LOG_INF("Connection string was changed, creating a new IOT connection");
    }
    _azureIotHubClient = std::make_unique<AzureIoTClient>(
        connectionString,
        [this](const Common::ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType& schedule,
               ProductCodes product, std::uint32_t actionCode) {
            return OnNewNotifyCallback(parameters, schedule, product, actionCode);
        },
        [this](const Common::ActionParameters& parameters, Common::AgentInstallerCodes code) {
            OnNewInstallerCallback(parameters, code);
        },
        _iotHubDeviceClientFactory);
    // Set before the client is initialized and its loop started, so a failure during the first
    // attempts is already reported.
    _azureIotHubClient->SetRetryExhaustedCallback([this] { OnAzureRetryExhausted(); });
    if (_azureIotHubClient->Initialize()) {
        _azureIotHubClient->StartWorkLoop();
    } else {
        LOG_ERR("Failed to initialize Azure IoT Hub client");
        // A client that failed to initialize must not stay: SelectChannel would take its mere
        // existence as a reason to stop MQTT.
        _azureIotHubClient.reset();
    }
    LOG_DET("<<");
}

void CommunicationSystem::SetIotHubDeviceClientFactory(IotHubDeviceClientFactory factory) {
    std::lock_guard lock(_clientsMutex);
    // Takes effect for the next client that is created; an existing one is not rebuilt.
    _iotHubDeviceClientFactory = std::move(factory);
}

void CommunicationSystem::OnAzureRetryExhausted() {
    LOG_WRN("IoT Hub retry exhausted, triggering immediate re-registration");
    // Only leaves a mark that SelectChannel picks up. Rebuilding here would destroy the client
    // from inside its own callback.
    _iotReRegistrationRequested.store(true);
}

bool CommunicationSystem::DisconnectMessagingClients() {
    try {
        std::lock_guard lock(_clientsMutex);
        // An MQTT client that does not serve remote messaging is kept; the Azure client goes in
        // either case.
        if (_mqttClient && _mqttClient->IsRemoteMessaging()) _mqttClient.reset();
        _azureIotHubClient.reset();
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Error occurred while disconnecting from messaging: %1%") % error.what());
        return false;
    }
}

void CommunicationSystem::StopMqttClient() {
    LOG_DET(">>");
    std::lock_guard lock(_clientsMutex);
    if (_mqttClient) {
        LOG_INF("Closing Mqtt client");
        _mqttClient.reset();
    }
    LOG_DET("<<");
}

void CommunicationSystem::StopAzureIotClient() {
    LOG_DET(">>");
    std::lock_guard lock(_clientsMutex);
    if (_azureIotHubClient) {
        LOG_INF("Closing AzureIot client");
        _azureIotHubClient.reset();
    }
    LOG_DET("<<");
}

void CommunicationSystem::OnMqttConnectionClosed() {
    {
        std::lock_guard lock(_closeMutex);
        // Set under the mutex so that the wake-up cannot fall between the loop's check and its
        // wait. The release is left to the loop, because the client must not be destroyed from its
        // own callback. Several closings before the loop wakes count as one.
        _closePending = true;
    }
    _closeCondition.notify_all();
}

void CommunicationSystem::CloseReleaseLoop() {
    std::unique_lock lock(_closeMutex);
    while (true) {
        _closeCondition.wait(lock, [this] { return _closePending || _closeStop; });
        // Stopping wins over a pending close; the destructor releases the client itself after
        // joining this thread.
        if (_closeStop) return;
        // Cleared before the mutex is released, so a close reported during StopMqttClient causes
        // another round instead of being lost.
        _closePending = false;
        // StopMqttClient waits for _clientsMutex and destroys the client. Holding _closeMutex
        // meanwhile would block a close callback that needs it.
        lock.unlock();
        LOG_DET(">>");
        StopMqttClient();
        LOG_DET("<<");
        lock.lock();
    }
}

}  // namespace Orvena::CORE
