#pragma once
// Name servers of a test's own, on loopback UDP or TCP (IPv4, or IPv6 with a scope: "fe80::53%lo"):
// one that reads every query and never answers, and one that answers from a table. The system's
// resolver asks them when the test runs in namespaces of its own (OwnNamespaces.h), with the
// servers on port 53 of its own loopback named in its own /etc/resolv.conf.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/TestSupport/OwnNamespaces.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace Orvena::Testing {

// One question of a query as read off the wire.
struct NameQuery {
    std::uint16_t id = 0;
    std::string name;  // lower-case, without the last dot
    std::uint16_t type = 0;  // 1: A, 28: AAAA
};

inline std::optional<NameQuery> ReadNameQuery(const unsigned char* data, std::size_t size) {
    if (size < 12) return std::nullopt;
    NameQuery query;
    query.id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    std::size_t at = 12;
    while (at < size && data[at] != 0) {
        const std::size_t length = data[at];
        if ((length & 0xC0) != 0 || at + 1 + length > size) return std::nullopt;
        if (!query.name.empty()) query.name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(data[at + 1 + i]);
            query.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        at += 1 + length;
    }
    if (at + 5 > size) return std::nullopt;
    query.type = static_cast<std::uint16_t>(data[at + 1] << 8 | data[at + 2]);
    return query;
}

// A name server socket on a loopback address (UDP, or TCP with each message after its two-byte
// length) that hands each query it reads to `serve`, which may answer it (the bytes to send back)
// or not (empty). Port 0: one the system picks. Its thread ends with the object. Address() is
// empty when the socket could not be bound (a port taken, no right to it).
class LoopbackNameServer {
public:
    using Serve = std::function<std::vector<unsigned char>(const unsigned char*, std::size_t)>;
    enum class Transport { Udp, Tcp };

    explicit LoopbackNameServer(Serve serve, const char* address = "127.0.0.1", std::uint16_t port = 0,
                                Transport transport = Transport::Udp)
        : _serve(std::move(serve)), _transport(transport) {
        const std::string text = address;
        const bool six = text.find(':') != std::string::npos;
        sockaddr_storage bound{};
        socklen_t length = six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (six) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(bound);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            const std::size_t scope = text.find('%');
            if (scope != std::string::npos) in6.sin6_scope_id = if_nametoindex(text.substr(scope + 1).c_str());
            if (inet_pton(AF_INET6, text.substr(0, scope).c_str(), &in6.sin6_addr) != 1) return;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(bound);
            in4.sin_family = AF_INET;
            in4.sin_port = htons(port);
            if (inet_pton(AF_INET, address, &in4.sin_addr) != 1) return;
        }
        _socket = ::socket(six ? AF_INET6 : AF_INET, (transport == Transport::Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (_socket >= 0) ::setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (_socket < 0 || ::bind(_socket, reinterpret_cast<sockaddr*>(&bound), length) != 0) return;
        if (transport == Transport::Tcp && ::listen(_socket, 16) != 0) return;
        ::getsockname(_socket, reinterpret_cast<sockaddr*>(&bound), &length);
        if (::pipe2(_wake, O_CLOEXEC) != 0) return;
        const std::uint16_t at = ntohs(six ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(bound).sin_port);
        _address = (six ? "[" + text + "]" : text) + ":" + std::to_string(at);
        _thread = std::thread([this] { Run(); });
    }
    ~LoopbackNameServer() {
        if (_thread.joinable()) {
            (void)!::write(_wake[1], "x", 1);
            _thread.join();
        }
        for (const int fd : {_socket, _wake[0], _wake[1]})
            if (fd >= 0) ::close(fd);
    }
    LoopbackNameServer(const LoopbackNameServer&) = delete;
    LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;

    // "127.0.0.1:port" or "[fe80::53%lo]:port"; empty when it could not listen.
    const std::string& Address() const { return _address; }
    // Queries read so far.
    int Queries() const { return _queries; }

private:
    void Run() {
        unsigned char buffer[1500];
        // TCP: each connection with what has come of its current message.
        std::map<int, std::vector<unsigned char>> connections;
        for (;;) {
            std::vector<pollfd> watched = {{_socket, POLLIN, 0}, {_wake[0], POLLIN, 0}};
            for (const auto& [fd, pending] : connections) watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            if (watched[1].revents != 0) break;
            if (watched[0].revents != 0 && _transport == Transport::Tcp) {
                const int accepted = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) connections[accepted];
            } else if (watched[0].revents != 0) {
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const ssize_t size =
                    ::recvfrom(_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (size > 0) {
                    ++_queries;
                    const std::vector<unsigned char> answer = _serve(buffer, static_cast<std::size_t>(size));
                    if (!answer.empty()) {
                        ::sendto(_socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                    }
                }
            }
            for (std::size_t i = 2; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                const int fd = watched[i].fd;
                const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
                if (size <= 0) {
                    ::close(fd);
                    connections.erase(fd);
                    continue;
                }
                auto& pending = connections[fd];
                pending.insert(pending.end(), buffer, buffer + size);
                while (pending.size() >= 2 && pending.size() >= 2u + (pending[0] << 8 | pending[1])) {
                    const std::size_t message = pending[0] << 8 | pending[1];
                    ++_queries;
                    std::vector<unsigned char> answer = _serve(pending.data() + 2, message);
                    pending.erase(pending.begin(), pending.begin() + 2 + static_cast<std::ptrdiff_t>(message));
                    if (answer.empty()) continue;
                    answer.insert(answer.begin(), {static_cast<unsigned char>(answer.size() >> 8),
                                                   static_cast<unsigned char>(answer.size() & 0xFF)});
                    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
            }
        }
        for (const auto& [fd, pending] : connections) ::close(fd);
    }

    Serve _serve;
    Transport _transport;
    int _socket = -1;
    int _wake[2] = {-1, -1};
    std::string _address;
    std::atomic<int> _queries{0};
    std::thread _thread;
};

// Answers A questions for the names in its table with their IPv4 address; any other name is
// answered "no such name", and an AAAA question for a known name has no answer records.
inline LoopbackNameServer::Serve AnswerFrom(std::map<std::string, std::string> table) {
    return [table = std::move(table)](const unsigned char* data, std::size_t size) {
        std::vector<unsigned char> answer;
        const auto query = ReadNameQuery(data, size);
        if (!query) return answer;
        // The question as asked: the header's 12 bytes, the name, its type and class.
        std::size_t end = 12;
        while (end < size && data[end] != 0) end += 1 + data[end];
        end += 5;
        answer.assign(data, data + std::min(end, size));
        answer[2] = 0x81;  // an answer, recursion desired
        answer[3] = 0x80;  // recursion available, no error
        answer[6] = answer[7] = answer[8] = answer[9] = answer[10] = answer[11] = 0;
        const auto found = table.find(query->name);
        if (found == table.end()) {
            answer[3] = 0x83;  // no such name
            return answer;
        }
        in_addr address{};
        if (query->type != 1 || inet_pton(AF_INET, found->second.c_str(), &address) != 1) return answer;
        answer[7] = 1;
        const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        answer.insert(answer.end(), record, record + sizeof record);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
        answer.insert(answer.end(), bytes, bytes + 4);
        return answer;
    };
}

// Answers every question with the same response code: 5 REFUSED, 2 SERVFAIL.
inline LoopbackNameServer::Serve AnswerWithCode(unsigned char code) {
    return [code](const unsigned char* data, std::size_t size) {
        std::vector<unsigned char> answer;
        if (!ReadNameQuery(data, size)) return answer;
        std::size_t end = 12;
        while (end < size && data[end] != 0) end += 1 + data[end];
        end += 5;
        answer.assign(data, data + std::min(end, size));
        answer[2] = 0x81;
        answer[3] = static_cast<unsigned char>(0x80 | code);
        answer[6] = answer[7] = answer[8] = answer[9] = answer[10] = answer[11] = 0;
        return answer;
    };
}

// A name server that never answers, the only one the system's resolver asks for the holder's
// life: on port 53 of the loopback of a test in namespaces of its own (ORV_IN_OWN_NAMESPACES),
// named alone in its /etc/resolv.conf, with a hosts file that names localhost and `extraHosts`.
// Every lookup of another name then lasts as long as the system's settings let it (10 s with the
// defaults), as behind a network that drops the name servers' answers.
class ScopedSilentNameServer {
public:
    explicit ScopedSilentNameServer(const std::string& extraHosts = {}) {
        if (server.Address().empty()) {
            ADD_FAILURE() << "the silent name server cannot listen on 127.0.0.1:53 (not in namespaces of its own?)";
            return;
        }
        const std::string failure = files.Use("nameserver 127.0.0.1\n", extraHosts);
        if (!failure.empty()) ADD_FAILURE() << failure;
    }
    ~ScopedSilentNameServer() { Platform::NameResolver::SetLookupBoundForTests({}); }
    ScopedSilentNameServer(const ScopedSilentNameServer&) = delete;
    ScopedSilentNameServer& operator=(const ScopedSilentNameServer&) = delete;

    LoopbackNameServer server{[](const unsigned char*, std::size_t) { return std::vector<unsigned char>(); }, "127.0.0.1", 53};
    SystemFiles files;
};

}  // namespace Orvena::Testing
