#pragma once
// Name servers of a test's own, on loopback UDP: one that reads every query and never answers,
// and one that answers from a table. Header only, so that a preloaded library can hold one too.
#include <arpa/inet.h>
#include <fcntl.h>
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
        _socket = ::socket(AF_INET, (transport == Transport::Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        inet_pton(AF_INET, address, &bound.sin_addr);
        const int one = 1;
        if (_socket >= 0) ::setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (_socket < 0 || ::bind(_socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return;
        if (transport == Transport::Tcp && ::listen(_socket, 16) != 0) return;
        socklen_t length = sizeof bound;
        ::getsockname(_socket, reinterpret_cast<sockaddr*>(&bound), &length);
        if (::pipe2(_wake, O_CLOEXEC) != 0) return;
        _address = std::string(address) + ":" + std::to_string(ntohs(bound.sin_port));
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

    // "127.0.0.1:port", as the resolver's name servers are given.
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
                sockaddr_in from{};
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

// A name server that never answers, which the process's resolver asks for the holder's life; at
// its end the resolver asks the system's servers again, with its own lookup bound.
class ScopedSilentNameServer {
public:
    ScopedSilentNameServer() { Platform::NameResolver::SetNameServersForTests(server.Address()); }
    ~ScopedSilentNameServer() {
        Platform::NameResolver::SetNameServersForTests("");
        Platform::NameResolver::SetLookupBoundForTests({});
    }
    ScopedSilentNameServer(const ScopedSilentNameServer&) = delete;
    ScopedSilentNameServer& operator=(const ScopedSilentNameServer&) = delete;

    LoopbackNameServer server{[](const unsigned char*, std::size_t) { return std::vector<unsigned char>(); }};
};

}  // namespace Orvena::Testing
