#pragma once
// The one object through which the agent reaches the management server and the user-session
// channel. It holds no protocol logic: each operation forwards to the component that implements
// it. In the service process it also chooses the push channel after every register answer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "Base/Common/Modules/ProductCodes.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/IotHubDeviceClient.h"
#include "CORE/CommunicationSystem/Client/RegisterRecords.h"
#include "CORE/CommunicationSystem/Client/RegisterVerdict.h"
#include "CORE/CommunicationSystem/Client/RemoteTaskProcessor.h"
#include "CORE/CommunicationSystem/IPC/IPCTimes.h"

namespace Orvena::Common {
class IDataBase;
class IIdentificationSystem;
class IActionSystem;
class IModule;
}  // namespace Orvena::Common

namespace Orvena::CORE {

class ClientManager;
class FileProvider;
class MqttClient;
class ServiceHandler;
class AzureIoTClient;
class IModuleValidator;

class CommunicationSystem : public Common::ICommunicationSystem {
public:
    using AgentRegisterCallback = std::function<void(RegisterVerdict)>;
    using IPCCallback = std::function<void(Common::IPCMessage)>;
    using NewInstallerCallback = InstallerCallback;
    using NewNotifyCallback = ProductTaskCallback;
    using NewSendAsyncProcessMessageCallback = std::function<void()>;

    // `ipcTimes`: the inter-process channel's times; tests shorten them.
    CommunicationSystem(std::weak_ptr<Common::IDataBase> dataBase, Common::CodeModes mode,
                        std::weak_ptr<Common::IIdentificationSystem> identificationSystem, IpcTimes ipcTimes = {});
    ~CommunicationSystem() override;
    CommunicationSystem(const CommunicationSystem&) = delete;
    CommunicationSystem& operator=(const CommunicationSystem&) = delete;

    // Common::IFileProvider
    Common::FileStatusCode GetRemoteFileInformationStatus(const Common::FileInformationResponseInfo& response,
                                                          const Common::FileVersionInformationRequest& request) override;
    Common::FileStatusCode GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest& request) override;
    std::unique_ptr<Common::FileInformationResponseInfo> GetRemoteFileInformation(
        const Common::FileInformationRequestInfo& request) override;
    std::unique_ptr<Common::AgentInstallerInfo> GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo& request,
                                                                      bool fromUpdateService) override;
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadFile(const Common::DownloadFileRequestInfo& request) override;
    bool SendFilesInOutFolder() override;
    void SetFileExtensionListToUpload(std::vector<std::string> extensions) override;
    std::unique_ptr<std::string> DownloadConfigurationString(std::int32_t profileId) override;
    std::unique_ptr<std::string> DownloadGatewaysString(std::int32_t id) override;
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadPolicy(std::int32_t policyId) override;

    // Common::ICommunicationIPC
    bool IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) override;
    std::map<std::uint64_t, Common::UserProcessInfo> GetUsersList() override;

    // Common::ICommunicationSystem
    void SendAsyncProcessMessage(const Common::ProcessMessageRequest& request) override;
    bool SendProcessMessage(const Common::ProcessMessageRequest& request, Common::ProcessMessageResponse& response) override;
    bool IsMessagingConnected() override;

    void RegisterCallback(IPCCallback callback);
    void RegisterCallback(NewNotifyCallback callback);
    void RegisterCallback(NewInstallerCallback callback);
    void RegisterCallback(NewSendAsyncProcessMessageCallback callback);
    void RegisterCallback(AgentRegisterCallback callback);
    void RegisterDeprovisionNotification(std::function<void()> callback);

    void Set(const Common::CommunicationsInfo& info);
    // Never waits for a running registration: false at once while one runs.
    bool RegisterAgent();
    bool SendProcessMessagesInQueue();
    int GetCommunicationNodeCount();
    void SetAgentUnregistered(bool unregistered);
    void StartFileProvider();
    void InitWebSocket(std::weak_ptr<Common::IActionSystem> actionSystem, std::weak_ptr<IModuleValidator> moduleValidator,
                       std::weak_ptr<Common::IModule> coreModule,
                       std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    void StartRest(std::weak_ptr<Common::IActionSystem> actionSystem, std::weak_ptr<IModuleValidator> moduleValidator,
                   std::weak_ptr<Common::IModule> coreModule,
                   std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    void StartWebSocket(std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    // 0 the local REST task service, 1 the WebSocket channel, 2 both.
    void StopServiceWebClient(int kind);

    // Push-channel selection.
    void OnNewAgentRegisteredCallback(const RegisterResponse& response);
    void MqttManager(const MqttConnectionInfo& info);
    void ResetMqttClient(MqttConnectionInfo info);
    void CreateAzureIotClient(const std::string& connectionText);
    void StopMqttClient();
    void StopAzureIotClient();
    bool DisconnectMessagingClients();
    void OnMqttConnectionClosed();

    // For tests: the local REST service's port while it runs, else 0.
    std::uint16_t RestPort();
    bool HasMqttClient();
    bool HasAzureIotClient();
    bool IsMqttConnected();
    // For tests: how IoT hub clients made from now on reach their hub.
    void SetIotHubDeviceClientFactory(IotHubDeviceClientFactory factory);

private:
    void RequireServiceMode() const;
    FileProvider* StartedFileProvider(const char* operation) const;
    void OnNewIPCActionMessageCallback(Common::IPCMessage message);
    bool OnNewNotifyCallback(const Common::ActionParameters& parameters,
                             const Common::TaskRequest::TaskScheduleType& schedule, ProductCodes product,
                             std::uint32_t actionCode);
    void OnNewInstallerCallback(const Common::ActionParameters& parameters, Common::AgentInstallerCodes code);
    void OnDownloadFinishedCallback(const std::string& fileName);
    void RiseCallbackAgentRegister(RegisterVerdict verdict);
    void SelectChannel(const RegisterResponse& response);
    void SelectServerNotification(const RegisterResponse& response);
    void OnAzureRetryExhausted();
    std::string ServerAddress();
    ServiceHandler& ServiceWeb();
    // The channel ends and push clients raise callbacks from their own threads while the core
    // still registers them: a callback is copied under the lock and called outside it.
    template <typename Callback>
    Callback CallbackCopy(const Callback& callback) {
        std::lock_guard lock(_callbacksMutex);
        return callback;
    }

    AgentRegisterCallback _onAgentRegisterCallback;
    const Common::CodeModes _mode;
    Common::CommunicationsInfo _communicationsInfo;
    IPCCallback _ipcCallback;
    NewInstallerCallback _newInstallerCallback;
    NewNotifyCallback _newNotifyCallback;
    NewSendAsyncProcessMessageCallback _newSendAsyncProcessMessageCallback;
    std::mutex _registerMutex;
    std::mutex _settingsMutex;
    std::mutex _callbacksMutex;
    std::shared_ptr<Common::ICommunicationIPC> _IPCClient;
    std::shared_ptr<ClientManager> _clientManager;
    std::unique_ptr<FileProvider> _fileProvider;
    std::unique_ptr<MqttClient> _mqttClient;
    std::unique_ptr<ServiceHandler> _serviceWeb;
    std::unique_ptr<AzureIoTClient> _azureIotHubClient;
    std::weak_ptr<Common::IDataBase> _dataBase;
    std::weak_ptr<Common::IIdentificationSystem> _identificationSystem;
    bool _mqttStartPending = false;
    std::function<void()> _agentDeprovisionedCallback;
    std::atomic<bool> _iotReRegistrationRequested{false};
    std::string _lastAzureConnectionText;
    bool _firstRegisterAnswerPending = true;
    IotHubDeviceClientFactory _iotHubDeviceClientFactory;
    // Guards the push clients and the service handler: action workers, the registration thread
    // and the clients' own threads reach them at once. A client may be destroyed under it: no
    // client thread ever takes it (the MQTT close notification goes through the thread below).
    std::recursive_mutex _clientsMutex;
    // The MQTT close notification arrives on that client's I/O thread; its release runs here so
    // the I/O thread never waits for the facade.
    void CloseReleaseLoop();
    std::mutex _closeMutex;
    std::condition_variable _closeCondition;
    bool _closePending = false;
    bool _closeStop = false;
    std::thread _closeThread;
};

}  // namespace Orvena::CORE
