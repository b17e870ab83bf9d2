#include "Platform/AgentCommon/LogSanitizer.h"

#include <array>
#include <cctype>

namespace Orvena::Common {
namespace {

constexpr std::array<std::string_view, 14> kSecretNames{
    "token",  "password", "passwd",        "pwd",       "secret", "sharedaccesskey", "sharedaccesssignature",
    "sig",    "apikey",   "authorization", "credential", "credentials", "key",         "privatekey"};
constexpr std::array<std::string_view, 4> kSecretSuffixes{"token", "password", "secret", "key"};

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

std::size_t EndOfBareValue(std::string_view text, std::size_t from, std::string_view stops) {
    std::size_t i = from;
    while (i < text.size() && stops.find(text[i]) == std::string_view::npos) ++i;
    return i;
}

}  // namespace

bool LogSanitizer::IsSecretKey(std::string_view key) {
    for (auto name : kSecretNames) {
        if (EqualsLower(key, name)) return true;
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
        std::size_t at = quoted ? end + 1 : end;
        while (at < text.size() && IsSpace(text[at])) ++at;
        const bool json = quoted && at < text.size() && text[at] == ':';
        const bool pair = !quoted && at < text.size() && text[at] == '=';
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
        } else if (first == '"') {
            out.append("\"").append(kMask).append("\"");
            i = EndOfJsonString(text, at);
        } else if (pair && first == '\'') {
            const auto close = text.find('\'', at + 1);
            out.append("'").append(kMask).append("'");
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            out.append(kMask);
            i = EndOfBareValue(text, at, json ? ",}] \t\r\n" : "&;, \t\r\n\"'");
        }
    }
    return out;
}

}  // namespace Orvena::Common
