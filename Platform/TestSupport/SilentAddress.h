#pragma once
// An address on loopback that never answers a connection at a given port: the SYNs sent to it
// are dropped, as by a dead host of a round-robin name or a route to nowhere. A socket listens
// there with room for one connection only, and that room is taken by a connection of its own that
// is never accepted: Linux drops every later SYN of a listener whose accept queue is full
// (tcp_abort_on_overflow is 0 by default), so a connect waits out its own bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

namespace Orvena::Testing {

class SilentAddress {
public:
    // Silent at `port` on an address of 127.0.0.0/8 other than 127.0.0.1 (so that a server of the
    // test may listen at the same port on 127.0.0.1), picked at random among those free there.
    explicit SilentAddress(std::uint16_t port) : _port(port) {
        std::mt19937 random{std::random_device{}()};
        for (int tried = 0; tried < 64 && _listening < 0; ++tried) {
            const std::uint32_t host = 0x7f000000u | (1u + random() % 0xfffffeu);
            if (host == 0x7f000001u) continue;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(host);
            const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (listening < 0) break;
            if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listening, 0) != 0) {
                ::close(listening);
                continue;
            }
            // The one connection the queue holds (a backlog of 0 holds one), never accepted.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                if (filler >= 0) ::close(filler);
                ::close(listening);
                continue;
            }
            _listening = listening;
            _filler = filler;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            _address = text;
        }
        if (_listening < 0) throw std::runtime_error("no silent loopback address at port " + std::to_string(port));
    }
    ~SilentAddress() {
        ::close(_filler);
        ::close(_listening);
    }
    SilentAddress(const SilentAddress&) = delete;
    SilentAddress& operator=(const SilentAddress&) = delete;

    const std::string& Address() const { return _address; }
    std::uint16_t Port() const { return _port; }

private:
    std::uint16_t _port;
    int _listening = -1;
    int _filler = -1;
    std::string _address;
};

}  // namespace Orvena::Testing
