#pragma once
// A stand-in for the IoT hub's MQTT endpoint: a TLS mosquitto whose password file admits one
// device with its SAS token (computed here with the openssl tool, independently of the agent,
// for a fixed expiry) and a service account that sends cloud-to-device messages.
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/TestSupport/MosquittoBroker.h"

namespace Orvena::Testing {

struct IotHubDeviceIdentity {
    std::string hostName;
    std::string deviceId;
    // Base64, as in the connection string.
    std::string sharedAccessKey;
    // Seconds since 1970 that the device's token carries.
    std::int64_t expiry = 0;
};

class IotHubStandIn {
public:
    // The real hub's port; the stand-in listens on one of the fixture's ports instead.
    static constexpr std::uint16_t kHubPort = 8883;
    static constexpr const char* kApiVersion = "2021-04-12";

    IotHubStandIn(IotHubDeviceIdentity device, BrokerTlsFiles tls);
    void Start() { _broker->Start(); }
    void Stop() { _broker->Stop(); }
    std::uint16_t Port() const { return _broker->Port(); }
    const MosquittoBroker& Broker() const { return *_broker; }
    MosquittoBroker& Broker() { return *_broker; }

    std::string DeviceUserName() const;
    const std::string& DeviceToken() const { return _token; }
    std::string DeviceTopic() const { return "devices/" + _device.deviceId + "/messages/devicebound/"; }
    // "HostName=...;DeviceId=...;SharedAccessKey=..." of the device.
    std::string ConnectionString() const;

    // Publishes a cloud-to-device message to the device with mosquitto_pub.
    ProcessResult SendToDevice(const std::string& message) const;

    // The SAS token of a device for an expiry, made with the openssl tool.
    static std::string ComputeSasToken(const IotHubDeviceIdentity& device, const std::filesystem::path& workFolder);

private:
    IotHubDeviceIdentity _device;
    TempDir _work;
    std::string _token;
    BrokerAccount _service;
    std::unique_ptr<MosquittoBroker> _broker;
};

}  // namespace Orvena::Testing
