#pragma once
// The device-client boundary of the IoT hub channel, shaped as the hub's device SDK is: a
// client made from a device connection string, options by name, a retry policy, message and
// connection-status callbacks, and a work function that the owner's thread calls regularly
// (every callback runs inside it).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace Orvena::CORE {

enum class IotHubConnectionStatus {
    Authenticated,
    Unauthenticated,
};

// Values as the SDK numbers them.
enum class IotHubConnectionStatusReason : std::int32_t {
    ExpiredSasToken = 0,
    DeviceDisabled = 1,
    BadCredential = 2,
    RetryExpired = 3,
    NoNetwork = 4,
    CommunicationError = 5,
    ConnectionOk = 6,
    NoPingResponse = 7,
};

enum class IotHubMessageDisposition {
    Accepted,
    Rejected,
    // The hub may deliver the message again.
    Abandoned,
};

enum class IotHubRetryPolicy {
    ExponentialBackoffWithJitter,
};

// A cloud-to-device message; no body when it could not be read.
struct IotHubMessage {
    std::optional<std::string> body;
};

class IotHubDeviceClient {
public:
    using OptionValue = std::variant<std::string, std::int32_t, bool>;
    using MessageCallback = std::function<IotHubMessageDisposition(const IotHubMessage&)>;
    using ConnectionStatusCallback = std::function<void(IotHubConnectionStatus, IotHubConnectionStatusReason)>;

    virtual ~IotHubDeviceClient() = default;

    // "TrustedCerts" (PEM text), "keepalive" (seconds), "logtrace" (bool); false when refused.
    virtual bool SetOption(const std::string& name, const OptionValue& value) = 0;
    virtual bool SetRetryPolicy(IotHubRetryPolicy policy, std::uint32_t timeoutLimitSeconds) = 0;
    virtual bool SetMessageCallback(MessageCallback callback) = 0;
    virtual bool SetConnectionStatusCallback(ConnectionStatusCallback callback) = 0;
    // Connects, sends, receives and retries as far as it can without blocking for long.
    virtual void DoWork() = 0;
};

// Makes a device client from a device connection string; null when the string is unusable.
using IotHubDeviceClientFactory = std::function<std::unique_ptr<IotHubDeviceClient>(const std::string&)>;

}  // namespace Orvena::CORE
