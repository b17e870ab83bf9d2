#pragma once
// The IoT hub push channel: the agent as one hub device, every cloud-to-device message handed
// to the remote task processor. The device client's work function runs every 100 ms on the
// client's own thread "IOTConn", where all of its callbacks run too.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "CORE/CommunicationSystem/Client/AZUREIOT/IotHubDeviceClient.h"
#include "CORE/CommunicationSystem/Client/RemoteTaskProcessor.h"

namespace Orvena::Common::IO {
class IOService;
}

namespace Orvena::CORE {

struct AzureIoTLimits {
    // Between two calls of the device client's work function.
    static constexpr std::chrono::milliseconds kWorkInterval{100};
    static constexpr std::int32_t kKeepAliveSeconds = 60;
    // The device client gives up reconnecting after this and reports the retry expired.
    static constexpr std::uint32_t kRetryTimeoutLimitSeconds = 120;
};

class AzureIoTClient {
public:
    // `factory` makes the device client; by default the one over MQTT with TLS.
    AzureIoTClient(std::string connectionString, ProductTaskCallback productTask, InstallerCallback installer,
                   IotHubDeviceClientFactory factory = {});
    // Stops the work loop (after its current pass) before the device client goes.
    ~AzureIoTClient();
    AzureIoTClient(const AzureIoTClient&) = delete;
    AzureIoTClient& operator=(const AzureIoTClient&) = delete;

    bool Initialize();
    bool InitializeClient();
    void StartWorkLoop();
    void SetRetryExhaustedCallback(std::function<void()> callback);
    bool IsConnected() const { return _connected; }
    bool ConnectionStringDiffers(const std::string& connectionString) const;
    // While set, messages are abandoned and Initialize refuses to start.
    void SetAgentUnregistered(bool unregistered) { _agentUnregistered = unregistered; }

    void ConnectionStatusCallback(IotHubConnectionStatus status, IotHubConnectionStatusReason reason);
    IotHubMessageDisposition HandleMessage(const IotHubMessage& message);

    // The machine counts as Red Hat based by its "/etc/os-release" or "/etc/redhat-release"
    // (on drive C: of the platform).
    static bool IsRedHatBased();
    // The CA bundle of such a system.
    static std::filesystem::path CaBundlePath();

private:
    void WorkLoop();

    std::string _connectionString;
    std::unique_ptr<IotHubDeviceClient> _deviceClient;
    std::atomic<bool> _connected{false};
    std::atomic<bool> _stopping{false};
    ProductTaskCallback _productTask;
    InstallerCallback _installer;
    RemoteTaskProcessor _processor;
    std::unique_ptr<Common::IO::IOService> _service;
    std::mutex _callbackMutex;
    std::function<void()> _retryExhausted;
    std::atomic<bool> _agentUnregistered{false};
    IotHubDeviceClientFactory _factory;
    std::stop_source _stop;
};

}  // namespace Orvena::CORE
