#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/AgentCommon/FileDescriptor.h"
#include "Platform/AgentCommon/HttpServerController.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Common::IO::HTTP {
namespace {

using Orvena::Testing::RunProcess;

// The status curl gets for one request.
std::string StatusOf(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
    return RunProcess("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, "--data-binary", body,
                                        "http://127.0.0.1:" + std::to_string(port) + path})
        .output;
}

TEST(HttpServerControllerTest, AThrowingHandlerIsAnswered500AndTheServerGoesOn) {
    HttpServerController server(0, true, false, 1, 2, 64);
    std::atomic<int> calls{0};
    server.RegisterHandler("POST", "/fail", [&](const HttpRequest&, HttpResponse&, const std::vector<PathParameter>&) {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    server.RegisterHandler("POST", "/echo", [&](const HttpRequest& request, HttpResponse& response,
                                                const std::vector<PathParameter>&) {
        ++calls;
        response.body = request.body;
        response.SetHeader("Content-Type", "text/plain");
    });
    server.RunAsync();
    ASSERT_NE(server.Port(), 0);
    // More failures than worker threads: a failure that ended its thread would leave none.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(StatusOf(server.Port(), "POST", "/fail"), "500");
    EXPECT_EQ(StatusOf(server.Port(), "POST", "/echo", "hello"), "200");
    EXPECT_EQ(StatusOf(server.Port(), "GET", "/echo"), "404") << "routes are by method and path";
    EXPECT_EQ(StatusOf(server.Port(), "POST", "/echo", std::string(65, 'x')), "413") << "the body limit holds";
    EXPECT_EQ(calls, 5);
    const auto port = server.Port();
    server.Stop();
    EXPECT_EQ(StatusOf(port, "POST", "/echo"), "000") << "nothing listens after Stop";
}

// A plain client on its own socket, which sends a whole request at once the way a careless
// client does, without waiting for an answer between the head and the body.
class RawClient {
public:
    // `from`: the loopback address the connection comes from (127.0.0.1 when none is given).
    explicit RawClient(std::uint16_t port, const char* from = nullptr) : _socket(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (from != nullptr && (::inet_pton(AF_INET, from, &address.sin_addr) != 1 ||
                                ::bind(_socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
            return;
        }
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool Connected() const { return _connected; }

    // False when the server stopped taking the bytes (reset or closed).
    bool Send(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const auto written = ::send(_socket.Get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (written <= 0) return false;
            sent += static_cast<std::size_t>(written);
        }
        return true;
    }

    // Everything up to the server's close (or a reset, or the generous deadline).
    std::string ReadAll() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char chunk[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{_socket.Get(), POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0) continue;
            const auto read = ::recv(_socket.Get(), chunk, sizeof chunk, 0);
            if (read <= 0) break;
            text.append(chunk, static_cast<std::size_t>(read));
        }
        return text;
    }

private:
    Orvena::Common::FileDescriptor _socket;
    bool _connected = false;
};

std::string PostText(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The server answers before the body has arrived and must not then close on unread bytes: the
// kernel would reset the connection and the client would lose its 413.
TEST(HttpServerControllerTest, AnOversizedBodyIsAnswered413EveryTime) {
    HttpServerController server(0, true, false, 1, 2, 256 * 1024);
    std::atomic<int> calls{0};
    server.RegisterHandler("POST", "/task", [&](const HttpRequest&, HttpResponse&, const std::vector<PathParameter>&) { ++calls; });
    server.RunAsync();
    const std::string request = PostText("/task", std::string(300 * 1024, ' '));
    for (int round = 0; round < 200; ++round) {
        RawClient client(server.Port());
        ASSERT_TRUE(client.Connected());
        client.Send(request);
        const std::string answer = client.ReadAll();
        ASSERT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << "round " << round << ": " << answer;
    }
    EXPECT_EQ(calls, 0);
}

// A gate that the test opens: handlers block on it like synchronous tasks.
struct Gate {
    void Wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void WaitForWaiters(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting >= count; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;
};

TEST(HttpServerControllerTest, BlockedHandlersDelayNeitherTheServersOwnAnswersNorOtherHandlers) {
    HttpServerController server(0, true, false, 1, 2, 64);
    Gate gate;
    server.RegisterHandler("POST", "/slow", [&](const HttpRequest&, HttpResponse&, const std::vector<PathParameter>&) { gate.Wait(); });
    server.RegisterHandler("POST", "/echo", [](const HttpRequest& request, HttpResponse& response,
                                               const std::vector<PathParameter>&) { response.body = request.body; });
    server.RunAsync();
    // More blocked handlers than network threads.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(slow.back()->Send(PostText("/slow", "{}")));
    }
    gate.WaitForWaiters(4);
    EXPECT_EQ(StatusOf(server.Port(), "POST", "/echo", "hello"), "200");
    EXPECT_EQ(StatusOf(server.Port(), "POST", "/missing"), "404");
    EXPECT_EQ(StatusOf(server.Port(), "POST", "/echo", std::string(65, 'x')), "413");
    gate.Open();
    for (auto& client : slow) EXPECT_EQ(client->ReadAll().rfind("HTTP/1.1 200", 0), 0u);
}

TEST(HttpServerControllerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
    HttpServerController server(0, true, false, 1, 2, 64, 4);
    server.RegisterHandler("POST", "/echo", [](const HttpRequest& request, HttpResponse& response,
                                               const std::vector<PathParameter>&) { response.body = request.body; });
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(server.Port()));
    // The fifth connection is closed before it is read: it gets no answer.
    RawClient refused(server.Port());
    ASSERT_TRUE(refused.Connected());
    refused.Send(PostText("/echo", "hello"));
    EXPECT_EQ(refused.ReadAll(), "");
    // A slot that frees up serves again.
    idle.pop_back();
    std::string answer;
    for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
        RawClient client(server.Port());
        client.Send(PostText("/echo", "hello"));
        answer = client.ReadAll();
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// Each address gets its share of the connections, loopback addresses each their own; a share
// is given back as the peer's connections close.
TEST(HttpServerControllerTest, OnePeerHoldsOnlyItsShareOfTheConnections) {
    HttpServerController server(0, true, false, 1, 2, 64, 8, 2);
    server.RegisterHandler("POST", "/echo", [](const HttpRequest& request, HttpResponse& response,
                                               const std::vector<PathParameter>&) { response.body = request.body; });
    server.RunAsync();
    const auto openConnections = [&](std::size_t count) {
        return Orvena::Testing::Eventually([&] { return server.OpenConnections() == count; });
    };
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0.2"));
    ASSERT_TRUE(idle.back()->Connected());
    ASSERT_TRUE(openConnections(2));

    // The peer's third connection is closed before it is read; another address is served.
    RawClient refused(server.Port(), "127.0.0.2");
    ASSERT_TRUE(refused.Connected());
    refused.Send(PostText("/echo", "hello"));
    EXPECT_EQ(refused.ReadAll(), "");
    for (const char* other : {"127.0.0.3", "127.0.0.1"}) {
        RawClient client(server.Port(), other);
        ASSERT_TRUE(client.Connected()) << other;
        client.Send(PostText("/echo", "hello"));
        const std::string answer = client.ReadAll();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << other << ": " << answer;
    }

    // A connection that ends gives its place back to its peer.
    idle.pop_back();
    ASSERT_TRUE(openConnections(1));
    RawClient again(server.Port(), "127.0.0.2");
    again.Send(PostText("/echo", "hello"));
    const std::string answer = again.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_TRUE(openConnections(1));
}

TEST(HttpServerControllerTest, TheServerRefusesTls) {
    EXPECT_THROW(HttpServerController(0, true, true, 1, 2), std::invalid_argument);
}

}  // namespace
}  // namespace Orvena::Common::IO::HTTP
