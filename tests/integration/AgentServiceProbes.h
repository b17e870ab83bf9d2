#pragma once
// What the programs that start the agent's own service as a process look at from outside: its
// log file, and a plain TCP connection to its local task service.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

inline std::filesystem::path AgentLogFile() {
    return std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "Orvena.Agent.log";
}

inline std::string AgentLog() {
    return std::filesystem::exists(AgentLogFile()) ? Orvena::Testing::ReadFile(AgentLogFile()) : std::string();
}

inline std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Whether the service logs `text` at least `times` times within three minutes: a loaded
// machine's service may take that long over a start or a flood.
inline bool Logged(const std::string& text, std::size_t times = 1) {
    using namespace std::chrono_literals;
    return Eventually(
        [&] {
            std::this_thread::sleep_for(100ms);
            return Occurrences(AgentLog(), text) >= times;
        },
        180s);
}

// A connection to 127.0.0.1:`port`, or -1.
inline int ConnectTo(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

}  // namespace Orvena::CORE::Testing
