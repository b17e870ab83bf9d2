#pragma once
// Parameter names of the log's secret rule, each beside a harmless neighbour, with a value of its
// own that a test can look for in the log: what every channel's masking test sends.

namespace Orvena::Common::Testing {

struct SecretNameCase {
    const char* name;
    const char* value;
    bool secret;
};

inline constexpr SecretNameCase kSecretNameCases[] = {
    {"passphrase", "pp-s3cr3t-1", true},         {"pass", "pa-s3cr3t-2", true},       {"auth", "au-s3cr3t-3", true},
    {"encryptionKeyValue", "ek-s3cr3t-4", true}, {"ProxyPass", "pa-s3cr3t-5", true},  {"bypass", "plain-value-6", false},
    {"author", "plain-value-7", false},
};

}  // namespace Orvena::Common::Testing
