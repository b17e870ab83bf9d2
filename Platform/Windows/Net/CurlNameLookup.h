#pragma once
// A libcurl transfer's name lookup, made by the process's resolver (NameResolver.h) before the
// transfer starts, and handed to libcurl as the address of the URL's host (CURLOPT_RESOLVE): the
// library then never looks that name up itself, on a thread of its own that a name server that
// never answers would hold. The certificate is still checked against the URL's name.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "Platform/Windows/Net/EnvironmentProxy.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace Platform {

struct CurlNameLookup {
    enum class End {
        // The address is handed to the transfer (or the host is an address itself).
        Found,
        // No address: the name servers said so, or did not answer within the limit.
        Failed,
        // `keepWaiting` said no, or the stop came: the lookup was left.
        Left,
    };
    End end = End::Failed;
    // Why it failed, as a transfer's error says it, and whether the limit passed.
    std::string failure;
    bool timedOut = false;
    // Must outlive the transfer: libcurl does not copy the list.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> entries{nullptr, &curl_slist_free_all};
};

// Looks `host` up (a name, or an address without brackets, which needs no lookup) and sets the
// transfer's CURLOPT_RESOLVE for it at `port`: the host of a URL, or the proxy the transfer goes
// through. Waits at most `limit`, and until `keepWaiting` (asked about every `check`) says no or
// `stop` is requested.
inline CurlNameLookup LookUpHostForCurl(CURL* curl, const std::string& host, int port, std::chrono::milliseconds limit,
                                        const std::function<bool()>& keepWaiting, const std::stop_token& stop,
                                        std::chrono::milliseconds check = std::chrono::milliseconds(100)) {
    CurlNameLookup outcome;
    unsigned char address[16];
    if (host.empty() || inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1) {
        outcome.end = CurlNameLookup::End::Found;
        return outcome;
    }
    const auto lookup = NameResolver::Start(host);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!lookup->Ended()) {
        const auto now = std::chrono::steady_clock::now();
        if (stop.stop_requested() || !keepWaiting()) {
            outcome.end = CurlNameLookup::End::Left;
            return outcome;
        }
        if (now >= end) {
            outcome.timedOut = true;
            outcome.failure = "Resolving " + host + " timed out after " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
                              " milliseconds";
            return outcome;
        }
        lookup->WaitUntil(std::min(end, now + check), stop);
    }
    const ResolvedName found = lookup->Result();
    if (found.status != ResolvedName::Status::Found || found.addresses.empty()) {
        outcome.failure = "Could not resolve host: " + host + " (" + found.reason + ")";
        return outcome;
    }
    const std::string entry = CurlResolveEntry(host, port, found.addresses);
    outcome.entries.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!outcome.entries) {
        outcome.failure = "cannot hand the address of " + host + " to the transfer";
        return outcome;
    }
    curl_easy_setopt(curl, CURLOPT_RESOLVE, outcome.entries.get());
    outcome.end = CurlNameLookup::End::Found;
    return outcome;
}

// libcurl's own lookups, refused: a transfer whose name was looked up here (LookUpForCurl) has
// its address in hand, and any other name would be looked up on libcurl's own thread, which a
// name server that never answers could hold past the transfer's bounds.
inline int RefuseCurlsOwnLookups(void*, void*, void*) { return 1; }

// The same for the host of `url` at its port (the scheme's default when it names none), read as
// libcurl reads it: a URL without a scheme has it guessed from its host, as the transfer will.
// A URL that cannot be read so fails here, in words naming it (without its user part), and the
// transfer is never started; libcurl is refused any lookup of its own.
// A proxy the environment names for the URL (EnvironmentProxy.h: http_proxy, https_proxy,
// ALL_PROXY, no_proxy...) is used as libcurl would use it, handed to the transfer explicitly; then
// the proxy's name is the one looked up here (and the URL's host too when the proxy does not look
// it up itself: SOCKS4, SOCKS5), the URL's host being the proxy's to look up.
inline CurlNameLookup LookUpForCurl(CURL* curl, const std::string& url, std::chrono::milliseconds limit,
                                    const std::function<bool()>& keepWaiting, const std::stop_token& stop,
                                    std::chrono::milliseconds check = std::chrono::milliseconds(100)) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* hostText = nullptr;
    char* portText = nullptr;
    char* schemeText = nullptr;
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &hostText, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_PORT, &portText, CURLU_DEFAULT_PORT) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &schemeText, 0) != CURLUE_OK) {
        curl_free(hostText);
        curl_free(portText);
        curl_free(schemeText);
        CurlNameLookup outcome;
        const std::size_t user = url.rfind('@');
        outcome.failure = "the URL \"" + (user == std::string::npos ? url : "..." + url.substr(user)) +
                          "\" cannot be read: no host to look up";
        return outcome;
    }
    std::string host = hostText;
    const int port = std::atoi(portText);
    const std::string scheme = schemeText;
    curl_free(hostText);
    curl_free(portText);
    curl_free(schemeText);
    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &RefuseCurlsOwnLookups);
    // An IPv6 address comes in brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::optional<EnvironmentProxy> proxy = ProxyFromEnvironment(scheme, host);
    // Explicit either way: the decision is this one, libcurl reads no variable of its own.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->text.c_str() : "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    const auto isAddress = [](const std::string& name) {
        unsigned char address[16];
        return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
    };
    if (!proxy) {
        // An address needs no lookup, but libcurl asks the refusal about it too.
        if (isAddress(host)) curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, nullptr);
        return LookUpHostForCurl(curl, host, port, limit, keepWaiting, stop, check);
    }
    if (isAddress(proxy->host) && (proxy->resolvesHost || isAddress(host))) {
        curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, nullptr);
    }
    const auto begin = std::chrono::steady_clock::now();
    CurlNameLookup outcome = LookUpHostForCurl(curl, proxy->host, proxy->port, limit, keepWaiting, stop, check);
    const std::string hostPrefix = "Could not resolve host: ";
    if (outcome.failure.rfind(hostPrefix, 0) == 0) outcome.failure = "Could not resolve proxy: " + outcome.failure.substr(hostPrefix.size());
    if (outcome.end != CurlNameLookup::End::Found || proxy->resolvesHost) return outcome;
    // Through SOCKS4 or SOCKS5 the host's address is libcurl's to give: both entries are handed.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    CurlNameLookup target = LookUpHostForCurl(curl, host, port, std::max(limit - spent, std::chrono::milliseconds(1)),
                                              keepWaiting, stop, check);
    if (target.end != CurlNameLookup::End::Found) return target;
    curl_slist* both = nullptr;
    for (const CurlNameLookup* part : {&outcome, &target}) {
        for (const curl_slist* entry = part->entries.get(); entry != nullptr; entry = entry->next) {
            curl_slist* grown = curl_slist_append(both, entry->data);
            if (grown == nullptr) {
                curl_slist_free_all(both);
                target.end = CurlNameLookup::End::Failed;
                target.failure = "cannot hand the addresses of " + host + " and its proxy to the transfer";
                return target;
            }
            both = grown;
        }
    }
    target.entries.reset(both);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, target.entries.get());
    return target;
}

}  // namespace Platform
