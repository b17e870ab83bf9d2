/*
 * Keeps the agent's cloud-to-device channel alive and passes each readable message to the remote
 * task processor. Initialize starts the service thread and builds the device client, and
 * StartWorkLoop then posts the loop that drives it. The connection is made inside DoWork, so
 * status changes and messages come back on the loop's thread and end in ConnectionStatusCallback
 * and HandleMessage. The flags that other threads may touch are atomic, and the retry callback has
 * its own mutex.
 */
#include "CORE/CommunicationSystem/Client/AZUREIOT/AzureIotClient.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/MqttDeviceClient.h"
#include "Platform/AgentCommon/IOService.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MemoryRelease.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::CORE {

namespace {

constexpr const char* kThreadName = "IOTConn";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A substring search, so a list such as "rhel fedora" matches too; the value must already be
// lower-cased.
bool NamesRedHat(const std::string& value) {
    for (const char* name : {"rhel", "redhat", "fedora", "centos"}) {
        if (value.find(name) != std::string::npos) return true;
    }
    return false;
}

// "key=value" lines; the value without its double quotes, lower-cased.
bool OsReleaseNamesRedHat(std::istream& lines) {
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        // Only the first "=" splits: the value keeps any later one out, as a split would.
        value = value.substr(0, value.find('='));
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        // ID_LIKE counts as well, so a derivative with an ID of its own is still found:
        // ID_LIKE="rhel fedora" becomes rhel fedora once the quotes are gone, and matches on rhel.
        // Keys are compared exactly, with no trimming or case folding.
        if ((key == "ID" || key == "ID_LIKE") && NamesRedHat(Lower(value))) return true;
    }
    return false;
}

}  // namespace

// _processor is built from the members, not from the parameters already moved from, so
// _productTask and _installer must stay declared before it in the class. An empty factory selects
// the MQTT client.
AzureIoTClient::AzureIoTClient(std::string connectionString, ProductTaskCallback productTask,
                               InstallerCallback installer, IotHubDeviceClientFactory factory)
    : _connectionString(std::move(connectionString)),
      _productTask(std::move(productTask)),
      _installer(std::move(installer)),
      _processor(_productTask, _installer),
      _service(std::make_unique<Common::IO::IOService>(kThreadName)),
      _factory(factory ? std::move(factory) : MqttDeviceClient::Factory()) {}

AzureIoTClient::~AzureIoTClient() {
    // Set before the stop request, so that a loop woken from its pause already sees the flag and
    // leaves.
    _stopping = true;
    _stop.request_stop();
    // The loop leaves after its current pass; only then does the device client go.
    _service->Stop();
    // Reset by hand because _deviceClient is declared before the processor and the mutex: left to
    // the default order, it would outlive the members its callbacks reach through this.
    _deviceClient.reset();
}

bool AzureIoTClient::Initialize() {
    // Checked before the service starts, so a refused call leaves no thread behind.
    if (_agentUnregistered) {
        LOG_ERR("Failed to initialize the platform beacuse the client is blocked the Agent is not registed");
        return false;
    }
    _service->Start();
    return InitializeClient();
}

// True means the client is set up, not that it is connected: IsConnected turns true only once an
// Authenticated status arrives from DoWork.
bool AzureIoTClient::InitializeClient() {
    // The connection string carries the device's key: only its masked form is logged.
    LOG_DBG(boost::format("Try to establish connection to %1%") % Common::LogSanitizer::Excerpt(_connectionString));
    LOG_INF("Try to establish connection to HUB");
    _deviceClient = _factory ? _factory(_connectionString) : nullptr;
    if (!_deviceClient) {
        LOG_ERR("Failed to create IoT Hub client");
        return false;
    }
    // The MQTT client trusts exactly the certificates given here in place of the agent's own
    // trust, so a bundle that can't be opened fails the initialization. Elsewhere the option stays
    // unset and the agent's trust applies.
    if (IsRedHatBased()) {
        try {
            const auto path = CaBundlePath();
            std::ifstream file(path, std::ios::binary);
            if (!file) throw std::runtime_error("Failed to open CA certificate file: " + path.string());
            std::ostringstream text;
            text << file.rdbuf();
            if (!file.good() && !file.eof()) throw std::runtime_error("Failed to read CA certificate file: " + path.string());
            _deviceClient->SetOption("TrustedCerts", text.str());
        } catch (const std::exception& e) {
            LOG_ERR(boost::format("Error loading CA cert: %1%") % e.what());
            return false;
        }
    } else {
        LOG_INF("System is not Red Hat based, skipping CA cert load.");
    }
    // The MQTT client checks the type held by the option's variant: keepalive must be an int32 and
    // logtrace a bool, or the option is refused.
    _deviceClient->SetOption("keepalive", AzureIoTLimits::kKeepAliveSeconds);
    _deviceClient->SetOption("logtrace", false);
    // Counted from the first failure of a row: the MQTT client reports RetryExpired at the first
    // failure that comes 120 seconds or more after it, and a successful connection resets the
    // count.
    _deviceClient->SetRetryPolicy(IotHubRetryPolicy::ExponentialBackoffWithJitter,
                                  AzureIoTLimits::kRetryTimeoutLimitSeconds);
    if (!_deviceClient->SetMessageCallback([this](const IotHubMessage& message) { return HandleMessage(message); })) {
        LOG_ERR("Failed to set message callback");
        return false;
    }
    _deviceClient->SetConnectionStatusCallback(
        [this](IotHubConnectionStatus status, IotHubConnectionStatusReason reason) { ConnectionStatusCallback(status, reason); });
    return true;
}

void AzureIoTClient::StartWorkLoop() {
    // The loop is one task that does not return until _stopping is set, so it holds the service's
    // thread for the client's whole life.
    _service->Post([this] { WorkLoop(); });
}

void AzureIoTClient::WorkLoop() {
    if (Common::Logger* logger = Common::Logger::GetInstance()) {
        logger->RegisterThreadName(std::this_thread::get_id(), kThreadName);
    }
    const auto stop = _stop.get_token();
    while (!_stopping) {
        // Without a device client, as after a failed creation, the loop just idles.
        if (_deviceClient) _deviceClient->DoWork();
        Platform::GetClock().SleepFor(AzureIoTLimits::kWorkInterval, stop);
    }
}

void AzureIoTClient::SetRetryExhaustedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(_callbackMutex);
    _retryExhausted = std::move(callback);
}

bool AzureIoTClient::ConnectionStringDiffers(const std::string& connectionString) const {
    // Compares the raw text: the same parts in another order count as a different string.
    return _connectionString != connectionString;
}

void AzureIoTClient::ConnectionStatusCallback(IotHubConnectionStatus status, IotHubConnectionStatusReason reason) {
    if (status == IotHubConnectionStatus::Authenticated) {
        _connected = true;
        LOG_INF("Connected to Azure IoT Hub");
        return;
    }
    _connected = false;
    const auto number = static_cast<std::int32_t>(reason);
    switch (reason) {
    // Also reported by the MQTT client's planned renewal, which drops the session and reconnects
    // with a fresh token.
    case IotHubConnectionStatusReason::ExpiredSasToken:
        LOG_WRN("IoT Hub: SAS token expired. SDK is reconnecting with new token.");
        break;
    case IotHubConnectionStatusReason::BadCredential:
        LOG_ERR("IoT Hub: bad credential. Verify the connection string.");
        break;
    // The MQTT client makes no further attempt after this, so coming back depends on the callback.
    case IotHubConnectionStatusReason::RetryExpired: {
        LOG_ERR("IoT Hub: SDK retry policy exhausted. Triggering re-registration.");
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> guard(_callbackMutex);
            // Copied under the lock and called outside it, so the callback may itself call
            // SetRetryExhaustedCallback without deadlocking.
            callback = _retryExhausted;
        }
        if (callback) callback();
        break;
    }
    case IotHubConnectionStatusReason::NoNetwork:
        LOG_WRN(boost::format("IoT Hub: no network. SDK will retry with backoff. Reason: %1%") % number);
        break;
    case IotHubConnectionStatusReason::CommunicationError:
        LOG_WRN(boost::format("IoT Hub: communication error. SDK will retry. Reason: %1%") % number);
        break;
    case IotHubConnectionStatusReason::NoPingResponse:
        LOG_WRN(boost::format("IoT Hub: ping timeout. SDK will retry. Reason: %1%") % number);
        break;
    // Takes the reasons without a case of their own, such as DeviceDisabled, logged as 1.
    default:
        LOG_WRN(boost::format("IoT Hub disconnected. Reason: %1%. SDK will retry.") % number);
        break;
    }
}

IotHubMessageDisposition AzureIoTClient::HandleMessage(const IotHubMessage& message) {
    // Tested before any parsing, so an unregistered agent runs no task. The MQTT client ignores
    // the disposition, so there Abandoned brings no redelivery.
    if (_agentUnregistered || !message.body) return IotHubMessageDisposition::Abandoned;
    const std::string& text = *message.body;
    try {
        const auto tree = _processor.ReadPublishJson(text);
        const bool task = _processor.ProcessPublishTree(tree.get());
        // A task's parameters may hold secrets, and a message may be large: quoted masked and cut
        // short, as on every channel. A message that was no task taken by a module (sent at will
        // by whoever may send to the device) is quoted once a minute, with the count of the rest.
        const auto line = boost::format("Message received: %1%") % Common::LogSanitizer::Excerpt(text);
        if (task) {
            LOG_INF(line);
        } else {
            ORV_LOG_THROTTLED(Common::Logger::Information, "iot-no-task", line);
        }
    } catch (const std::exception& e) {
        // Handed over is accepted: a task that fails in its module is not the hub's to redeliver.
        LOG_ERR(boost::format("Processing the message failed: %1%") % Common::LogSanitizer::Excerpt(e.what()));
    }
    // Outside the try, so it runs after a failed message as well as a handled one.
    Common::ReleaseFreeMemoryAfter(text.size());
    return IotHubMessageDisposition::Accepted;
}

bool AzureIoTClient::IsRedHatBased() {
    const auto osRelease = Platform::MapPath(std::string_view("C:\\etc\\os-release"));
    // A file that is absent or names no such system does not settle it: the release file below is
    // tried next.
    if (std::ifstream lines(osRelease); lines && OsReleaseNamesRedHat(lines)) return true;
    if (std::ifstream release(Platform::MapPath(std::string_view("C:\\etc\\redhat-release"))); release) {
        std::ostringstream text;
        text << release.rdbuf();
        // Looks for "red hat" with the space, as in "Red Hat Enterprise Linux"; the one-word
        // spelling belongs to the os-release check.
        return Lower(text.str()).find("red hat") != std::string::npos;
    }
    return false;
}

std::filesystem::path AzureIoTClient::CaBundlePath() {
    return Platform::MapPath(std::string_view("C:\\etc\\pki\\ca-trust\\extracted\\pem\\tls-ca-bundle.pem"));
}

}  // namespace Orvena::CORE
