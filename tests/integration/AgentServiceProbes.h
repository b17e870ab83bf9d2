#pragma once
// What the programs that start the agent's own service as a process look at from outside: its
// log file, a plain TCP connection to its local task service, and the process itself.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Whether `condition` holds within `limit` (scaled), looked at every `interval`: for conditions
// that read a whole file (the agent's log, a node's record), which a tight loop would read
// without end.
inline bool EventuallyEvery(std::chrono::milliseconds interval, const std::function<bool()>& condition,
                            std::chrono::milliseconds limit) {
    return Orvena::Testing::Eventually(condition, limit, interval);
}

// Whether the service logs `text` at least `times` times within three minutes (scaled): a
// loaded machine's service may take that long over a start or a flood.
inline bool Logged(const std::string& text, std::size_t times = 1) {
    using namespace std::chrono_literals;
    return EventuallyEvery(100ms, [&] { return Occurrences(AgentLog(), text) >= times; }, 180s);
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

// Sends `request` to 127.0.0.1:`port` on a connection of its own and returns what comes back,
// read until the service closes the connection, `enough` holds for what came, or `limit` has
// passed; empty when nothing could connect.
inline std::string Exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit,
                            const std::function<bool(const std::string&)>& enough = {}) {
    const int socket = ConnectTo(port);
    if (socket < 0) return {};
    for (std::size_t at = 0; at < request.size();) {
        const ssize_t written = ::send(socket, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (written <= 0) break;
        at += static_cast<std::size_t>(written);
    }
    std::string answer;
    char buffer[16 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(enough && enough(answer)) && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0) continue;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(socket);
    return answer;
}

// Whether an answer's status line has come whole, and that line ("HTTP/1.1 200 OK", or empty).
inline bool HasStatusLine(const std::string& answer) { return answer.find("\r\n") != std::string::npos; }
inline std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A task for the local task service, posted by the agent's own caller: `guid` is its bearer token.
inline std::string TaskServiceRequest(const std::string& guid, const std::string& body, bool close = true) {
    return "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + guid +
           "\r\nContent-Type: application/json\r\n" + (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether the agent's local task service answers on `port`: a GET of a path it does not serve,
// which it answers 404 without a log line. Fails when another program took the port the test
// chose for it.
inline bool TaskServiceAnswers(std::uint16_t port) {
    using namespace std::chrono_literals;
    const std::string answer = Exchange(port, "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                        Orvena::Testing::Scaled(60s), HasStatusLine);
    return answer.rfind("HTTP/1.1 404", 0) == 0;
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
