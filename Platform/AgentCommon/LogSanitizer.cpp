#include "Platform/AgentCommon/LogSanitizer.h"

#include <array>
#include <cctype>

namespace Orvena::Common {
namespace {

constexpr std::array<std::string_view, 16> kSecretNames{
    "token",  "password", "passwd",        "pwd",       "secret", "sharedaccesskey", "sharedaccesssignature",
    "sig",    "apikey",   "authorization", "credential", "credentials", "key",         "privatekey",
    "pass",   "auth"};
// Words that make a key secret wherever they stand in it.
constexpr std::array<std::string_view, 7> kSecretParts{"password", "passwd", "passphrase", "secret",
                                                       "token",    "credential", "encryptionkey"};
// Short words that name a secret only at the end of a key, after a separator or a capital:
// "ProxyPass", "basic_auth", "SharedAccessKey"; not "bypass", "monkey" or "author".
constexpr std::array<std::string_view, 5> kSecretSuffixes{"key", "pwd", "pass", "auth", "authorization"};
// What may follow a secret's name in a key and leave it a secret: "encryptionKeyValue",
// "PassValue", "auth_value".
constexpr std::string_view kValueSuffix = "value";

bool IsKeyCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool EqualsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    }
    return true;
}

bool ContainsLower(std::string_view text, std::string_view lower) {
    for (std::size_t at = 0; at + lower.size() <= text.size(); ++at) {
        if (EqualsLower(text.substr(at, lower.size()), lower)) return true;
    }
    return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of a JSON string that starts at `open` (a quote), past its closing quote.
std::size_t EndOfJsonString(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// The end of a JSON string carried inside another JSON string: it opens with \" at `open` and
// ends, past its own \", at the first quote that its own escapes leave unescaped.
std::size_t EndOfEscapedJsonString(std::string_view text, std::size_t open) {
    bool escaped = false;
    std::size_t i = open + 2;
    while (i < text.size()) {
        const bool pair = text[i] == '\\' && i + 1 < text.size();
        const char inner = pair ? text[i + 1] : text[i];
        if (escaped) {
            escaped = false;
        } else if (pair && inner == '\\') {
            escaped = true;
        } else if (pair && inner == '"') {
            return i + 2;
        }
        i += pair ? 2 : 1;
    }
    return text.size();
}

std::size_t EndOfBareValue(std::string_view text, std::size_t from, std::string_view stops) {
    std::size_t i = from;
    while (i < text.size() && stops.find(text[i]) == std::string_view::npos) ++i;
    return i;
}

bool NamesSecret(std::string_view key) {
    for (auto name : kSecretNames) {
        if (EqualsLower(key, name)) return true;
    }
    for (auto part : kSecretParts) {
        if (ContainsLower(key, part)) return true;
    }
    for (auto suffix : kSecretSuffixes) {
        if (key.size() <= suffix.size()) continue;
        const std::size_t at = key.size() - suffix.size();
        if (!EqualsLower(key.substr(at), suffix)) continue;
        const char before = key[at - 1];
        // "agentToken", "proxy_password", "SharedAccessKey" name secrets; "monkey" does not.
        if (std::isupper(static_cast<unsigned char>(key[at])) || before == '_' || before == '-' || before == '.') return true;
    }
    return false;
}

}  // namespace

bool LogSanitizer::IsSecretKey(std::string_view key) {
    if (NamesSecret(key)) return true;
    // A secret's name with "Value" after it names the same secret.
    if (key.size() <= kValueSuffix.size() || !EqualsLower(key.substr(key.size() - kValueSuffix.size()), kValueSuffix)) {
        return false;
    }
    std::string_view name = key.substr(0, key.size() - kValueSuffix.size());
    if (name.back() == '_' || name.back() == '-' || name.back() == '.') name.remove_suffix(1);
    return !name.empty() && NamesSecret(name);
}

std::string LogSanitizer::Sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!IsKeyCharacter(text[i]) || (i > 0 && IsKeyCharacter(text[i - 1]))) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && IsKeyCharacter(text[end])) ++end;
        const std::string_view key = text.substr(i, end - i);
        const bool quoted = i > 0 && text[i - 1] == '"' && end < text.size() && text[end] == '"';
        // A key of JSON that travels inside a JSON string: \"key\".
        const bool escapedKey = !quoted && i > 1 && text[i - 1] == '"' && text[i - 2] == '\\' &&
                                end + 1 < text.size() && text[end] == '\\' && text[end + 1] == '"';
        std::size_t at = quoted ? end + 1 : escapedKey ? end + 2 : end;
        while (at < text.size() && IsSpace(text[at])) ++at;
        const bool json = (quoted || escapedKey) && at < text.size() && text[at] == ':';
        const bool pair = !quoted && !escapedKey && at < text.size() && text[at] == '=';
        if ((!json && !pair) || !IsSecretKey(key)) {
            out.append(key);
            i = end;
            continue;
        }
        ++at;
        while (at < text.size() && IsSpace(text[at])) ++at;
        out.append(text.substr(i, at - i));
        if (at >= text.size()) {
            i = at;
            continue;
        }
        const char first = text[at];
        if (json && (first == '{' || first == '[')) {
            i = at;  // a structured value: its own keys are looked at one by one
        } else if (escapedKey && first == '\\' && at + 1 < text.size() && text[at + 1] == '"') {
            out.append("\\\"").append(kMask).append("\\\"");
            i = EndOfEscapedJsonString(text, at);
        } else if (first == '"') {
            out.append("\"").append(kMask).append("\"");
            i = EndOfJsonString(text, at);
        } else if (pair && first == '\'') {
            const auto close = text.find('\'', at + 1);
            out.append("'").append(kMask).append("'");
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            out.append(kMask);
            i = EndOfBareValue(text, at, json ? ",}] \t\r\n\\" : "&;, \t\r\n\"'");
        }
    }
    return out;
}

std::string LogSanitizer::Excerpt(std::string_view text) {
    if (text.size() <= kExcerptBytes) return Sanitize(text);
    // Cut first: a secret value cut short still reads as a value and is masked to the end.
    return Sanitize(text.substr(0, kExcerptBytes)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace Orvena::Common
