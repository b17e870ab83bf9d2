#pragma once
// The proxy the environment names for a transfer, read as libcurl reads it (so that the agent's
// downloads and enrollment go where curl and the machine's other programs go):
// - `http_proxy` for http (lower case only: a CGI's HTTP_PROXY comes from a request header),
//   `<scheme>_proxy` then `<SCHEME>_PROXY` for any other scheme, then `all_proxy`, `ALL_PROXY`;
// - `no_proxy` (else `NO_PROXY`) lists hosts reached directly: `*` for all, a name for itself and
//   every name under it (a leading dot ignored), an address or an address range (`10.0.0.0/8`);
//   entries are separated by commas or blanks;
// - a proxy without a scheme is an HTTP proxy; without a port, its port is 1080 (443 for an HTTPS
//   proxy), libcurl's defaults.
// The caller hands the proxy to libcurl explicitly and looks its name up itself.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace Platform {

struct EnvironmentProxy {
    // As the environment gives it (credentials included): what libcurl is handed.
    std::string text;
    std::string host;  // without brackets
    int port = 0;
    // Whether the proxy looks the URL's host up itself (HTTP, HTTPS, SOCKS4a, SOCKS5h); otherwise
    // (SOCKS4, SOCKS5) libcurl needs the host's address too.
    bool resolvesHost = true;
};

namespace ProxyDetail {

inline std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

inline std::string Variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

// Whether `host` (an address or a name, without brackets) is within `entry` "address/bits".
inline bool InRange(const std::string& host, const std::string& entry) {
    const std::size_t slash = entry.find('/');
    const std::string network = entry.substr(0, slash);
    unsigned char a[16], b[16];
    int family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), a) != 1 || inet_pton(AF_INET, network.c_str(), b) != 1) {
        family = AF_INET6;
        if (inet_pton(AF_INET6, host.c_str(), a) != 1 || inet_pton(AF_INET6, network.c_str(), b) != 1) return false;
    }
    const int size = family == AF_INET ? 4 : 16;
    int bits = size * 8;
    if (slash != std::string::npos) {
        char* end = nullptr;
        const long read = std::strtol(entry.c_str() + slash + 1, &end, 10);
        if (end == entry.c_str() + slash + 1 || *end != '\0' || read < 0 || read > size * 8) return false;
        bits = static_cast<int>(read);
    }
    for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
        const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

}  // namespace ProxyDetail

// Whether `no_proxy`'s list `list` sends `host` (a name or an address without brackets) direct.
inline bool ProxyBypassed(const std::string& host, const std::string& list) {
    std::string spaced = list;
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::istringstream entries(spaced);
    const std::string name = ProxyDetail::Lower(host);
    for (std::string entry; entries >> entry;) {
        if (entry == "*") return true;
        if (entry.size() > 2 && entry.front() == '[' && entry.find(']') != std::string::npos) {
            entry = entry.substr(1, entry.find(']') - 1);
        }
        if (ProxyDetail::InRange(name, entry)) return true;
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        entry = ProxyDetail::Lower(entry);
        if (entry.empty()) continue;
        if (name == entry) return true;
        if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// The proxy the environment names for a transfer to `host` over `scheme`; none when it names
// none, when no_proxy exempts the host, or when what it names cannot be read as a proxy's URL.
inline std::optional<EnvironmentProxy> ProxyFromEnvironment(const std::string& scheme, const std::string& host) {
    const std::string lower = ProxyDetail::Lower(scheme);
    std::string text = ProxyDetail::Variable(lower + "_proxy");
    if (text.empty() && lower != "http") {
        std::string upper = lower;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        text = ProxyDetail::Variable(upper + "_PROXY");
    }
    if (text.empty()) text = ProxyDetail::Variable("all_proxy");
    if (text.empty()) text = ProxyDetail::Variable("ALL_PROXY");
    if (text.empty()) return std::nullopt;
    std::string bypass = ProxyDetail::Variable("no_proxy");
    if (bypass.empty()) bypass = ProxyDetail::Variable("NO_PROXY");
    if (ProxyBypassed(host, bypass)) return std::nullopt;

    std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
    const std::string proxyScheme = ProxyDetail::Lower(full.substr(0, full.find("://")));
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* hostText = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &hostText, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    EnvironmentProxy proxy;
    proxy.text = text;
    proxy.host = hostText;
    curl_free(hostText);
    if (proxy.host.size() > 2 && proxy.host.front() == '[' && proxy.host.back() == ']') {
        proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
        // A zone id is given to libcurl as "%25eth0".
        const std::size_t zone = proxy.host.find("%25");
        if (zone != std::string::npos) proxy.host.replace(zone, 3, "%");
    }
    char* portText = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &portText, 0) == CURLUE_OK && portText != nullptr) {
        proxy.port = std::atoi(portText);
        curl_free(portText);
    } else {
        proxy.port = proxyScheme == "https" ? 443 : 1080;
    }
    proxy.resolvesHost = proxyScheme != "socks4" && proxyScheme != "socks5";
    return proxy;
}

}  // namespace Platform
