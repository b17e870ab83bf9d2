// What one request costs the local HTTP server (the task service's), on a connection of its own
// and on a kept-alive one: a client on loopback sends a request with the token to a handler that
// echoes its body, with the server set as the agent sets it (one acceptor, four network threads, a
// head check). The time is the machine's; the instructions are not, and are what compares one
// version of the server with another, measured with callgrind at two request counts so that the
// start and the end of the run cancel out:
//
//   ORV_HTTP_BENCH_REQUESTS=200 valgrind --tool=callgrind --callgrind-out-file=/dev/null
//       HttpServerCostBench --benchmark_filter=BM_ConnectionOfItsOwn   (one command line)
//   (the same at 1200; instructions per request = (Ir at 1200 - Ir at 200) / 1000)
//
// Client and server run in the one process: the client's share is the same code in every version.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include("Platform/AgentCommon/Http/HttpServerController.h")
#include "Platform/AgentCommon/Http/HttpServerController.h"
#else
#include "Platform/AgentCommon/HttpServerController.h"
#endif

namespace {

using namespace Orvena::Common::IO::HTTP;

constexpr const char* kBody = "{\"data\":{\"requestId\":\"1\",\"productCode\":\"100\",\"actionCode\":\"1\"}}";

std::string Request(bool close) {
    return std::string("POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer good\r\nContent-Type: application/json\r\n") +
           (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(std::strlen(kBody)) + "\r\n\r\n" +
           kBody;
}

// The server as the agent runs it, with a head check that never waits and one echoing route.
struct Server {
    Server() : server(0, true, false, 1, 4) {
        server.RegisterHandler("POST", "/task", [](const HttpRequest& request, HttpResponse& response,
                                                   const std::vector<PathParameter>&) { response.body = request.body; });
        server.CheckHeads([](const HttpRequest& head, HttpResponse& refusal) {
            const std::string* token = head.FindHeader("Authorization");
            if (token != nullptr && *token == "Bearer good") return true;
            refusal.status = 401;
            return false;
        }, HeadCheckWaits::Never);
        server.RunAsync();
    }
    HttpServerController server;
};

int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool SendAll(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const auto written = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (written <= 0) return false;
        sent += static_cast<std::size_t>(written);
    }
    return true;
}

// Reads one whole answer (its head and the body its Content-Length gives); whether it was a 200.
bool ReadAnswer(int fd, std::string& pending) {
    while (true) {
        const auto headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const auto at = pending.find("Content-Length: ");
            const std::size_t length = at != std::string::npos && at < headEnd ? std::strtoul(pending.c_str() + at + 16, nullptr, 10) : 0;
            if (pending.size() >= headEnd + 4 + length) {
                const bool ok = pending.rfind("HTTP/1.1 200", 0) == 0;
                pending.erase(0, headEnd + 4 + length);
                return ok;
            }
        }
        char chunk[4096];
        const auto read = ::recv(fd, chunk, sizeof chunk, 0);
        if (read <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(read));
    }
}

// A connection for each request, closed after its answer.
void BM_ConnectionOfItsOwn(benchmark::State& state) {
    Server server;
    const std::string request = Request(true);
    for (auto _ : state) {
        const int fd = Connect(server.server.Port());
        std::string pending;
        if (fd < 0 || !SendAll(fd, request) || !ReadAnswer(fd, pending)) state.SkipWithError("a request was not answered 200");
        if (fd >= 0) ::close(fd);
    }
}

// Requests one after another on one kept-alive connection.
void BM_KeptAlive(benchmark::State& state) {
    Server server;
    const std::string request = Request(false);
    const int fd = Connect(server.server.Port());
    std::string pending;
    for (auto _ : state) {
        if (fd < 0 || !SendAll(fd, request) || !ReadAnswer(fd, pending)) {
            state.SkipWithError("a request was not answered 200");
            break;
        }
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // A fixed count of requests when set (for callgrind), else as many as Google Benchmark likes.
    const char* requests = std::getenv("ORV_HTTP_BENCH_REQUESTS");
    const long count = requests != nullptr ? std::strtol(requests, nullptr, 10) : 0;
    for (auto* benchmark : {benchmark::RegisterBenchmark("BM_ConnectionOfItsOwn", BM_ConnectionOfItsOwn),
                            benchmark::RegisterBenchmark("BM_KeptAlive", BM_KeptAlive)}) {
        benchmark->UseRealTime()->Unit(benchmark::kMicrosecond);
        if (count > 0) benchmark->Iterations(count);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
