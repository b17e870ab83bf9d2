/*
 * Gives the agent one entry point for its communication: IPC, registration, files, process
 * messages, push messaging and the local web service. In Service mode it owns a client manager
 * that does the server work and a thread that releases closed MQTT clients; in other modes only
 * IPC is set up, and the server operations throw. Results come back through callbacks that other
 * parts register here, and each event looks up its callback when it arrives. Separate mutexes
 * guard the messaging clients, the settings, the callbacks and a running registration. File
 * downloads work only after StartFileProvider.
 */
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"

#include <stdexcept>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/AzureIotClient.h"
#include "CORE/CommunicationSystem/Client/ClientManager.h"
#include "CORE/CommunicationSystem/Client/FileProvider.h"
#include "CORE/CommunicationSystem/Client/MQTT/MqttClient.h"
#include "CORE/CommunicationSystem/IPC/IPCCore.h"
#include "CORE/CommunicationSystem/IPC/IPCUser.h"
#include "CORE/CommunicationSystem/Service/ServiceHandler.h"

namespace Orvena::CORE {

namespace {
constexpr const char* kUserModeRefusal = "error user-mode cannot perform this operation";
}  // namespace

// Outside Service mode _clientManager stays null and no thread runs; the operations that need the
// manager are guarded by RequireServiceMode. The callbacks capture this, so the object must stay
// at its address while the clients live.
CommunicationSystem::CommunicationSystem(std::weak_ptr<Common::IDataBase> dataBase, Common::CodeModes mode,
                                         std::weak_ptr<Common::IIdentificationSystem> identificationSystem,
                                         IpcTimes ipcTimes)
    : _mode(mode), _dataBase(std::move(dataBase)), _identificationSystem(std::move(identificationSystem)) {
    LOG_DET(">>");
    auto ipcCallback = [this](Common::IPCMessage message) { OnNewIPCActionMessageCallback(std::move(message)); };
    if (_mode == Common::CodeModes::Service) {
        _IPCClient = std::make_shared<IPCCore>(ipcCallback, ipcTimes);
        _clientManager = std::make_shared<ClientManager>(
            _dataBase, [this](const RegisterResponse& response) { OnNewAgentRegisteredCallback(response); },
            _identificationSystem);
        // Started in the constructor body, when the mutex, the condition and the flags the loop
        // uses are already constructed.
        _closeThread = std::thread([this] { CloseReleaseLoop(); });
    } else {
        _IPCClient = std::make_shared<IPCUser>(ipcCallback, ipcTimes);
    }
    LOG_DET("<<");
}

// Ends the close thread first, then stops the web service, then releases the members one by one.
// Each step catches its own standard exceptions, so a failure in one does not keep the next from
// running or leave the destructor.
CommunicationSystem::~CommunicationSystem() {
    LOG_DET(">>");
    // Outside Service mode the thread was never started, so it is not joinable and this part is
    // skipped. Destroying a thread that is still joinable would end the process.
    if (_closeThread.joinable()) {
        {
            std::lock_guard lock(_closeMutex);
            _closeStop = true;
        }
        _closeCondition.notify_all();
        // After the join no StopMqttClient can run beside the releases below, which take no lock.
        // A close reported later only sets a flag that nobody waits for.
        _closeThread.join();
    }
    auto release = [](const char* line, auto& member) {
        try {
            LOG_INF(line);
            // For the client manager and the IPC client, both shared pointers, this drops only the
            // reference held here; the object lives on while someone else holds one.
            member.reset();
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("ex = %1%") % error.what());
        }
    };
    try {
        // Stopped while the other members still exist, so the service is no longer running when
        // they are released.
        if (_mode == Common::CodeModes::Service && _serviceWeb) _serviceWeb->Stop(ServiceHandler::Both);
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("ex = %1%") % error.what());
    }
    // The file provider was built on the client manager and therefore goes before it.
    release("about to release _fileProvider", _fileProvider);
    release("about to release _clientManager", _clientManager);
    release("about to release _IPCClient", _IPCClient);
    release("about to release _mqttClient", _mqttClient);
    release("about to release _serviceWeb", _serviceWeb);
    release("about to release _azureIotHubClient", _azureIotHubClient);
    LOG_DET("<<");
}

// Keeps calls from reaching _clientManager where it is null. It throws instead of returning an
// error value, so a call in the wrong mode cannot be mistaken for a failed operation.
void CommunicationSystem::RequireServiceMode() const {
    if (_mode != Common::CodeModes::Service) throw std::logic_error(kUserModeRefusal);
}

// Downloads before StartFileProvider are outside the contract; they give nothing rather than crash.
FileProvider* CommunicationSystem::StartedFileProvider(const char* operation) const {
    // The mode is checked first: a wrong mode throws, while a missing provider is logged and gives
    // null. The returned pointer does not own the provider, and a later StartFileProvider makes it
    // invalid.
    RequireServiceMode();
    if (!_fileProvider) LOG_ERR(boost::format("%1% before the file provider was started") % operation);
    return _fileProvider.get();
}

Common::FileStatusCode CommunicationSystem::GetRemoteFileInformationStatus(
    const Common::FileInformationResponseInfo& response, const Common::FileVersionInformationRequest& request) {
    RequireServiceMode();
    // The manager's result is cast without a range check, so its values have to match those of
    // FileStatusCode.
    return static_cast<Common::FileStatusCode>(_clientManager->ValidateFileInformationResponse(response, request));
}

Common::FileStatusCode CommunicationSystem::GetRemoteFileInformationStatus(
    const Common::FileVersionInformationRequest& request) {
    RequireServiceMode();
    return static_cast<Common::FileStatusCode>(_clientManager->GetRemoteFileInformationStatus(request));
}

std::unique_ptr<Common::FileInformationResponseInfo> CommunicationSystem::GetRemoteFileInformation(
    const Common::FileInformationRequestInfo& request) {
    RequireServiceMode();
    return _clientManager->GetRemoteFileInformation(request);
}

std::unique_ptr<Common::AgentInstallerInfo> CommunicationSystem::GetAgentInstallerInfo(
    const Common::AgentInstallerRequestInfo& request, bool fromUpdateService) {
    RequireServiceMode();
    return _clientManager->GetAgentInstallerInfo(request, fromUpdateService);
}

// Picks the provider call by the numeric kind; 0, 1, 5, 6 and 7 are known. A kind such as 4
// reaches the default branch and gives nullptr, the same result as a provider that was not
// started, so a caller has to handle null in both cases.
std::unique_ptr<Common::DownloadFileResponseInfo> CommunicationSystem::DownloadFile(
    const Common::DownloadFileRequestInfo& request) {
    if (!StartedFileProvider("DownloadFile")) return nullptr;
    const std::int32_t identifier = request.identifier;
    const std::string& target = request.destination;
    switch (request.kind) {
        case 0:
            // Kind 0 is the one case that passes on the expected size; for the other kinds the
            // field in the request has no effect.
            return _fileProvider->DownloadPackageSync(identifier, target, true, request.expectedSize);
        case 1:
            return _fileProvider->DownloadCatalogSync(identifier, target, true);
        case 5:
            return _fileProvider->DownloadAgentInstallerSync(identifier, target, true);
        case 6:
            return _fileProvider->DownloadOgxAgentSync(identifier, target, true);
        case 7:
            return _fileProvider->DownloadAgentInstallerByOZESync(identifier, target, true);
        default:
            LOG_DET("DownloadFile default switch");
            return nullptr;
    }
}

bool CommunicationSystem::SendFilesInOutFolder() {
    RequireServiceMode();
    return _clientManager->SendFilesInOutFolder();
}

void CommunicationSystem::SetFileExtensionListToUpload(std::vector<std::string> extensions) {
    RequireServiceMode();
    _clientManager->SetFileExtensionListToUpload(extensions);
}

std::unique_ptr<std::string> CommunicationSystem::DownloadConfigurationString(std::int32_t profileId) {
    FileProvider* provider = StartedFileProvider("DownloadConfigurationString");
    // A provider that was not started gives null here without an exception; the log line from
    // StartedFileProvider names the operation.
    return provider ? provider->DownloadConfigurationString(profileId) : nullptr;
}

std::unique_ptr<std::string> CommunicationSystem::DownloadGatewaysString(std::int32_t id) {
    FileProvider* provider = StartedFileProvider("DownloadGatewaysString");
    return provider ? provider->DownloadGatewaysString(id) : nullptr;
}

std::unique_ptr<Common::DownloadFileResponseInfo> CommunicationSystem::DownloadPolicy(std::int32_t policyId) {
    FileProvider* provider = StartedFileProvider("DownloadPolicy");
    return provider ? provider->DownloadPolicy(policyId) : nullptr;
}

// Needs no mode check, because the constructor sets _IPCClient in every mode, with IPCCore or
// IPCUser behind it.
bool CommunicationSystem::IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) {
    return _IPCClient->IPCSendMessage(message, sessionId);
}

std::map<std::uint64_t, Common::UserProcessInfo> CommunicationSystem::GetUsersList() {
    return _IPCClient->GetUsersList();
}

void CommunicationSystem::SendAsyncProcessMessage(const Common::ProcessMessageRequest& request) {
    RequireServiceMode();
    _clientManager->SendAsyncProcessMessage(request);
    // Runs once the request has been handed to the manager. `callback` is a copy, so a
    // registration made meanwhile does not replace the function while it runs. Having none
    // registered is normal here and leaves no log line.
    if (const auto callback = CallbackCopy(_newSendAsyncProcessMessageCallback)) callback();
}

bool CommunicationSystem::SendProcessMessage(const Common::ProcessMessageRequest& request,
                                             Common::ProcessMessageResponse& response) {
    RequireServiceMode();
    return _clientManager->SendProcessMessage(request, response);
}

// An Azure connection is enough; otherwise an MQTT client has to be connected and serve remote
// messaging. SelectServerNotification applies the same test before it leaves the WebSocket alone.
bool CommunicationSystem::IsMessagingConnected() {
    std::lock_guard lock(_clientsMutex);
    if (_azureIotHubClient && _azureIotHubClient->IsConnected()) return true;
    return _mqttClient && _mqttClient->IsRemoteMessaging() && _mqttClient->IsConnected();
}

// The type of the argument selects the overload and with it the slot to fill. Each slot holds one
// callback, so registering again replaces the earlier one.
void CommunicationSystem::RegisterCallback(IPCCallback callback) {
    LOG_INF("IPCCallback registered");
    std::lock_guard lock(_callbacksMutex);
    _ipcCallback = std::move(callback);
}

void CommunicationSystem::RegisterCallback(NewNotifyCallback callback) {
    LOG_INF("NewNotifyCallback registered");
    std::lock_guard lock(_callbacksMutex);
    _newNotifyCallback = std::move(callback);
}

void CommunicationSystem::RegisterCallback(NewInstallerCallback callback) {
    LOG_INF("NewInstallerCallback registered");
    std::lock_guard lock(_callbacksMutex);
    _newInstallerCallback = std::move(callback);
}

void CommunicationSystem::RegisterCallback(NewSendAsyncProcessMessageCallback callback) {
    LOG_INF("NewSendAsyncProcessMessageCallback registered");
    std::lock_guard lock(_callbacksMutex);
    _newSendAsyncProcessMessageCallback = std::move(callback);
}

void CommunicationSystem::RegisterCallback(AgentRegisterCallback callback) {
    LOG_INF("AgentRegisterCallback registered");
    std::lock_guard lock(_callbacksMutex);
    _onAgentRegisterCallback = std::move(callback);
}

void CommunicationSystem::RegisterDeprovisionNotification(std::function<void()> callback) {
    LOG_DBG("AgentDeprovisionedCallback registered");
    {
        std::lock_guard lock(_callbacksMutex);
        // Copied here because the original is moved to the client manager below; swapping the two
        // steps would store an empty function.
        _agentDeprovisionedCallback = callback;
    }
    // Called after the callbacks mutex is released. Without a client manager, outside Service
    // mode, only the copy kept here remains.
    if (_clientManager) _clientManager->RegisterDeprovisionNotification(std::move(callback));
}

void CommunicationSystem::Set(const Common::CommunicationsInfo& info) {
    // Held until the manager has the settings too, so two concurrent calls cannot leave this
    // object and the manager with different ones.
    std::lock_guard lock(_settingsMutex);
    _communicationsInfo = info;
    if (_clientManager) _clientManager->Set(info);
}

// Lets one registration run at a time. A second caller does not wait: it gets false at once, so
// false can also mean that another attempt is still under way. The lock is held until the
// manager's call returns.
bool CommunicationSystem::RegisterAgent() {
    std::unique_lock lock(_registerMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        LOG_INF("Register agent in progress");
        return false;
    }
    RequireServiceMode();
    return _clientManager->RegisterAgent();
}

bool CommunicationSystem::SendProcessMessagesInQueue() {
    RequireServiceMode();
    return _clientManager->SendProcessMessagesInQueue();
}

int CommunicationSystem::GetCommunicationNodeCount() {
    std::lock_guard lock(_settingsMutex);
    return static_cast<int>(_communicationsInfo.serverAddresses.size());
}

// Prefers the current node, then the first configured address, and gives an empty text when
// neither exists. With no current node and the list "a", "b" the result is "a". SelectChannel
// searches this text to decide whether to drop the messaging clients.
std::string CommunicationSystem::ServerAddress() {
    std::lock_guard lock(_settingsMutex);
    if (!_communicationsInfo.currentNode.empty()) return _communicationsInfo.currentNode;
    return _communicationsInfo.serverAddresses.empty() ? std::string{} : _communicationsInfo.serverAddresses.front();
}

// Tells only the clients that exist at this moment; one created later does not learn the state
// from this call.
void CommunicationSystem::SetAgentUnregistered(bool unregistered) {
    std::lock_guard lock(_clientsMutex);
    if (_azureIotHubClient) _azureIotHubClient->SetAgentUnregistered(unregistered);
    if (_mqttClient) _mqttClient->SetAgentUnregistered(unregistered);
}

void CommunicationSystem::StartFileProvider() {
    RequireServiceMode();
    // A repeated call replaces the provider and destroys the former one, so no download may be
    // running on it.
    _fileProvider = std::make_unique<FileProvider>(
        [this](const std::string& fileName) { OnDownloadFinishedCallback(fileName); }, _clientManager, _dataBase);
}

// Creates the service on first use. It does not lock, so the caller must hold _clientsMutex, as
// InitWebSocket and StartRest do. Methods that should not bring the service into being test
// _serviceWeb directly instead.
ServiceHandler& CommunicationSystem::ServiceWeb() {
    if (!_serviceWeb) _serviceWeb = std::make_unique<ServiceHandler>();
    return *_serviceWeb;
}

void CommunicationSystem::InitWebSocket(std::weak_ptr<Common::IActionSystem> actionSystem,
                                        std::weak_ptr<IModuleValidator> moduleValidator,
                                        std::weak_ptr<Common::IModule> coreModule,
                                        std::weak_ptr<Common::IIdentificationSystem> identificationSystem) {
    // One missing object is enough to refuse, and this happens before ServiceWeb would create the
    // service. The references stay weak, so an object may still expire later.
    if (actionSystem.expired() || moduleValidator.expired() || coreModule.expired() || identificationSystem.expired()) {
        LOG_WRN("Invalid pointers");
        return;
    }
    std::lock_guard lock(_clientsMutex);
    ServiceWeb().InitWebSocket(std::move(actionSystem), std::move(moduleValidator), std::move(coreModule),
                               std::move(identificationSystem));
}

void CommunicationSystem::StartRest(std::weak_ptr<Common::IActionSystem> actionSystem,
                                    std::weak_ptr<IModuleValidator> moduleValidator,
                                    std::weak_ptr<Common::IModule> coreModule,
                                    std::weak_ptr<Common::IIdentificationSystem> identificationSystem) {
    std::uint16_t port = 0;
    {
        // The port is copied in its own scope so that the settings mutex is free again before
        // _clientsMutex is requested; the two are not held together here.
        std::lock_guard settings(_settingsMutex);
        port = _communicationsInfo.port;
    }
    std::lock_guard lock(_clientsMutex);
    ServiceWeb().StartRest(port, std::move(actionSystem), std::move(moduleValidator), std::move(coreModule),
                           std::move(identificationSystem));
}

void CommunicationSystem::StartWebSocket(std::weak_ptr<Common::IIdentificationSystem> identificationSystem) {
    LOG_DET(">>");
    {
        std::lock_guard lock(_clientsMutex);
        // Does nothing when neither InitWebSocket nor StartRest has created the service before.
        if (_serviceWeb) _serviceWeb->StartWebSocket(std::move(identificationSystem));
    }
    LOG_DET("<<");
}

void CommunicationSystem::StopServiceWebClient(int kind) {
    LOG_DBG("About to stop service web client");
    std::lock_guard lock(_clientsMutex);
    // `kind` is a value such as ServiceHandler::WebSocket or ServiceHandler::Both. The service
    // object itself stays and can be started again.
    if (_serviceWeb) _serviceWeb->Stop(kind);
}

std::uint16_t CommunicationSystem::RestPort() {
    std::lock_guard lock(_clientsMutex);
    // 0 is the answer when no service exists.
    return _serviceWeb ? _serviceWeb->RestPort() : 0;
}

bool CommunicationSystem::HasMqttClient() {
    std::lock_guard lock(_clientsMutex);
    return _mqttClient != nullptr;
}

bool CommunicationSystem::HasAzureIotClient() {
    std::lock_guard lock(_clientsMutex);
    return _azureIotHubClient != nullptr;
}

// Unlike IsMessagingConnected, this counts a connected MQTT client whether or not it serves remote
// messaging.
bool CommunicationSystem::IsMqttConnected() {
    std::lock_guard lock(_clientsMutex);
    return _mqttClient && _mqttClient->IsConnected();
}

void CommunicationSystem::OnNewIPCActionMessageCallback(Common::IPCMessage message) {
    const auto callback = CallbackCopy(_ipcCallback);
    if (!callback) {
        LOG_ERR("Unable to rise IPCMessage from communication system, no body handle the event");
        return;
    }
    callback(std::move(message));
}

bool CommunicationSystem::OnNewNotifyCallback(const Common::ActionParameters& parameters,
                                              const Common::TaskRequest::TaskScheduleType& schedule,
                                              ProductCodes product, std::uint32_t actionCode) {
    const auto callback = CallbackCopy(_newNotifyCallback);
    if (!callback) {
        LOG_ERR("Unable to rise OnNewNotifyCallback from communication system, no body handle the event");
        // No receiver means the task was not taken, and the client that delivered it learns this
        // from the false.
        return false;
    }
    return callback(parameters, schedule, product, actionCode);
}

void CommunicationSystem::OnNewInstallerCallback(const Common::ActionParameters& parameters,
                                                 Common::AgentInstallerCodes code) {
    const auto callback = CallbackCopy(_newInstallerCallback);
    if (!callback) {
        LOG_ERR("Unable to rise OnNewInstallerCallback from communication system, no handler for the event");
        return;
    }
    callback(parameters, code);
}

void CommunicationSystem::OnDownloadFinishedCallback(const std::string& fileName) {
    LOG_INF(boost::format("Download %1% finished successfully") % fileName);
}

// Unlike the other events, a missing receiver is an error that throws, after logging it. The
// exception passes through OnNewAgentRegisteredCallback to whoever delivered the answer, so an
// AgentRegisterCallback has to be registered before the first RegisterAgent.
void CommunicationSystem::RiseCallbackAgentRegister(RegisterVerdict verdict) {
    const auto callback = CallbackCopy(_onAgentRegisterCallback);
    if (!callback) {
        LOG_ERR("Unable to rise _onAgentRegisterCallback from communication system, no body handle the event");
        throw std::logic_error("Empty functor value changed callback");
    }
    callback(verdict);
}

}  // namespace Orvena::CORE
