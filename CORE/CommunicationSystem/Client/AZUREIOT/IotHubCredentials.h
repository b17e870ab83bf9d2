#pragma once
// The device's identity in a hub connection string and the SAS token it signs in with.
#include <cstdint>
#include <optional>
#include <string>

namespace Orvena::CORE {

struct IotHubDeviceCredentials {
    std::string hostName;
    std::string deviceId;
    // Base64 text, as the connection string carries it.
    std::string sharedAccessKey;
};

// "HostName=...;DeviceId=...;SharedAccessKey=..." in any order; nothing when one of the three
// is missing or empty.
std::optional<IotHubDeviceCredentials> ParseDeviceConnectionString(const std::string& connectionString);

// Percent-encoding of everything but the unreserved characters of RFC 3986.
std::string UrlEncode(const std::string& text);

// "SharedAccessSignature sr=<resource>&sig=<signature>&se=<expiry>": the resource is the
// URL-encoded "<host>/devices/<device id>", the signature the URL-encoded Base64 of the
// HMAC-SHA256, keyed with the decoded key, of the resource, a line feed and the expiry (seconds
// since 1970). Throws std::invalid_argument when the key is not Base64.
std::string MakeSasToken(const IotHubDeviceCredentials& credentials, std::int64_t expirySeconds);

}  // namespace Orvena::CORE
