/*
 * Turns a hub connection string into the credentials and the time-limited password of an MQTT
 * session. ParseDeviceConnectionString extracts the three needed parts, and MakeSasToken signs the
 * device's address and an expiry with the decoded key, using UrlEncode for both resource and
 * signature. The functions keep no state.
 */
#include "CORE/CommunicationSystem/Client/AZUREIOT/IotHubCredentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <map>
#include <stdexcept>

#include "Platform/AgentCommon/TextConversions.h"

namespace Orvena::CORE {

std::optional<IotHubDeviceCredentials> ParseDeviceConnectionString(const std::string& connectionString) {
    std::map<std::string, std::string> parts;
    std::size_t start = 0;
    // With "A=1;B=2" start runs 0, 4, 8 and the loop ends, as 8 is past the size of 7. An empty
    // part has no "=" and is skipped.
    while (start <= connectionString.size()) {
        const auto end = std::min(connectionString.find(';', start), connectionString.size());
        const std::string part = connectionString.substr(start, end - start);
        // The value may itself hold "=" (Base64 padding): only the first one splits.
        const auto equals = part.find('=');
        // A repeated name keeps its last value; names are case-sensitive.
        if (equals != std::string::npos) parts[part.substr(0, equals)] = part.substr(equals + 1);
        start = end + 1;
    }
    // Indexing the map yields an empty string for an absent name, so one test covers both missing
    // and empty parts.
    IotHubDeviceCredentials credentials{parts["HostName"], parts["DeviceId"], parts["SharedAccessKey"]};
    if (credentials.hostName.empty() || credentials.deviceId.empty() || credentials.sharedAccessKey.empty()) {
        return std::nullopt;
    }
    return credentials;
}

std::string UrlEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index: "/" is 0x2F and gives %2F.
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return encoded;
}

std::string MakeSasToken(const IotHubDeviceCredentials& credentials, std::int64_t expirySeconds) {
    const std::string key = Common::Base64Decode(credentials.sharedAccessKey);
    if (key.empty()) throw std::invalid_argument("the shared access key is not Base64");
    const std::string resource = UrlEncode(credentials.hostName + "/devices/" + credentials.deviceId);
    const std::string expiry = std::to_string(expirySeconds);
    // Signs the very texts placed in sr and se below; encoding or formatting them differently
    // there would invalidate the signature.
    const std::string toSign = resource + "\n" + expiry;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(toSign.data()),
             toSign.size(), digest.data(), &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    // Only the length bytes written are encoded, 32 for SHA-256, not the whole buffer. The Base64
    // text ends in "=", which UrlEncode turns into %3D.
    const std::string signature =
        Common::Base64Encode(std::string(reinterpret_cast<const char*>(digest.data()), length));
    return "SharedAccessSignature sr=" + resource + "&sig=" + UrlEncode(signature) + "&se=" + expiry;
}

}  // namespace Orvena::CORE
