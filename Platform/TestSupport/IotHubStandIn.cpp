/*
 * Sets up an MQTT broker over TLS that refuses anonymous clients and knows two accounts: a device,
 * whose password is its SAS token, and a service. The constructor signs the token once and hands
 * both accounts to the broker, so the expiry is fixed for the object's life. The signing runs
 * through openssl in steps that pass files along in the work folder.
 */
#include "Platform/TestSupport/IotHubStandIn.h"

#include <cctype>
#include <random>
#include <stdexcept>

namespace Orvena::Testing {

namespace {

// Kept apart from the agent's own encoder on purpose: the token is checked against this one.
std::string PercentEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            // The unsigned byte keeps the shift in range above 0x7F; '/' (0x2F) becomes "%2F".
            encoded += {'%', kHex[c >> 4], kHex[c & 0x0F]};
        }
    }
    return encoded;
}

// Throws on a non-zero exit, so ComputeSasToken stops before it reads a file that a failed step
// did not write.
std::string Openssl(const std::vector<std::string>& arguments) {
    const ProcessResult result = RunProcess("/usr/bin/openssl", arguments);
    if (result.exitStatus != 0) throw std::runtime_error("openssl failed: " + result.output);
    return result.output;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string IotHubStandIn::ComputeSasToken(const IotHubDeviceIdentity& device, const std::filesystem::path& workFolder) {
    const auto keyText = workFolder / "key.b64";
    const auto keyBytes = workFolder / "key.bin";
    const auto toSign = workFolder / "to-sign.txt";
    const auto signature = workFolder / "signature.bin";
    WriteFile(keyText, device.sharedAccessKey + "\n");
    Openssl({"base64", "-d", "-A", "-in", keyText.string(), "-out", keyBytes.string()});
    std::string hexKey;
    // The hexkey option takes hex digits, so each key byte becomes exactly two: 0x0A gives "0a".
    for (const unsigned char c : ReadFile(keyBytes)) {
        static constexpr char kHex[] = "0123456789abcdef";
        hexKey += {kHex[c >> 4], kHex[c & 0x0F]};
    }
    const std::string resource = PercentEncode(device.hostName + "/devices/" + device.deviceId);
    // The signed text is the encoded resource, a newline and the expiry, with no newline at the
    // end; one more byte would change the signature.
    WriteFile(toSign, resource + "\n" + std::to_string(device.expiry));
    Openssl({"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + hexKey, "-binary", "-out", signature.string(),
             toSign.string()});
    const std::string base64 = Trimmed(Openssl({"base64", "-A", "-in", signature.string()}));
    // Base64 may hold '+', '/' and '=', which must be encoded inside the token's fields.
    return "SharedAccessSignature sr=" + resource + "&sig=" + PercentEncode(base64) + "&se=" +
           std::to_string(device.expiry);
}

IotHubStandIn::IotHubStandIn(IotHubDeviceIdentity device, BrokerTlsFiles tls) : _device(std::move(device)) {
    // Reads _device, as the parameter has been moved from.
    _token = ComputeSasToken(_device, _work.Path());
    std::random_device random;
    _service = {"hub-service", "service-" + std::to_string(random()) + std::to_string(random())};
    BrokerOptions options;
    options.allowAnonymous = false;
    options.tls = std::move(tls);
    options.accounts = {{DeviceUserName(), _token}, _service};
    _broker = std::make_unique<MosquittoBroker>(options);
}

std::string IotHubStandIn::DeviceUserName() const {
    return _device.hostName + "/" + _device.deviceId + "/?api-version=" + kApiVersion;
}

std::string IotHubStandIn::ConnectionString() const {
    return "HostName=" + _device.hostName + ";DeviceId=" + _device.deviceId + ";SharedAccessKey=" + _device.sharedAccessKey;
}

// Sends as the service account and returns the result unchecked, so the caller must look at the
// exit status.
ProcessResult IotHubStandIn::SendToDevice(const std::string& message) const {
    return _broker->Publish(DeviceTopic(), message, 1, _service);
}

}  // namespace Orvena::Testing
