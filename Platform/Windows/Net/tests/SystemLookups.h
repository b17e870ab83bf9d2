#pragma once
// For the resolver's tests, in namespaces of their own (OwnNamespaces.h): name servers of the
// tests' own on port 53 of their loopback, each with one behaviour, and a lookup through the
// process's resolver beside the same lookup made by getaddrinfo itself.
#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/TestSupport/NameServers/TestNameServers.h"
#include "Platform/TestSupport/OwnNamespaces.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace Orvena::Testing {

// What one lookup came to: found or not, the addresses in their order, how long it took.
struct LookupOutcome {
    bool found = false;
    std::vector<std::string> addresses;
    std::chrono::milliseconds took{0};
    std::string reason;

    std::string Told() const {
        std::string text = found ? "" : "not found (" + reason + ")";
        for (const auto& address : addresses) text += (text.empty() ? "" : ",") + address;
        return text + " in " + std::to_string(took.count()) + " ms";
    }
};

// Through the process's resolver, waiting `wait` at most.
inline LookupOutcome OursFor(const std::string& name, std::chrono::milliseconds wait) {
    const auto begin = std::chrono::steady_clock::now();
    const Platform::ResolvedName result = Platform::NameResolver::Resolve(name, begin + wait);
    LookupOutcome outcome;
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    outcome.found = result.status == Platform::ResolvedName::Status::Found;
    outcome.addresses = result.addresses;
    outcome.reason = result.status == Platform::ResolvedName::Status::Pending ? "still under way" : result.reason;
    return outcome;
}

// getaddrinfo itself, as a program that connects asks it (any family, stream sockets).
inline LookupOutcome SystemsFor(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto begin = std::chrono::steady_clock::now();
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    LookupOutcome outcome;
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    outcome.found = status == 0;
    if (status != 0) outcome.reason = gai_strerror(status);
    for (const addrinfo* entry = status == 0 ? found : nullptr; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
        } else if (entry->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text, sizeof text);
        }
        outcome.addresses.emplace_back(text);
    }
    if (found != nullptr) freeaddrinfo(found);
    return outcome;
}

// The tests' name servers, each on port 53 of its own loopback address:
// - 127.0.0.1 answers from the table (A questions; an AAAA question of a known name has no
//   records), except that it never answers a name under silent.test, answers REFUSED under
//   refused.test and SERVFAIL under servfail.test, whatever the search domain made of the name;
// - 127.0.0.2 never answers; 127.0.0.3 refuses everything; 127.0.0.4 answers SERVFAIL;
// - 127.0.0.5 answers A questions and never AAAA ones (the middlebox fault `no-aaaa` is for);
// - 127.0.0.6 answers over TCP alone; 127.0.0.7 knows no name; nothing listens on 127.0.0.9;
// - fe80::53 on the loopback (a link-local server, named with its scope "%lo") answers from the
//   table, when the network lets the address be given (LinkLocal()).
class OwnNameServers {
public:
    static std::map<std::string, std::string> Table() {
        return {{"node.good.test", "127.0.0.41"},    {"node.corp.good.test", "127.0.0.43"},
                {"node.resolver.test", "127.0.0.42"}, {"dns.both.test", "127.0.0.44"},
                {"node.search.test", "127.0.0.45"},   {"node.silent.test.good.test", "127.0.0.46"}};
    }

    OwnNameServers() {
        // The link-local address, given without duplicate address detection (it would hold the
        // address unusable for a second or more).
        _linkLocal = std::system("ip -6 addr add fe80::53/64 dev lo nodad >/dev/null 2>&1") == 0;
        if (_linkLocal) _scoped = std::make_unique<LoopbackNameServer>(AnswerFrom(Table()), "fe80::53%lo", 53);
    }

    // Empty when every server listens; else what did not.
    std::string Missing() const {
        std::string missing;
        for (const auto* server : {&_mixed, &_silent, &_refusing, &_failing, &_dropsAaaa, &_tcpOnly, &_knowsNothing}) {
            if (server->Address().empty()) missing += " a server on port 53";
        }
        return missing;
    }
    bool LinkLocal() const { return _scoped && !_scoped->Address().empty(); }
    int SilentQueries() const { return _silent.Queries(); }
    int MixedQueries() const { return _mixed.Queries(); }

private:
    static LoopbackNameServer::Serve Mixed() {
        auto answer = AnswerFrom(Table());
        auto refused = AnswerWithCode(5);
        auto failed = AnswerWithCode(2);
        return [=](const unsigned char* data, std::size_t size) {
            const auto query = ReadNameQuery(data, size);
            const auto under = [&](const std::string& domain) {
                return query && query->name.size() >= domain.size() &&
                       query->name.compare(query->name.size() - domain.size(), domain.size(), domain) == 0;
            };
            if (!query || under("silent.test")) return std::vector<unsigned char>();
            if (under("refused.test")) return refused(data, size);
            if (under("servfail.test")) return failed(data, size);
            return answer(data, size);
        };
    }
    static LoopbackNameServer::Serve DropsAaaa() {
        auto answer = AnswerFrom(Table());
        return [=](const unsigned char* data, std::size_t size) {
            const auto query = ReadNameQuery(data, size);
            if (!query || query->type == 28) return std::vector<unsigned char>();
            return answer(data, size);
        };
    }

    LoopbackNameServer _mixed{Mixed(), "127.0.0.1", 53};
    LoopbackNameServer _silent{[](const unsigned char*, std::size_t) { return std::vector<unsigned char>(); }, "127.0.0.2", 53};
    LoopbackNameServer _refusing{AnswerWithCode(5), "127.0.0.3", 53};
    LoopbackNameServer _failing{AnswerWithCode(2), "127.0.0.4", 53};
    LoopbackNameServer _dropsAaaa{DropsAaaa(), "127.0.0.5", 53};
    LoopbackNameServer _tcpOnly{AnswerFrom(Table()), "127.0.0.6", 53, LoopbackNameServer::Transport::Tcp};
    LoopbackNameServer _knowsNothing{AnswerFrom({}), "127.0.0.7", 53};
    bool _linkLocal = false;
    std::unique_ptr<LoopbackNameServer> _scoped;
};

}  // namespace Orvena::Testing
