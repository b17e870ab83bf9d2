#pragma once
// What the programs that start the agent's own service as a process look at from outside: its
// log file, a plain TCP connection to its local task service, and the process itself.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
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

// The last `characters` of the agent's log, for a failed test's output.
inline std::string AgentLogEnd(std::size_t characters = 60000) {
    const std::string text = AgentLog();
    return text.substr(text.size() > characters ? text.size() - characters : 0);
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

// Whether the service process is still there (a crash ends it).
inline bool ServiceRunning(pid_t service) { return service > 0 && ::waitpid(service, nullptr, WNOHANG) == 0; }

// Ends the service process at once and reaps it; `service` is -1 afterwards. Nothing when none
// was started.
inline void KillService(pid_t& service) {
    if (service <= 0) return;
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    service = -1;
}

}  // namespace Orvena::CORE::Testing
