#pragma once
// Masks secrets in text before it reaches a log: REST bodies, connection settings, SAS tokens.
#include <string>
#include <string_view>

namespace Orvena::Common {

class LogSanitizer {
public:
    // The text with the value of every secret-bearing key replaced by "***". Keys are found in
    // JSON ("token": "..." or a bare value) and in key=value text (up to the next "&", ";", ",",
    // quote or white space). A key is secret-bearing when, compared without regard to case, it
    // is one of the secret names or ends in "token", "password", "secret" or "key" with a
    // separator or a capital before it ("agentToken", "proxy_password", "SharedAccessKey").
    static std::string Sanitize(std::string_view text);

    // Whether a key names a secret, as Sanitize decides it.
    static bool IsSecretKey(std::string_view key);

    static constexpr const char* kMask = "***";
};

}  // namespace Orvena::Common
