#pragma once
// The log's secret rule as every channel's masking test sends it: task parameters, each secret
// one beside a harmless neighbour of the same form. A secret case's marker must never reach the
// log; a neighbour's marker must, readable. Values that hold JSON text reach the log as JSON on
// the local task service, as JSON inside a string in an MQTT message and as JSON inside a string
// inside a string in a hub message.
#include <string>

namespace Orvena::Common::Testing {

struct SecretNameCase {
    const char* name;
    const char* value;
    // What of the value is looked for in the log: the secret, or the neighbour's readable part.
    const char* marker;
    bool secret;
    // How the name is written in the message's JSON text, when not as itself: an escape that the
    // rule must decode.
    const char* spelling = nullptr;
};

inline constexpr SecretNameCase kSecretNameCases[] = {
    // Names.
    {"passphrase", "s3cr3t-01", "s3cr3t-01", true},
    {"pass", "s3cr3t-02", "s3cr3t-02", true},
    {"auth", "s3cr3t-03", "s3cr3t-03", true},
    {"encryptionKeyValue", "s3cr3t-04", "s3cr3t-04", true},
    {"ProxyPass", "s3cr3t-05", "s3cr3t-05", true},
    {"bypass", "plain-05", "plain-05", false},
    {"author", "plain-06", "plain-06", false},
    {"pass_phrase", "s3cr3t-07", "s3cr3t-07", true},
    {"phrase", "plain-07", "plain-07", false},
    {"privkey", "s3cr3t-08", "s3cr3t-08", true},
    {"privateKey", "s3cr3t-09", "s3cr3t-09", true},
    {"privacy", "plain-09", "plain-09", false},
    {"signingkey", "s3cr3t-10", "s3cr3t-10", true},
    {"signingAlgorithm", "plain-10", "plain-10", false},
    // A name written with an escape is compared decoded.
    {"password", "s3cr3t-11", "s3cr3t-11", true, "pass\\u0077ord"},
    {"compass", "plain-11", "plain-11", false, "com\\u0070ass"},
    // JSON text in a value: a secret name's whole value goes, whatever it holds.
    {"settings", R"({"auth":{"user":"u","value":"s3cr3t-12"}})", "s3cr3t-12", true},
    {"settingsOfAuthor", R"({"author":{"user":"u","value":"plain-12"}})", "plain-12", false},
    {"list", R"({"pass":["s3cr3t-13",1]})", "s3cr3t-13", true},
    {"listOfBypass", R"({"bypass":["plain-13",1]})", "plain-13", false},
    {"nested", R"({"passphrase":{"a":{"b":"s3cr3t-14"}}})", "s3cr3t-14", true},
    {"nestedPhrase", R"({"phrase":{"a":{"b":"plain-14"}}})", "plain-14", false},
    {"config", R"({"Password":"s3cr3t-15","user":"u"})", "s3cr3t-15", true},
    {"configOfUser", R"({"user":"plain-15"})", "plain-15", false},
    // Forms outside JSON: a header, a URL's user information, an option, a settings line.
    {"header", "Authorization: Bearer s3cr3t-16", "s3cr3t-16", true},
    {"acceptHeader", "Accept: text/plain-16", "plain-16", false},
    {"url", "https://user:s3cr3t-17@host.example/x", "s3cr3t-17", true},
    {"urlOfUser", "https://user@host.example:8443/plain-17", "user@host.example:8443", false},
    {"commandLine", "tool --passphrase s3cr3t-18 --verbose", "s3cr3t-18", true},
    {"commandLineOfBypass", "tool --bypass plain-18 --verbose", "--bypass plain-18", false},
    {"line", "pass: s3cr3t-19", "s3cr3t-19", true},
    {"lineOfBypass", "bypass: plain-19", "bypass: plain-19", false},
};

// `text` (JSON written by a test) with each case's name written as its spelling.
inline std::string Spelled(std::string text) {
    for (const auto& c : kSecretNameCases) {
        if (c.spelling == nullptr) continue;
        const std::string name = std::string("\"") + c.name + "\"";
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
            text.replace(at, name.size(), std::string("\"") + c.spelling + "\"");
        }
    }
    return text;
}

}  // namespace Orvena::Common::Testing
