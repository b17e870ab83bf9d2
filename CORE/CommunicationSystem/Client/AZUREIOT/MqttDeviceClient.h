#pragma once
// The device client over MQTT with TLS, speaking the hub's conventions: client id the device id,
// user name "<host>/<device id>/?api-version=...", the SAS token as password (renewed before it
// expires), cloud-to-device messages on "devices/<device id>/messages/devicebound/#" at QoS 1.
// Everything happens inside DoWork, on the caller's thread; reconnections back off
// exponentially with jitter until the retry limit, timed by the platform clock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CORE/CommunicationSystem/Client/AZUREIOT/IotHubCredentials.h"
#include "CORE/CommunicationSystem/Client/AZUREIOT/IotHubDeviceClient.h"
#include "Platform/Windows/Net/NameResolver.h"
#include "Platform/Windows/System/Clock.h"

struct mosquitto;
struct mosquitto_message;
typedef struct ssl_ctx_st SSL_CTX;

namespace Orvena::CORE {

struct IotHubMqttSettings {
    static constexpr std::uint16_t kPort = 8883;
    static constexpr const char* kApiVersion = "2021-04-12";
    // A token is valid this long and renewed this long before it runs out.
    static constexpr std::chrono::seconds kTokenLifetime{3600};
    static constexpr std::chrono::seconds kTokenRenewalMargin{300};
    // Back-off between connection attempts: doubling from the first, capped, each cut by a
    // random part of up to half so that many devices do not return together.
    static constexpr std::chrono::seconds kFirstRetryDelay{1};
    static constexpr std::chrono::seconds kLongestRetryDelay{60};
    // A connection whose session is not up by then counts as failed.
    static constexpr std::chrono::seconds kConnectTimeout{30};
};

class MqttDeviceClient final : public IotHubDeviceClient {
public:
    struct Endpoint {
        std::string host;
        std::uint16_t port = IotHubMqttSettings::kPort;
    };

    // Device clients for the hub each connection string names; `endpoint`, for tests, sends
    // them to another broker instead (the credentials stay those of the string).
    static IotHubDeviceClientFactory Factory(std::optional<Endpoint> endpoint = std::nullopt);

    MqttDeviceClient(IotHubDeviceCredentials credentials, Endpoint endpoint);
    ~MqttDeviceClient() override;

    bool SetOption(const std::string& name, const OptionValue& value) override;
    bool SetRetryPolicy(IotHubRetryPolicy policy, std::uint32_t timeoutLimitSeconds) override;
    bool SetMessageCallback(MessageCallback callback) override;
    bool SetConnectionStatusCallback(ConnectionStatusCallback callback) override;
    void DoWork() override;

    // The user name the hub expects of this device.
    std::string UserName() const;

private:
    static void OnConnect(struct mosquitto*, void* self, int returnCode);
    static void OnDisconnect(struct mosquitto*, void* self, int result);
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);

    void Connect();
    // The hub's name lookup ended or its time ran out: connects to the address found, or fails.
    void AwaitLookup();
    void ConnectTo(const std::string& address);
    void ConnectToNext();
    // Has DoWork try the next address of the hub's name, when there is one and the hub has not
    // answered yet; false otherwise (the failure stands).
    bool MoveOn(const std::string& why);
    SSL_CTX* MakeTlsContext();
    void Drop();
    // A connection still on its way: refused or out of time?
    void CheckConnecting();
    void Report(IotHubConnectionStatus status, IotHubConnectionStatusReason reason);
    // A failed or lost connection: tells the owner why and schedules the next attempt, or
    // gives up once the retry limit has passed since the first failure.
    // `why`, in words, names the cause in the line of an address left.
    void Failed(IotHubConnectionStatusReason reason, const std::string& why = "the connection failed");

    IotHubDeviceCredentials _credentials;
    Endpoint _endpoint;
    std::optional<std::string> _trustedCertificates;
    std::int32_t _keepAliveSeconds = 240;
    std::chrono::seconds _retryLimit{0};
    MessageCallback _onMessage;
    ConnectionStatusCallback _onStatus;

    struct mosquitto* _mosquitto = nullptr;
    SSL_CTX* _tls = nullptr;
    // The hub's name lookup, while it runs.
    std::unique_ptr<Platform::NameResolution> _lookup;
    bool _sessionUp = false;
    bool _failedThisConnection = false;
    bool _dropRequested = false;
    bool _gaveUp = false;
    Platform::Clock::SteadyTime _nextAttempt{};
    std::optional<Platform::Clock::SteadyTime> _failingSince;
    Platform::Clock::SteadyTime _renewAt{};
    Platform::Clock::SteadyTime _connectDeadline{};
    // The addresses found for the hub's name, the next to try and when the one tried has had
    // its share of the limit; whether the hub answered the CONNECT (no other address tried then),
    // and whether DoWork is to try the next address.
    std::vector<std::string> _addresses;
    std::size_t _nextAddress = 0;
    Platform::Clock::SteadyTime _addressDeadline{};
    bool _answered = false;
    bool _moveOn = false;
    int _attempt = 0;
    std::mt19937 _random{std::random_device{}()};
};

}  // namespace Orvena::CORE
