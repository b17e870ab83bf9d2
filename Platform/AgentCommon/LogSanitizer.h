#pragma once
// Masks secrets in text before it reaches a log: REST bodies, connection settings, SAS tokens.
#include <cstddef>
#include <string>
#include <string_view>

namespace Orvena::Common {

class LogSanitizer {
public:
    // The text with the value of every secret-bearing key replaced by "***". Keys are found in
    // JSON ("token": "..." or a bare value), in JSON carried inside a JSON string (\"token\":
    // \"...\", as a hub message carries its task) and in key=value text (up to the next "&",
    // ";", ",", quote or white space). A key is secret-bearing when, compared without regard to
    // case:
    // - it is one of the secret names: token, password, passwd, pwd, pass, secret, auth,
    //   authorization, sig, key, apikey, privatekey, sharedaccesskey, sharedaccesssignature,
    //   credential, credentials;
    // - it holds "password", "passwd", "passphrase", "secret", "token", "credential" or
    //   "encryptionkey" anywhere ("AdminPassword1", "sshPassphrase", "diskEncryptionKeyId");
    // - it ends in "key", "pwd", "pass", "auth" or "authorization" with a separator ("_", "-",
    //   ".") before it or starting with a capital ("SharedAccessKey", "proxy_pwd", "ProxyPass",
    //   "basic_auth", "ProxyAuthorization"; "monkey", "bypass", "compass" and "author" are no
    //   secrets, nor is "passThrough": "pass" and "auth" at the start of a longer name are not
    //   looked at);
    // - or it is such a name followed by "value" ("encryptionKeyValue", "pass_value").
    static std::string Sanitize(std::string_view text);

    // Whether a key (a JSON key, a task parameter's name) names a secret, as Sanitize decides it.
    // Every channel that logs task parameters masks by this one rule.
    static bool IsSecretKey(std::string_view key);

    // Outside text as the log quotes it: sanitized and, when longer than kExcerptBytes, cut
    // there with its full length noted, so a huge message never floods the log.
    static std::string Excerpt(std::string_view text);

    static constexpr const char* kMask = "***";
    static constexpr std::size_t kExcerptBytes = 300;
};

}  // namespace Orvena::Common
