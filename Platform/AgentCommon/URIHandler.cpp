// The URI parser of the common library (declared with the shared records).
#include <algorithm>
#include <cctype>

#include "Base/Common/Communication/CommunicationRecords.h"

namespace Orvena::Common {
namespace {

bool IsSchemeCharacter(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

// Letters, digits, the unreserved marks, sub-delimiters and percent escapes of a host name.
bool IsHostCharacter(unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsIpv6Character(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }

}  // namespace

URIHandler::URIHandler(const std::string& uri) : _uri(uri) {
    if (uri.empty() || std::any_of(uri.begin(), uri.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        })) {
        return;
    }
    const auto colon = uri.find("://");
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0])) ||
        !std::all_of(uri.begin(), uri.begin() + static_cast<long>(colon),
                     [](char c) { return IsSchemeCharacter(static_cast<unsigned char>(c)); })) {
        return;
    }
    std::string scheme = uri.substr(0, colon);
    // Only the scheme is lowered; the host keeps the case it was written in.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });

    std::string rest = uri.substr(colon + 3);
    std::string fragment, query;
    // The fragment goes first, because a '?' after '#' belongs to it: "h#a?b" has the fragment
    // "a?b" and no query.
    if (const auto hash = rest.find('#'); hash != std::string::npos) {
        fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    if (const auto question = rest.find('?'); question != std::string::npos) {
        query = rest.substr(question + 1);
        rest.erase(question);
    }
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    // The path keeps its leading slash but loses trailing ones, so "/a//" becomes "/a" and "/"
    // becomes empty.
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.pop_back();

    std::string userInfo;
    // The last '@' separates, so an earlier one stays in the user info.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    std::string host, portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        // Refuses a bracket that is never closed, and the empty "[]".
        if (close == std::string::npos || close == 1) return;
        // The brackets stay part of the host; RemoveBrackets takes them off. Colons inside them
        // are thus never taken for the port's.
        host = authority.substr(0, close + 1);
        if (!std::all_of(host.begin() + 1, host.end() - 1, [](char c) { return IsIpv6Character(static_cast<unsigned char>(c)); })) {
            return;
        }
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const auto portColon = authority.find(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string::npos) {
            // A colon alone counts as a port: "h:" gives HasPort true with an empty port text. The
            // text is kept as written, without a check for digits.
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        if (!std::all_of(host.begin(), host.end(), [](char c) { return IsHostCharacter(static_cast<unsigned char>(c)); })) {
            return;
        }
    }
    if (host.empty()) return;

    // Members are set only after the last check, so a refused text never leaves some parts filled
    // in.
    _scheme = std::move(scheme);
    _userInfo = std::move(userInfo);
    _host = std::move(host);
    _portText = std::move(portText);
    _hasPort = hasPort ? 1 : 0;
    _path = std::move(path);
    _query = std::move(query);
    _fragment = std::move(fragment);
    // `rest` still holds the authority whole, with user info and port; the local `authority` has
    // lost its user info by now.
    _authority = rest.substr(0, slash);
    _valid = 1;
}

bool URIHandler::IsValidUri() const { return _valid != 0; }
std::string URIHandler::GetScheme() const { return _scheme; }
std::string URIHandler::GetHost() const { return _host; }
std::string URIHandler::GetPath() const { return _path; }
std::string URIHandler::GetQuery() const { return _query; }
bool URIHandler::HasPort() const { return _hasPort != 0; }
std::string URIHandler::GetPort() const { return _portText; }

std::string URIHandler::RemoveBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace Orvena::Common
