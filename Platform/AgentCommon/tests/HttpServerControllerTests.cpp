#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AgentCommon/FileDescriptor.h"
#include "Platform/AgentCommon/Http/HttpAdmission.h"
#include "Platform/AgentCommon/Http/HttpServerController.h"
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

    // Ends the client's stream (it can still read the answer).
    void HalfClose() { ::shutdown(_socket.Get(), SHUT_WR); }

    // What the server sends up to and including `marker` (all it sent, should it close first).
    std::string ReadUntil(const std::string& marker) {
        return Read([&](const std::string& text) { return text.find(marker) != std::string::npos; });
    }

    // Whether the server has closed the connection (or reset it), waiting up to `patience` for it.
    bool ClosedByServer(std::chrono::milliseconds patience = std::chrono::milliseconds(0)) {
        pollfd ready{_socket.Get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0) return false;
        char byte;
        return ::recv(_socket.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    // Whether the server has sent nothing, nor closed, so far.
    bool Quiet() {
        pollfd ready{_socket.Get(), POLLIN, 0};
        return ::poll(&ready, 1, 0) == 0;
    }

    // Everything up to the server's close (or a reset, or the generous deadline).
    std::string ReadAll() {
        return Read([](const std::string&) { return false; });
    }

    // The status line the server sent before it closed the connection; empty when it closed (or
    // reset) without one, or has not closed within the generous deadline.
    std::string StatusLineAtClose() {
        const std::string text = ReadAll();
        if (!ClosedByServer(std::chrono::seconds(1))) return "";
        return text.substr(0, text.find("\r\n"));
    }

private:
    // What the server sends until `enough` holds for it, the server closes, or a generous
    // deadline passes.
    std::string Read(const std::function<bool(const std::string&)>& enough) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(std::chrono::seconds(60));
        char chunk[4096];
        while (!enough(text) && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{_socket.Get(), POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0) continue;
            const auto read = ::recv(_socket.Get(), chunk, sizeof chunk, 0);
            if (read <= 0) break;
            text.append(chunk, static_cast<std::size_t>(read));
        }
        return text;
    }

    Orvena::Common::FileDescriptor _socket;
    bool _connected = false;
};

std::string PostText(const std::string& path, const std::string& body, bool close = true) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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

// "/slow" holds its request at the gate until the test opens it.
void RegisterSlow(HttpServerController& server, Gate& gate) {
    server.RegisterHandler("POST", "/slow", [&gate](const HttpRequest&, HttpResponse&, const std::vector<PathParameter>&) {
        gate.Wait();
    });
}

// "/echo" answers with the request's body.
void RegisterEcho(HttpServerController& server) {
    server.RegisterHandler("POST", "/echo", [](const HttpRequest& request, HttpResponse& response,
                                               const std::vector<PathParameter>&) { response.body = request.body; });
}

// The head limit at a full door for servers whose tests lay holders and then ask for their
// places: the holder that fills the door keeps its place as long as those before it (10 s, the
// limit of a head begun at a door with room), so that a loaded machine between two steps of the
// test does not end it first (after the server's own second) and leave a place free.
std::chrono::steady_clock::duration HoldersHeadLimit() { return std::chrono::seconds(10); }

// Whether the server comes to hold exactly `count` open connections.
bool OpenConnectionsReach(const HttpServerController& server, std::size_t count) {
    return Orvena::Testing::Eventually([&] { return server.OpenConnections() == count; });
}

// Waits until `count` places may be taken: every holder is at the door and none has been asked to
// give way, so that a newcomer meets the order of the holders' arrival.
bool PlacesMayBeTaken(const HttpServerController& server, std::size_t count) {
    return Orvena::Testing::Eventually([&] { return server.PlacesThatMayBeTaken() == count; });
}

TEST(HttpServerControllerTest, BlockedHandlersDelayNeitherTheServersOwnAnswersNorOtherHandlers) {
    HttpServerController server(0, true, false, 1, 2, 64);
    Gate gate;
    RegisterSlow(server, gate);
    RegisterEcho(server);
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

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// A new connection when every slot is taken, from `from`: its request's answer.
std::string Newcomer(std::uint16_t port, const char* from = "127.0.0.1") {
    RawClient client(port, from);
    if (!client.Connected() || !client.Send(PostText("/echo", "hello"))) return "";
    return client.ReadAll();
}

// The token every test head check below lets through.
bool HasGoodToken(const HttpRequest& head, HttpResponse& refusal) {
    const std::string* token = head.FindHeader("Authorization");
    if (token != nullptr && *token == "Bearer good") return true;
    refusal.status = 401;
    return false;
}

std::string PostWithToken(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer good\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Connections that send nothing, one from each of many addresses, more than there are slots:
// they wait at the door and hold none, so a caller with the token is served at once (and one
// without it refused), and none of them is closed to make room.
TEST(HttpServerControllerTest, ConnectionsAtTheDoorHoldNoSlot) {
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 64);
    RegisterEcho(server);
    server.CheckHeads(HasGoodToken);
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 1; i <= 100; ++i) {
        const std::string from = "127.0.1." + std::to_string(i);
        idle.push_back(std::make_unique<RawClient>(server.Port(), from.c_str()));
        ASSERT_TRUE(idle.back()->Connected()) << from;
    }
    ASSERT_TRUE(OpenConnectionsReach(server, idle.size()));
    EXPECT_EQ(server.ConnectionsWithRequests(), 0u);

    for (const char* from : {"127.0.0.1", "127.0.2.1"}) {
        RawClient caller(server.Port(), from);
        ASSERT_TRUE(caller.Send(PostWithToken("/echo", "hello")));
        const std::string answer = caller.ReadAll();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << from << ": " << answer;
    }
    EXPECT_TRUE(StartsWith(Newcomer(server.Port()), "HTTP/1.1 401"));
    for (auto& client : idle) EXPECT_TRUE(client->Quiet());
}

// At a full door a newcomer whose head has not come whole takes the oldest place without a whole
// head, whatever its address: a head on its way, idle connections of a peer holding two places,
// one idle after an answer (back at the door, the newest there). The one that gives way is told
// so before it closes: 503 with Retry-After, or 408 when it was idle after an answer. The others
// are left alone. A caller whose whole head comes as it connects takes no place, and no one gives
// way to it, from the crowd's own address too.
TEST(HttpServerControllerTest, AFullDoorGivesWayOldestFirstFromAnyAddress) {
    HttpServerController server(0, true, false, 1, 2, 64, 64, 16, 4);
    RegisterEcho(server);
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> open;
    const auto connect = [&](const char* from) -> RawClient* {
        open.push_back(std::make_unique<RawClient>(server.Port(), from));
        return open.back().get();
    };
    RawClient* keptAlive = connect("127.0.0.2");
    ASSERT_TRUE(OpenConnectionsReach(server, 1));
    RawClient* slowHead = connect("127.0.0.3");
    ASSERT_TRUE(slowHead->Send("POST /echo HTTP/1.1\r\nHo"));
    ASSERT_TRUE(OpenConnectionsReach(server, 2));
    RawClient* crowdFirst = connect("127.0.0.4");
    ASSERT_TRUE(OpenConnectionsReach(server, 3));
    RawClient* crowdSecond = connect("127.0.0.4");
    ASSERT_TRUE(OpenConnectionsReach(server, 4));
    // Answered, the kept-alive connection is back at the door, the newest there.
    ASSERT_TRUE(keptAlive->Send(PostText("/echo", "first", false)));
    ASSERT_TRUE(StartsWith(keptAlive->ReadUntil("first"), "HTTP/1.1 200"));
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsWithRequests() == 0; }));
    ASSERT_EQ(server.ConnectionsAtDoor(), 4u);

    struct Step {
        const char* name;
        RawClient* givesWay;
        const char* told;
    };
    const Step steps[] = {
        {"the oldest, its head on its way", slowHead, "HTTP/1.1 503 Service Unavailable"},
        {"the oldest, idle, of the peer holding two places", crowdFirst, "HTTP/1.1 503 Service Unavailable"},
        {"the oldest, idle, the newcomer on its own address", crowdSecond, "HTTP/1.1 503 Service Unavailable"},
        {"the oldest, idle after an answer", keptAlive, "HTTP/1.1 408 Request Timeout"},
    };
    const char* newcomers[] = {"127.0.0.5", "127.0.0.6", "127.0.0.4", "127.0.0.7"};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        const auto stillOpenQuiet = [&](const char* when) {
            for (const auto& client : open) {
                if (std::none_of(steps, steps + i + 1, [&](const Step& gone) { return gone.givesWay == client.get(); })) {
                    EXPECT_TRUE(client->Quiet()) << step.name << ", " << when;
                }
            }
        };
        // A caller's whole head: served, no one gives way.
        const std::string answer = Newcomer(server.Port(), "127.0.0.4");
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << step.name << ": " << answer;
        EXPECT_EQ(server.ConnectionsAtDoor(), 4u) << step.name;
        // A head on its way takes the oldest place.
        RawClient* newcomer = connect(newcomers[i]);
        ASSERT_TRUE(newcomer->Send("POST /echo HTTP/1.1\r\nHo"));
        EXPECT_EQ(step.givesWay->StatusLineAtClose(), step.told) << step.name;
        stillOpenQuiet("after its newcomer");
        ASSERT_TRUE(OpenConnectionsReach(server, 4)) << step.name;
    }
}

// Idle connections from twelve addresses, six times as many as the door has places, opened one
// after another as fast as the client can: the newcomers take the places of connections before
// them (which ones depends on how the server takes the burst in), the door ends full, and every
// connection the server closes has read its status line first.
TEST(HttpServerControllerTest, EveryConnectionAFullDoorClosesReadsAStatusLineFirst) {
    constexpr std::size_t kPlaces = 8;
    HttpServerController server(0, true, false, 1, 2, 64, 4, 2, kPlaces);
    RegisterEcho(server);
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < 6 * kPlaces; ++i) {
        const std::string from = "127.0.3." + std::to_string(1 + i % 12);
        clients.push_back(std::make_unique<RawClient>(server.Port(), from.c_str()));
        ASSERT_TRUE(clients.back()->Connected()) << i;
    }
    // Before the head deadline of those that stay (10 s), all but the door's room have heard from
    // the server.
    const auto heard = [&] {
        return static_cast<std::size_t>(
            std::count_if(clients.begin(), clients.end(), [](const auto& client) { return !client->Quiet(); }));
    };
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return heard() == clients.size() - kPlaces; }, std::chrono::seconds(8)))
        << heard() << " of " << clients.size() << " heard from the server";
    // A connection's answer reaches its client a moment before the server has closed it.
    EXPECT_TRUE(OpenConnectionsReach(server, kPlaces)) << server.OpenConnections();
    EXPECT_EQ(server.ConnectionsAtDoor(), kPlaces);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i]->Quiet()) continue;
        EXPECT_EQ(clients[i]->StatusLineAtClose(), "HTTP/1.1 503 Service Unavailable") << "connection " << i;
    }
    EXPECT_TRUE(StartsWith(Newcomer(server.Port()), "HTTP/1.1 200"));
}

// A head being judged holds no place at the door and is never taken for a newcomer: a whole head
// arriving at a full door is judged beside it, no one giving way; a head not yet whole takes the
// oldest idle place; every judged request goes on to be served.
TEST(HttpServerControllerTest, AHeadBeingJudgedHoldsNoPlaceAndIsNeverTaken) {
    HttpServerController server(0, true, false, 1, 2, 64, 3, 16, 3);
    server.SetHeadLimitAtAFullDoor(HoldersHeadLimit());
    Gate gate;
    server.CheckHeads([&gate](const HttpRequest&, HttpResponse&) {
        gate.Wait();
        return true;
    });
    RegisterEcho(server);
    server.RunAsync();
    RawClient judged(server.Port(), "127.0.0.2");
    ASSERT_TRUE(judged.Send(PostText("/echo", "judged")));
    gate.WaitForWaiters(1);
    EXPECT_EQ(server.ConnectionsAtDoor(), 0u);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (const char* from : {"127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
        idle.push_back(std::make_unique<RawClient>(server.Port(), from));
        ASSERT_TRUE(OpenConnectionsReach(server, 1 + idle.size()));
    }
    ASSERT_EQ(server.ConnectionsAtDoor(), 3u);
    RawClient newcomer(server.Port(), "127.0.0.3");
    ASSERT_TRUE(newcomer.Send(PostText("/echo", "newcomer")));
    gate.WaitForWaiters(2);
    for (const auto& client : idle) EXPECT_TRUE(client->Quiet()) << "a whole head takes no place";
    RawClient pieces(server.Port(), "127.0.0.4");
    ASSERT_TRUE(pieces.Send("POST /echo HTTP/1.1\r\nHo"));
    EXPECT_EQ(idle.front()->StatusLineAtClose(), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(judged.Quiet());
    gate.Open();
    EXPECT_TRUE(StartsWith(newcomer.ReadAll(), "HTTP/1.1 200"));
    EXPECT_TRUE(StartsWith(judged.ReadAll(), "HTTP/1.1 200"));
}

// A head check that never waits is run where the head is: at a full door, on the accepting thread,
// where a whole head it refuses is answered with Connection: close and closed at once, holding no
// place or descriptor, so that no one at the door gives way to it; a head it lets through goes on
// and is judged again on its strand, never on the handlers' threads.
TEST(HttpServerControllerTest, AtAFullDoorAWholeHeadACheckThatNeverWaitsRefusesIsAnsweredOnArrival) {
    HttpServerController server(0, true, false, 1, 2, 64, 3, 16, 3);
    std::mutex mutex;
    std::vector<std::string> judgedOn;
    server.CheckHeads(
        [&](const HttpRequest& head, HttpResponse& refusal) {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            {
                std::lock_guard lock(mutex);
                judgedOn.emplace_back(name);
            }
            return HasGoodToken(head, refusal);
        },
        HeadCheckWaits::Never);
    RegisterEcho(server);
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> holders;
    for (const char* from : {"127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
        holders.push_back(std::make_unique<RawClient>(server.Port(), from));
        ASSERT_TRUE(holders.back()->Send("POST /echo HTTP/1.1\r\nHo"));
        ASSERT_TRUE(OpenConnectionsReach(server, holders.size()));
    }
    ASSERT_EQ(server.ConnectionsAtDoor(), 3u);

    for (int i = 0; i < 20; ++i) {
        RawClient refused(server.Port(), "127.0.0.9");
        ASSERT_TRUE(refused.Send(PostText("/echo", "refused", false)));
        const std::string answer = refused.ReadAll();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 401")) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        EXPECT_TRUE(refused.ClosedByServer(std::chrono::seconds(1)));
    }
    for (const auto& holder : holders) EXPECT_TRUE(holder->Quiet()) << "a refused whole head takes no place";
    EXPECT_EQ(server.ConnectionsAtDoor(), 3u);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(judgedOn.size(), 20u);
        for (const auto& name : judgedOn) EXPECT_TRUE(StartsWith(name, "HttpAccept")) << name;
        judgedOn.clear();
    }

    RawClient caller(server.Port(), "127.0.0.10");
    ASSERT_TRUE(caller.Send(PostWithToken("/echo", "valid")));
    EXPECT_TRUE(StartsWith(caller.ReadAll(), "HTTP/1.1 200"));
    for (const auto& holder : holders) EXPECT_TRUE(holder->Quiet()) << "a whole head let through takes no place";
    std::lock_guard lock(mutex);
    ASSERT_EQ(judgedOn.size(), 1u) << "judged once: on arrival, not again on its strand";
    EXPECT_TRUE(StartsWith(judgedOn[0], "HttpAccept")) << judgedOn[0];
}

// A refusal is answered whole while other heads are judged; a newcomer with its whole head is judged
// at once beside them, waiting for nothing.
TEST(HttpServerControllerTest, ARefusalIsAnsweredWholeWhileANewcomerIsJudgedBesideIt) {
    HttpServerController server(0, true, false, 1, 2, 64, 3, 16, 2);
    Gate refusing;
    Gate admitting;
    server.CheckHeads([&](const HttpRequest& head, HttpResponse& refusal) {
        if (head.FindHeader("X-Refuse") == nullptr) {
            admitting.Wait();
            return true;
        }
        refusing.Wait();
        refusal = HttpResponse{401, {{"WWW-Authenticate", "Bearer"}}, "refused"};
        return false;
    });
    RegisterEcho(server);
    server.RunAsync();
    RawClient refused(server.Port(), "127.0.0.2");
    ASSERT_TRUE(refused.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Refuse: 1\r\nContent-Length: 2\r\n\r\n{}"));
    refusing.WaitForWaiters(1);
    RawClient judged(server.Port(), "127.0.0.3");
    ASSERT_TRUE(judged.Send(PostText("/echo", "judged")));
    admitting.WaitForWaiters(1);
    RawClient newcomer(server.Port(), "127.0.0.4");
    ASSERT_TRUE(newcomer.Send(PostText("/echo", "newcomer")));
    admitting.WaitForWaiters(2);
    ASSERT_EQ(server.ConnectionsAtDoor(), 0u) << "heads being judged hold no place";
    refusing.Open();
    const std::string answer = refused.ReadUntil("refused");
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 401 Unauthorized\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 7\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nrefused")) << answer;
    admitting.Open();
    EXPECT_TRUE(StartsWith(newcomer.ReadAll(), "HTTP/1.1 200"));
    EXPECT_TRUE(StartsWith(judged.ReadAll(), "HTTP/1.1 200"));
}

// A request whose body keeps coming well above the server's floor rate (some KiB a second) until
// Finish sends the rest at once: a body on its way for as long as a test needs one.
class TricklingBody {
public:
    static constexpr std::size_t kLength = 512 * 1024;

    TricklingBody(std::uint16_t port, const char* from) : _client(port, from) {
        _client.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(kLength) + "\r\n\r\n");
        _sender = std::jthread([this](std::stop_token stop) {
            const std::string piece(256, 'b');
            while (!stop.stop_requested() && _sent + piece.size() < kLength / 2) {
                if (!_client.Send(piece)) return;
                _sent += piece.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~TricklingBody() { _sender.request_stop(); }

    RawClient& Client() { return _client; }

    // Sends the rest of the body; the answer.
    std::string Finish() {
        _sender.request_stop();
        _sender.join();
        _client.Send(std::string(kLength - _sent, 'b'));
        return _client.ReadAll();
    }

private:
    RawClient _client;
    std::size_t _sent = 0;
    std::jthread _sender;
};

// Every slot carries a request: three handlers at work and a body on its way. None gives its slot
// up; each new connection is answered 503 with Retry-After, after a wait for a slot or at once
// when as many wait already. The requests under way are answered in full.
TEST(HttpServerControllerTest, ConnectionsWithRequestsUnderWayKeepTheirSlotsAndNewcomersRead503) {
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 4);
    Gate gate;
    RegisterSlow(server, gate);
    RegisterEcho(server);
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> working;
    for (int i = 0; i < 3; ++i) {
        working.push_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(working.back()->Send(PostText("/slow", "{}")));
    }
    gate.WaitForWaiters(3);
    TricklingBody sending(server.Port(), "127.0.0.1");
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsWithRequests() == 4; }));

    // More newcomers than slots, each holding its connection open: the later ones find even the
    // server's room for waiting connections taken, and are answered at once. The first waits the
    // server's 5 s for a slot (nothing in line moves), then reads 503. Each of those that find
    // room in line is in it before the next connects: the order asserted is the server's.
    constexpr auto kSlotWait = std::chrono::seconds(5);
    constexpr std::size_t kLine = 4;
    const auto sent = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> refused;
    for (std::size_t i = 0; i < 6; ++i) {
        refused.push_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(refused.back()->Send(PostText("/echo", "hello")));
        if (i < kLine) {
            ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.RequestsInLine() == i + 1; })) << i;
        }
    }
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const std::string answer = refused[i]->ReadUntil("\r\n\r\n");
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 503 Service Unavailable")) << i << ": " << answer;
        EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << i << ": " << answer;
        if (i == 0) {
            const auto waited = std::chrono::steady_clock::now() - sent;
            EXPECT_GE(waited, kSlotWait);
            EXPECT_LE(waited, kSlotWait + Orvena::Testing::Scaled(std::chrono::seconds(2)))
                << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        }
    }
    EXPECT_FALSE(sending.Client().ClosedByServer());
    const std::string echoed = sending.Finish();
    EXPECT_TRUE(StartsWith(echoed, "HTTP/1.1 200")) << echoed.substr(0, 200);
    EXPECT_NE(echoed.find("Content-Length: " + std::to_string(TricklingBody::kLength)), std::string::npos);
    gate.Open();
    for (auto& client : working) EXPECT_TRUE(StartsWith(client->ReadAll(), "HTTP/1.1 200"));
    EXPECT_TRUE(StartsWith(Newcomer(server.Port()), "HTTP/1.1 200"));
}

// A newcomer that finds every slot carrying a request waits a moment for one to come free, and
// is served in it rather than refused.
TEST(HttpServerControllerTest, ANewcomerWaitsAMomentForASlotToComeFree) {
    HttpServerController server(0, true, false, 1, 2, 64, 2);
    Gate gate;
    RegisterSlow(server, gate);
    RegisterEcho(server);
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> working;
    for (int i = 0; i < 2; ++i) {
        working.push_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(working.back()->Send(PostText("/slow", "{}")));
    }
    gate.WaitForWaiters(2);
    std::string answer;
    std::jthread newcomer([&] { answer = Newcomer(server.Port()); });
    ASSERT_TRUE(OpenConnectionsReach(server, 3)) << "the newcomer waits";
    gate.Open();
    newcomer.join();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
    for (auto& client : working) EXPECT_TRUE(StartsWith(client->ReadAll(), "HTTP/1.1 200"));
}

// Two slots, taken by requests of 3 and 6 s, and two newcomers in line: the first gets a slot at
// 3 s and holds it 3 s, the second gets one at 6 s, past the few seconds a newcomer waits when
// nothing moves. It waits on because the line before it moved, and is served.
TEST(HttpServerControllerTest, ANewcomerWaitsOnWhileTheLineBeforeItMoves) {
    HttpServerController server(0, true, false, 1, 2, 64, 2, 2);
    // Answers after as many milliseconds as its body says.
    server.RegisterHandler("POST", "/pause", [](const HttpRequest& request, HttpResponse&, const std::vector<PathParameter>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(request.body)));
    });
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> callers;
    for (const char* pause : {"3000", "6000", "3000", "0"}) {
        callers.push_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(callers.back()->Send(PostText("/pause", pause)));
        ASSERT_TRUE(OpenConnectionsReach(server, callers.size()));
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
        EXPECT_TRUE(StartsWith(callers[i]->ReadAll(), "HTTP/1.1 200")) << "caller " << i;
    }
}

// A connection that has just begun, its head not sent yet, holds no slot: with one slot left,
// newcomers of another peer and of its own are served meanwhile, one after the other, and it is
// served when its head comes.
TEST(HttpServerControllerTest, AConnectionWhoseHeadHasNotComeKeepsNoNewcomerWaiting) {
    HttpServerController server(0, true, false, 1, 2, 64, 2);
    Gate gate;
    RegisterSlow(server, gate);
    RegisterEcho(server);
    server.RunAsync();
    RawClient working(server.Port(), "127.0.0.3");
    ASSERT_TRUE(working.Send(PostText("/slow", "{}")));
    gate.WaitForWaiters(1);
    RawClient fresh(server.Port(), "127.0.0.2");
    ASSERT_TRUE(OpenConnectionsReach(server, 2));
    for (const char* from : {"127.0.0.3", "127.0.0.2"}) {
        const std::string answer = Newcomer(server.Port(), from);
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << from << ": " << answer;
    }
    EXPECT_TRUE(fresh.Quiet());
    ASSERT_TRUE(fresh.Send(PostText("/echo", "fresh")));
    const std::string freshAnswer = fresh.ReadAll();
    EXPECT_TRUE(StartsWith(freshAnswer, "HTTP/1.1 200")) << freshAnswer;
    EXPECT_NE(freshAnswer.find("fresh"), std::string::npos);
    gate.Open();
    EXPECT_TRUE(StartsWith(working.ReadAll(), "HTTP/1.1 200"));
}

// A peer's share (here 2 of 4 slots) refuses it nothing. At a full door (6 places) held by a
// crowding peer's three kept-alive connections, past its share, and by peers of their own, a whole
// head from another peer takes no place: it is served and every place is kept. Past its share of
// the slots, the crowding peer's connections still sending a body give a slot up to a newcomer in
// line, answered 503; within its share, a body on its way keeps its slot.
TEST(HttpServerControllerTest, APeerPastItsShareGivesWayFirst) {
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 4, 2, 6);
    Gate gate;
    RegisterSlow(server, gate);
    RegisterEcho(server);
    server.RunAsync();

    // Connections at the door: the other peer's is the oldest; two of peers of their own fill it.
    {
        RawClient other(server.Port(), "127.0.0.2");
        ASSERT_TRUE(OpenConnectionsReach(server, 1));
        std::vector<std::unique_ptr<RawClient>> crowd;
        for (int i = 0; i < 3; ++i) {
            crowd.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0.3"));
            ASSERT_TRUE(OpenConnectionsReach(server, static_cast<std::size_t>(i) + 2));
        }
        // All three of the crowding peer are served, past its share.
        for (auto& client : crowd) {
            ASSERT_TRUE(client->Send(PostText("/echo", "crowd", false)));
            EXPECT_TRUE(StartsWith(client->ReadUntil("crowd"), "HTTP/1.1 200"));
            // Waiting again, in the order answered.
            ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsWithRequests() == 0; }));
        }
        RawClient fillerFirst(server.Port(), "127.0.0.6");
        ASSERT_TRUE(OpenConnectionsReach(server, 5));
        RawClient fillerSecond(server.Port(), "127.0.0.7");
        ASSERT_TRUE(OpenConnectionsReach(server, 6));
        // A whole head takes no place: it is served, the door left as it was.
        EXPECT_TRUE(StartsWith(Newcomer(server.Port(), "127.0.0.4"), "HTTP/1.1 200"));
        EXPECT_EQ(server.ConnectionsAtDoor(), 6u);
    }
    ASSERT_TRUE(OpenConnectionsReach(server, 0));

    // Bodies on their way: the other peer's handler is at work, the crowding peer sends three.
    RawClient working(server.Port(), "127.0.0.2");
    ASSERT_TRUE(working.Send(PostText("/slow", "{}")));
    gate.WaitForWaiters(1);
    std::vector<std::unique_ptr<TricklingBody>> sending;
    for (int i = 0; i < 3; ++i) {
        sending.push_back(std::make_unique<TricklingBody>(server.Port(), "127.0.0.3"));
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsWithRequests() == static_cast<std::size_t>(i) + 2; }));
    }
    // The oldest of the crowding peer's bodies gives way, and is told so.
    EXPECT_TRUE(StartsWith(Newcomer(server.Port(), "127.0.0.4"), "HTTP/1.1 200"));
    const std::string told = sending.front()->Client().ReadUntil("\r\n\r\n");
    EXPECT_TRUE(StartsWith(told, "HTTP/1.1 503")) << told;
    EXPECT_NE(told.find("Retry-After: 1\r\n"), std::string::npos) << told;
    sending.front().reset();
    ASSERT_TRUE(OpenConnectionsReach(server, 3));

    // The crowding peer is within its share again: its bodies, and the handler at work, keep their
    // slots, and a newcomer reads 503.
    TricklingBody held(server.Port(), "127.0.0.4");
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsWithRequests() == 4; }));
    const std::string busy = Newcomer(server.Port(), "127.0.0.5");
    EXPECT_TRUE(StartsWith(busy, "HTTP/1.1 503")) << busy;
    for (auto* body : {sending[1].get(), sending[2].get(), &held}) {
        const std::string answer = body->Finish();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer.substr(0, 200);
    }
    gate.Open();
    EXPECT_TRUE(StartsWith(working.ReadAll(), "HTTP/1.1 200"));
}

// Requests refused by the head check, with "Bearer good" the only token let through. The refusal
// is read before any body byte is sent; a request refused with a short body keeps its connection
// for the next one; a long body, or one the client waits to be asked for, ends the connection.
TEST(HttpServerControllerTest, AHeadCheckRefusalComesBeforeAnyOfTheBodyIsRead) {
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 4);
    std::atomic<int> calls{0};
    server.RegisterHandler("POST", "/echo", [&](const HttpRequest& request, HttpResponse& response,
                                                const std::vector<PathParameter>&) {
        ++calls;
        response.body = request.body;
    });
    server.CheckHeads([](const HttpRequest& head, HttpResponse& refusal) {
        const std::string* token = head.FindHeader("Authorization");
        if (token != nullptr && *token == "Bearer good") return true;
        refusal.status = 401;
        return false;
    });
    server.RunAsync();
    const auto head = [](const std::string& token, std::size_t length, const std::string& extra = "") {
        return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n" + extra +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };

    struct Case {
        const char* name;
        std::string head;
    };
    const Case ending[] = {
        {"a long body", head("wrong", 250000)},
        {"a body the client waits to be asked for", head("wrong", 10, "Expect: 100-continue\r\n")},
    };
    for (const auto& test : ending) {
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(test.head));
        const std::string answer = client.ReadAll();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 401 Unauthorized\r\n")) << test.name << ": " << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << test.name << ": " << answer;
        EXPECT_TRUE(client.ClosedByServer(std::chrono::seconds(1))) << test.name;
    }

    // A short body: read and thrown away, and the next request on the connection is served.
    {
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(head("wrong", 2)));
        EXPECT_TRUE(StartsWith(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 401")) << "answered before its body";
        ASSERT_TRUE(client.Send("{}" + head("good", 5) + "hello"));
        const std::string answer = client.ReadUntil("hello");
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
    }

    // An admitted request whose client waits to be asked for its body is asked.
    {
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(head("good", 5, "Expect: 100-continue\r\nConnection: close\r\n")));
        EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(client.Send("hello"));
        const std::string answer = client.ReadAll();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
    }
    EXPECT_EQ(calls, 2);

    // A refused request whose body goes on for ever holds no slot: with a single one, a newcomer
    // behind it is served at once.
    HttpServerController single(0, true, false, 1, 2, 1024 * 1024, 1);
    RegisterEcho(single);
    single.CheckHeads([](const HttpRequest& head, HttpResponse& refusal) {
        if (head.FindHeader("Authorization") == nullptr) return true;
        refusal.status = 401;
        return false;
    });
    single.RunAsync();
    RawClient refused(single.Port());
    ASSERT_TRUE(refused.Send(head("wrong", 250000) + "{"));
    EXPECT_TRUE(StartsWith(refused.ReadUntil("\r\n\r\n"), "HTTP/1.1 401"));
    refused.Send(std::string(1000, ' '));
    const std::string answer = Newcomer(single.Port());
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
}

// A request whose head is not whole within its deadline, or whose body comes slower than the
// floor after its first second, is answered 408 before its connection closes; a body above the
// floor is served however long it takes. A head the server cannot read, or past 16 KiB, and a
// request whose client ends its stream halfway are answered too.
TEST(HttpServerControllerTest, AStalledOrBrokenRequestIsAnsweredBeforeItsConnectionCloses) {
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 8);
    std::atomic<int> calls{0};
    server.RegisterHandler("POST", "/echo", [&](const HttpRequest& request, HttpResponse& response,
                                                const std::vector<PathParameter>&) {
        ++calls;
        response.body = request.body;
    });
    server.RunAsync();

    const auto headStart = std::chrono::steady_clock::now();
    RawClient stalledHead(server.Port());
    ASSERT_TRUE(stalledHead.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    RawClient tricklingBody(server.Port());
    ASSERT_TRUE(tricklingBody.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"));
    std::jthread trickle([&](std::stop_token stop) {
        while (!stop.stop_requested() && tricklingBody.Send("b")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    TricklingBody steady(server.Port(), "127.0.0.1");

    EXPECT_EQ(tricklingBody.StatusLineAtClose(), "HTTP/1.1 408 Request Timeout");
    trickle.request_stop();
    EXPECT_EQ(stalledHead.StatusLineAtClose(), "HTTP/1.1 408 Request Timeout");
    // The head's limit counts from its connection, however long the other clients took.
    const auto headTook = std::chrono::steady_clock::now() - headStart;
    EXPECT_GE(headTook, std::chrono::seconds(10));
    EXPECT_LE(headTook, std::chrono::seconds(10) + Orvena::Testing::Scaled(std::chrono::seconds(2)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(headTook).count() << " ms";
    const std::string served = steady.Finish();
    EXPECT_TRUE(StartsWith(served, "HTTP/1.1 200")) << served.substr(0, 200);
    EXPECT_EQ(calls, 1);

    // A request head of exactly `size` bytes, request line and blank line included.
    const auto headOfSize = [](std::size_t size) {
        const std::string start = "POST /echo HTTP/1.1\r\nConnection: close\r\nX-Filler: ";
        return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
    };
    RawClient atTheLimit(server.Port());
    ASSERT_TRUE(atTheLimit.Send(headOfSize(16384)));
    EXPECT_EQ(atTheLimit.StatusLineAtClose(), "HTTP/1.1 200 OK") << "a head of 16 KiB is taken";

    struct Case {
        const char* name;
        std::string request;
        // The client ends its stream after the request (and still reads).
        bool halfClose;
        const char* status;
    };
    const Case broken[] = {
        {"not HTTP", "HELLO THERE\r\n\r\n", false, "HTTP/1.1 400 Bad Request"},
        {"a head a byte past its limit", headOfSize(16385), false, "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a head far past its limit", "POST /echo HTTP/1.1\r\nX-Filler: " + std::string(40000, 'x') + "\r\n\r\n", false,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"half a head, then the end of the stream", "POST /echo HTTP/1.1\r\nHo", true, "HTTP/1.1 400 Bad Request"},
        {"a whole head and half a body, then the end of the stream",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhalf", true, "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& test : broken) {
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(test.request));
        if (test.halfClose) client.HalfClose();
        EXPECT_EQ(client.StatusLineAtClose(), test.status) << test.name;
    }
    EXPECT_EQ(calls, 2);
}

// A body that keeps well above the floor rate (1,600 B/s against 1 KiB/s) is still held to the
// limit on a whole body: 30 s after its head, it is answered 408 and never reaches the handler.
// Runs the 30 s in real time.
TEST(HttpServerControllerTest, ABodyAboveTheFloorRateEndsAtItsWholeLimitWith408) {
    constexpr auto kWholeBodyLimit = std::chrono::seconds(30);
    constexpr std::size_t kBytesPerSecond = 1600;
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 8);
    std::atomic<int> calls{0};
    server.RegisterHandler("POST", "/echo", [&](const HttpRequest&, HttpResponse&, const std::vector<PathParameter>&) {
        ++calls;
    });
    server.RunAsync();

    // At this pace the announced body would take about 164 s.
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 262144\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    std::jthread sender([&](std::stop_token stop) {
        // A tenth of a second's bytes at each tenth of a second from the start, so that a sender
        // delayed by a busy machine catches up instead of falling under the floor.
        const std::string piece(kBytesPerSecond / 10, 'b');
        for (int tick = 1; !stop.stop_requested(); ++tick) {
            std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(100));
            if (!client.Send(piece)) return;
        }
    });
    // The answer's head when it comes; the server may read on a moment before it closes.
    const std::string answer = client.ReadUntil("\r\n\r\n");
    const auto took = std::chrono::steady_clock::now() - start;
    sender.request_stop();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 408 Request Timeout\r\n")) << answer;
    EXPECT_GE(took, kWholeBodyLimit);
    EXPECT_LE(took, kWholeBodyLimit + Orvena::Testing::Scaled(std::chrono::seconds(2)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(client.ClosedByServer(Orvena::Testing::Scaled(std::chrono::seconds(10))));
    EXPECT_EQ(calls, 0);
}

// Samples the places held at the door, and the connections open, while it runs; Most stops it
// and tells the most places it saw, MostOpen the most connections.
class DoorWatch {
public:
    explicit DoorWatch(const HttpServerController& server)
        : _thread([this, &server](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const std::size_t now = server.ConnectionsAtDoor();
                  if (now > _most) _most = now;
                  const std::size_t open = server.OpenConnections();
                  if (open > _mostOpen) _mostOpen = open;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    std::size_t Most() {
        _thread.request_stop();
        if (_thread.joinable()) _thread.join();
        return _most;
    }
    std::size_t MostOpen() {
        Most();
        return _mostOpen;
    }

private:
    std::atomic<std::size_t> _most{0};
    std::atomic<std::size_t> _mostOpen{0};
    std::jthread _thread;
};

// A server of 2 slots (1 a peer) at a door of `places`, answering /echo to callers with the token
// and refusing the others as soon as their heads are whole.
struct DoorServer {
    explicit DoorServer(std::size_t places) : server(0, true, false, 1, 2, 1024 * 1024, 2, 1, places) {
        server.SetHeadLimitAtAFullDoor(HoldersHeadLimit());
        RegisterEcho(server);
        server.CheckHeads(HasGoodToken);
        server.RunAsync();
    }
    HttpServerController server;
};

// A request without the token: its head, announcing a body of `length` bytes, and the body when
// `withBody`.
std::string WithoutToken(std::size_t length, bool withBody) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bad\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + (withBody ? std::string(length, 'x') : "");
}

// A refused request whose body is too long to keep its connection is answered at once, and what
// the client still sends is read and thrown away so that the answer is not lost to a reset; but a
// body trickled on for ever is taken only for the drain's 5 s after the answer, then the
// connection is closed and the client's next bytes meet a reset.
TEST(HttpServerControllerTest, ARefusedBodyTrickledOnIsCutWhenTheDrainTimeIsOver) {
    constexpr auto kDrainTime = std::chrono::seconds(5);
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 4);
    RegisterEcho(server);
    server.CheckHeads(HasGoodToken);
    server.RunAsync();
    RawClient client(server.Port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(WithoutToken(250000, false)));
    const std::string answer = client.ReadUntil("\r\n\r\n");
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 401")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;

    // Two bytes every 50 ms: a few hundred bytes in all, far from the drain's byte limit, so only
    // its time can end the connection.
    std::atomic<bool> cut{false};
    std::chrono::steady_clock::time_point cutAt;
    std::jthread trickle([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (!client.Send("xx")) {
                cutAt = std::chrono::steady_clock::now();
                cut = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return cut.load(); }, kDrainTime + std::chrono::seconds(20)))
        << "the server still takes the body";
    trickle.join();
    const auto ms = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); };
    EXPECT_GE(cutAt - start, kDrainTime) << "cut " << ms(cutAt - start) << " ms after the request";
    EXPECT_LE(cutAt - answered, kDrainTime + Orvena::Testing::Scaled(std::chrono::seconds(1)))
        << "cut " << ms(cutAt - answered) << " ms after the answer";
}

// What one connection of a flood does on its thread until the flood stops.
using FloodStep = std::function<void(std::uint16_t port, const char* from, std::stop_token stop)>;

// Holds a connection that sent `data` and reads nothing, a moment, then connects again.
FloodStep SendAndHold(std::string data) {
    return [data](std::uint16_t port, const char* from, std::stop_token stop) {
        while (!stop.stop_requested()) {
            RawClient client(port, from);
            if (client.Connected()) client.Send(data);
            for (int i = 0; i < 30 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
}

// Sends requests without the token back to back on a kept-alive connection, reading each answer;
// connects again when the server closes it.
void BackToBack(std::uint16_t port, const char* from, std::stop_token stop) {
    while (!stop.stop_requested()) {
        RawClient client(port, from);
        while (client.Connected() && !stop.stop_requested()) {
            if (!client.Send(WithoutToken(2, true))) break;
            const std::string answer = client.ReadUntil("\r\n\r\n");
            if (answer.find("\r\n\r\n") == std::string::npos || answer.find("Connection: close") != std::string::npos) break;
        }
    }
}

// A flood at a door of `places` (a server of 2 slots, 1 a peer): `perAddress` connections from
// each of `from`, each doing `step` on its own thread, beside one idle connection from each of
// `idleFrom`. Once `cameToDoor` of them hold places, a caller with the token sends `requests`
// requests, one at a time, from each of `callers` in turn: every one is answered 200; the door
// never holds more than its room, nor the server more connections than its descriptors allow.
struct Flood {
    const char* name;
    FloodStep step;
    std::vector<const char*> from;
    std::size_t perAddress;
    std::vector<const char*> callers;
    int requests;
    std::size_t cameToDoor;
    std::vector<const char*> idleFrom = {};
};

void ExpectEveryCallerServed(const Flood& flood, std::size_t places) {
    DoorServer door(places);
    HttpServerController& server = door.server;
    DoorWatch watch(server);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (const char* from : flood.idleFrom) idle.push_back(std::make_unique<RawClient>(server.Port(), from));
    {
        std::vector<std::jthread> threads;
        for (const char* from : flood.from) {
            for (std::size_t i = 0; i < flood.perAddress; ++i) {
                threads.emplace_back([&, from](std::stop_token stop) { flood.step(server.Port(), from, stop); });
            }
        }
        // Those answered hold a descriptor and no place: the flood's connections held, wherever they are.
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.OpenConnections() >= flood.cameToDoor; })) << flood.name;
        for (int i = 0; i < flood.requests; ++i) {
            const char* from = flood.callers[static_cast<std::size_t>(i) % flood.callers.size()];
            RawClient caller(server.Port(), from);
            ASSERT_TRUE(caller.Send(PostWithToken("/echo", "valid")));
            const std::string answer = caller.ReadAll();
            EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << flood.name << ", request " << i << " from " << from << ": "
                                                            << answer;
        }
    }
    EXPECT_LE(watch.Most(), places) << flood.name;
    // The door, the 16 descriptors for whole heads and answers, the slots and their line; and the few
    // connections asked to give way and not yet closed.
    EXPECT_LE(watch.MostOpen(), places + 16 + 2 * 2 + HttpAdmission::kTakingRoomMost) << flood.name;
    server.Stop();
}

// Floods from ONE address, more connections than the door has places, beside idle connections
// of other addresses: the door never holds more than its room, and a caller with the token from
// another address is served throughout.
TEST(HttpServerControllerTest, TheDoorNeverHoldsMoreThanItsRoom) {
    constexpr std::size_t kPlaces = 8;
    const std::vector<const char*> idleFrom = {"127.0.6.1", "127.0.6.2", "127.0.6.3"};
    const Flood floods[] = {
        {"kept alive, requests back to back", BackToBack, {"127.0.0.2"}, 3 * kPlaces, {"127.0.0.3"}, 5, kPlaces / 2, idleFrom},
        {"requests pipelined, answers never read", SendAndHold([] {
             std::string pipelined;
             for (int i = 0; i < 200; ++i) pipelined += WithoutToken(2, true);
             return pipelined;
         }()),
         {"127.0.0.2"}, 3 * kPlaces, {"127.0.0.3"}, 5, kPlaces / 2, idleFrom},
        {"refused, its body never coming (drained)", SendAndHold(WithoutToken(16000, false)), {"127.0.0.2"}, 3 * kPlaces,
         {"127.0.0.3"}, 5, kPlaces / 2, idleFrom},
        {"lingering after the 401 (a body too long to drain)", SendAndHold(WithoutToken(100000, false)), {"127.0.0.2"},
         3 * kPlaces, {"127.0.0.3"}, 5, kPlaces / 2, idleFrom},
    };
    for (const auto& flood : floods) ExpectEveryCallerServed(flood, kPlaces);
}

// Connections answered 401, draining their short body or lingering after a body too long to drain,
// hold no place at the door, only a descriptor: when they hold every descriptor of the budget, a
// newcomer takes the oldest one's.
TEST(HttpServerControllerTest, ARefusedConnectionGivesWayToANewcomer) {
    constexpr std::size_t kPlaces = 4;
    // The door, 16 for whole heads and answers, the 2 slots and their line.
    constexpr std::size_t kBudget = kPlaces + 16 + 2 * 2;
    struct Case {
        const char* name;
        std::size_t announced;
    };
    for (const Case& test : {Case{"draining", 1000}, Case{"lingering after its 401", 100000}}) {
        DoorServer door(kPlaces);
        HttpServerController& server = door.server;
        std::vector<std::unique_ptr<RawClient>> refused;
        for (std::size_t i = 1; i <= kBudget; ++i) {
            const std::string from = "127.0.7." + std::to_string(i);
            refused.push_back(std::make_unique<RawClient>(server.Port(), from.c_str()));
            ASSERT_TRUE(refused.back()->Send(WithoutToken(test.announced, false)));
            EXPECT_TRUE(StartsWith(refused.back()->ReadUntil("\r\n\r\n"), "HTTP/1.1 401")) << test.name;
        }
        ASSERT_TRUE(OpenConnectionsReach(server, kBudget)) << test.name;
        EXPECT_EQ(server.ConnectionsAtDoor(), 0u) << test.name;
        RawClient newcomer(server.Port(), "127.0.7.99");
        ASSERT_TRUE(newcomer.Send(PostWithToken("/echo", "newcomer")));
        const std::string answer = newcomer.ReadAll();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << test.name << ": " << answer;
        EXPECT_TRUE(refused.front()->ClosedByServer(std::chrono::seconds(1))) << test.name << ": the oldest gives way";
        server.Stop();
    }
}

// One address may fill the whole door while no one else comes: its address alone turns none of
// its connections away. A newcomer of its own then takes its oldest place; a caller from another
// address, its whole head sent at once, takes none; one from another address whose head is not yet
// whole takes the next oldest; the others are left alone.
TEST(HttpServerControllerTest, OnePeerFillingTheDoorGivesWayToItsOwnAndToAnother) {
    constexpr std::size_t kPlaces = 8;
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 2, 1, kPlaces);
    server.SetHeadLimitAtAFullDoor(HoldersHeadLimit());
    RegisterEcho(server);
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (std::size_t i = 0; i < kPlaces; ++i) {
        crowd.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0.2"));
        ASSERT_TRUE(crowd.back()->Connected());
        ASSERT_TRUE(OpenConnectionsReach(server, i + 1));
    }
    EXPECT_EQ(server.ConnectionsAtDoor(), kPlaces);
    ASSERT_TRUE(PlacesMayBeTaken(server, kPlaces));
    RawClient own(server.Port(), "127.0.0.2");
    EXPECT_EQ(crowd[0]->StatusLineAtClose(), "HTTP/1.1 503 Service Unavailable");
    ASSERT_TRUE(OpenConnectionsReach(server, kPlaces));
    RawClient caller(server.Port(), "127.0.8.9");
    ASSERT_TRUE(caller.Send(PostText("/echo", "caller")));
    EXPECT_TRUE(StartsWith(caller.ReadAll(), "HTTP/1.1 200"));
    EXPECT_TRUE(crowd[1]->Quiet()) << "a whole head takes no place";
    // One from another address, its head not yet whole, takes the oldest.
    RawClient other(server.Port(), "127.0.8.10");
    ASSERT_TRUE(other.Send("POST /echo HTTP/1.1\r\n"));
    EXPECT_EQ(crowd[1]->StatusLineAtClose(), "HTTP/1.1 503 Service Unavailable");
    for (std::size_t i = 2; i < kPlaces; ++i) EXPECT_TRUE(crowd[i]->Quiet()) << "connection " << i;
    EXPECT_TRUE(own.Quiet());
}

// A request pipelined back to back without the token, many times: a connection that never reads
// its answers has its refusals being written for as long as it holds on.
std::string PipelinedWithoutToken() {
    std::string pipelined;
    for (int i = 0; i < 2000; ++i) pipelined += WithoutToken(2, true);
    return pipelined;
}

// Floods from TWO addresses, three times the door between them: pipelining requests without the
// token and never reading the answers (the refusal being written when the door is asked for a
// place), or sending them back to back on kept-alive connections, answers read. A caller with the
// token from a third address is served every time; so is one on a flooding address: its whole head
// takes no place, whatever its address holds. Enough requests to meet every moment of the flood:
// each shape failed within 20 under rules that ranked addresses.
TEST(HttpServerControllerTest, FloodsFromTwoAddressesLeaveEveryCallerServed) {
    constexpr std::size_t kPlaces = 8;
    const std::vector<const char*> flooders = {"127.0.0.2", "127.0.0.4"};
    const Flood floods[] = {
        {"requests pipelined, answers never read", SendAndHold(PipelinedWithoutToken()), flooders, 3 * kPlaces / 2,
         {"127.0.0.3"}, 10, kPlaces},
        {"requests pipelined, answers never read; the caller on a flooding address", SendAndHold(PipelinedWithoutToken()),
         flooders, 3 * kPlaces / 2, {"127.0.0.2"}, 20, kPlaces},
        {"kept alive, requests back to back", BackToBack, flooders, 3 * kPlaces / 2, {"127.0.0.3"}, 20, kPlaces},
        {"kept alive, requests back to back; the caller on a flooding address", BackToBack, flooders, 3 * kPlaces / 2,
         {"127.0.0.2"}, 20, kPlaces},
    };
    for (const auto& flood : floods) ExpectEveryCallerServed(flood, kPlaces);
}

// Local callers all come from 127.0.0.1: idle connections from there, half the door or all of it,
// never keep a caller from there out. Its whole head holds no place: none gives way to it.
TEST(HttpServerControllerTest, ACallerOnTheAddressOfIdleConnectionsIsServed) {
    constexpr std::size_t kPlaces = 8;
    DoorServer door(kPlaces);
    HttpServerController& server = door.server;
    std::vector<std::unique_ptr<RawClient>> idle;
    const auto callerServed = [&](const char* when) {
        RawClient caller(server.Port(), "127.0.0.1");
        ASSERT_TRUE(caller.Send(PostWithToken("/echo", "valid")));
        const std::string answer = caller.ReadAll();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << when << ": " << answer;
    };
    for (std::size_t i = 0; i < kPlaces / 2; ++i) {
        idle.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0.1"));
        ASSERT_TRUE(OpenConnectionsReach(server, i + 1));
    }
    ASSERT_TRUE(PlacesMayBeTaken(server, idle.size()));
    callerServed("idle connections from its address hold half the door");
    for (auto& client : idle) EXPECT_TRUE(client->Quiet());
    ASSERT_TRUE(OpenConnectionsReach(server, kPlaces / 2));
    for (std::size_t i = kPlaces / 2; i < kPlaces; ++i) {
        idle.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0.1"));
        ASSERT_TRUE(OpenConnectionsReach(server, i + 1));
    }
    ASSERT_TRUE(PlacesMayBeTaken(server, idle.size()));
    callerServed("idle connections from its address hold the whole door");
    // Its whole head took no place: every idle connection keeps its own.
    for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->Quiet()) << "connection " << i;
    EXPECT_EQ(server.ConnectionsAtDoor(), kPlaces);
}

// A refusal answered while the door is full ends its connection: its answer says so, and the
// server closes it, so that a flood of refused requests on kept-alive connections does not keep
// the door. With room at the door, the same refusal keeps its connection for the next request.
TEST(HttpServerControllerTest, ARefusalAtAFullDoorEndsItsConnection) {
    constexpr std::size_t kPlaces = 4;
    DoorServer door(kPlaces);
    HttpServerController& server = door.server;
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 1; i <= kPlaces; ++i) {
        const std::string from = "127.0.10." + std::to_string(i);
        idle.push_back(std::make_unique<RawClient>(server.Port(), from.c_str()));
        ASSERT_TRUE(OpenConnectionsReach(server, i));
    }
    {
        // Its whole head holds no place, and finds none to come back to after its answer.
        RawClient refused(server.Port(), "127.0.0.2");
        ASSERT_TRUE(refused.Send(WithoutToken(2, true)));
        const std::string answer = refused.ReadUntil("\r\n\r\n");
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 401")) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(refused.ClosedByServer(std::chrono::seconds(5)));
    }
    idle.pop_back();
    ASSERT_TRUE(OpenConnectionsReach(server, kPlaces - 1));
    RawClient refused(server.Port(), "127.0.0.2");
    ASSERT_TRUE(refused.Send(WithoutToken(2, true)));
    const std::string answer = refused.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 401")) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << "room at the door: " << answer;
    for (auto& client : idle) EXPECT_TRUE(client->Quiet());
}

// So does one answered while the descriptor budget is spent and the door is empty: connections
// answered and ending, whose clients have not closed them yet, hold every descriptor of it (for
// the drain's 5 s at most) and no place. Once they are gone, the same refusal keeps its connection.
TEST(HttpServerControllerTest, ARefusalAtASpentDescriptorBudgetEndsItsConnectionWithTheDoorEmpty) {
    constexpr std::size_t kPlaces = 4;
    DoorServer door(kPlaces);
    HttpServerController& server = door.server;
    // The budget of a server told its door's room: the places, the share of whole heads and
    // answered connections (16) and two for each of its 2 slots (one in it, one in line).
    constexpr std::size_t kBudget = kPlaces + 16 + 2 * 2;
    std::vector<std::unique_ptr<RawClient>> ending;
    for (std::size_t i = 1; i <= kBudget; ++i) {
        const std::string from = "127.0.11." + std::to_string(i);
        ending.push_back(std::make_unique<RawClient>(server.Port(), from.c_str()));
        // Refused with a body too long to keep its connection for: answered, then what it still
        // sends is read and thrown away until it closes.
        ASSERT_TRUE(ending.back()->Send(WithoutToken(64 * 1024, false)));
        const std::string answer = ending.back()->ReadUntil("\r\n\r\n");
        ASSERT_TRUE(StartsWith(answer, "HTTP/1.1 401")) << answer;
    }
    ASSERT_TRUE(OpenConnectionsReach(server, kBudget));

    const auto refusalEndsItsConnection = [&] {
        RawClient refused(server.Port(), "127.0.0.2");
        EXPECT_TRUE(refused.Send(WithoutToken(2, true)));
        const std::string answer = refused.ReadUntil("\r\n\r\n");
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 401")) << answer;
        return answer.find("Connection: close\r\n") != std::string::npos && refused.ClosedByServer(std::chrono::seconds(5));
    };
    EXPECT_EQ(server.ConnectionsAtDoor(), 0u);
    EXPECT_TRUE(refusalEndsItsConnection()) << "the budget spent, the door empty";
    EXPECT_EQ(server.ConnectionsAtDoor(), 0u);

    ASSERT_TRUE(OpenConnectionsReach(server, 0));
    EXPECT_FALSE(refusalEndsItsConnection()) << "room in the budget";
}

// A kept-alive connection whose answer comes while the door is full would take it past its room
// when it comes back: it is answered with Connection: close and closed.
TEST(HttpServerControllerTest, AKeptAliveConnectionAnsweredAtAFullDoorIsClosedAfterItsAnswer) {
    constexpr std::size_t kPlaces = 4;
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 2, 1, kPlaces);
    Gate gate;
    RegisterSlow(server, gate);
    RegisterEcho(server);
    server.RunAsync();
    RawClient keptAlive(server.Port(), "127.0.0.2");
    ASSERT_TRUE(keptAlive.Send(PostText("/slow", "{}", false)));
    gate.WaitForWaiters(1);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 1; i <= kPlaces; ++i) {
        const std::string from = "127.0.9." + std::to_string(i);
        idle.push_back(std::make_unique<RawClient>(server.Port(), from.c_str()));
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsAtDoor() == i; }));
    }
    DoorWatch watch(server);
    gate.Open();
    const std::string answer = keptAlive.ReadAll();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(keptAlive.ClosedByServer(std::chrono::seconds(5)));
    EXPECT_LE(watch.Most(), kPlaces);
    for (const auto& client : idle) EXPECT_TRUE(client->Quiet());
}

// With room at the door, a kept-alive connection answered goes back to it: between its requests it
// holds a place and no slot, and its next request is served on the same connection.
TEST(HttpServerControllerTest, AKeptAliveConnectionGoesBackToTheDoorBetweenRequests) {
    constexpr std::size_t kPlaces = 4;
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 2, 1, kPlaces);
    RegisterEcho(server);
    server.RunAsync();
    RawClient keptAlive(server.Port(), "127.0.0.2");
    for (int request = 1; request <= 2; ++request) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(keptAlive.Send(PostText("/echo", "{}", false)));
        const std::string answer = keptAlive.ReadUntil("\r\n\r\n{}");
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
        EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
        EXPECT_TRUE(Orvena::Testing::Eventually(
            [&] { return server.ConnectionsAtDoor() == 1 && server.ConnectionsWithRequests() == 0; }))
            << server.ConnectionsAtDoor() << " at the door, " << server.ConnectionsWithRequests() << " in slots";
    }
    EXPECT_FALSE(keptAlive.ClosedByServer());
}

// Only a body sent as it is, or in chunks, is read: another transfer coding is not taken for the
// body itself.
TEST(HttpServerControllerTest, ATransferCodingOtherThanChunkedIsRefused) {
    HttpServerController server(0, true, false, 1, 2);
    std::atomic<int> calls{0};
    server.RegisterHandler("POST", "/echo", [&](const HttpRequest& request, HttpResponse& response, const std::vector<PathParameter>&) {
        ++calls;
        response.body = request.body;
    });
    server.RunAsync();
    struct Case {
        const char* coding;
        bool served;
    };
    const Case cases[] = {{"chunked", true}, {"gzip", false}, {"gzip, chunked", false}, {"gzip,chunked", false},
                          {"chunked, chunked", false}, {"identity", false}};
    int served = 0;
    for (const auto& test : cases) {
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(std::string("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: ") +
                                test.coding + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
        const std::string answer = client.ReadAll();
        if (test.served) {
            ++served;
            EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << test.coding << ": " << answer;
            EXPECT_NE(answer.find("hello"), std::string::npos) << test.coding;
        } else {
            EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 501")) << test.coding << ": " << answer;
        }
    }
    EXPECT_EQ(calls, served);
}

// A caller with the token at a full door, from `from`: its answer, and how long it took.
struct Timed {
    std::string answer;
    std::chrono::steady_clock::duration took;
};

Timed TimedCaller(std::uint16_t port, const char* from) {
    const auto start = std::chrono::steady_clock::now();
    RawClient caller(port, from);
    if (!caller.Connected() || !caller.Send(PostWithToken("/echo", "valid"))) return {"", {}};
    std::string answer = caller.ReadAll();
    return {std::move(answer), std::chrono::steady_clock::now() - start};
}

// A door of one place held by a head trickled in a byte at a time (its holder connecting again
// whenever it is closed): each caller takes the place at once, whatever piece of the head the
// holder is between, and is answered 200 within the scaled second.
// A head whose read begins at a full door has 1 s to come whole, not the 10 s of one that begins
// with room at the door: a newcomer that takes the oldest place of a full door and sends half a
// head reads 408 a second after it came.
TEST(HttpServerControllerTest, AHeadWhoseReadBeginsAtAFullDoorHasOneSecond) {
    HttpServerController server(0, true, false, 1, 2, 64, 64, 16, 2);
    RegisterEcho(server);
    server.RunAsync();
    RawClient first(server.Port(), "127.0.0.2");
    ASSERT_TRUE(first.Send("POST /echo HTTP/1.1\r\nHo"));
    ASSERT_TRUE(OpenConnectionsReach(server, 1));
    RawClient second(server.Port(), "127.0.0.3");
    ASSERT_TRUE(second.Send("POST /echo HTTP/1.1\r\nHo"));
    ASSERT_TRUE(OpenConnectionsReach(server, 2));

    const auto came = std::chrono::steady_clock::now();
    RawClient late(server.Port(), "127.0.0.4");
    ASSERT_TRUE(late.Send("POST /echo HTTP/1.1\r\nHo"));
    EXPECT_EQ(first.StatusLineAtClose(), "HTTP/1.1 503 Service Unavailable") << "the oldest place is taken";
    EXPECT_EQ(late.StatusLineAtClose(), "HTTP/1.1 408 Request Timeout");
    const auto waited = std::chrono::steady_clock::now() - came;
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LE(waited, std::chrono::seconds(1) + Orvena::Testing::Scaled(std::chrono::seconds(2)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
}

TEST(HttpServerControllerTest, AHeadTrickledInGivesItsPlaceUpAtOnce) {
    for (const auto pause : {std::chrono::microseconds(1000), std::chrono::microseconds(200)}) {
        SCOPED_TRACE("a byte every " + std::to_string(pause.count()) + " us");
        DoorServer door(1);
        HttpServerController& server = door.server;
        std::atomic<std::size_t> sent{0};
        std::jthread trickler([&](std::stop_token stop) {
            const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(8000, 'a');
            while (!stop.stop_requested()) {
                RawClient holder(server.Port(), "127.0.0.2");
                for (std::size_t i = 0; holder.Connected() && !stop.stop_requested(); ++i) {
                    if (!holder.Send(head.substr(i % head.size(), 1))) break;
                    ++sent;
                    std::this_thread::sleep_for(pause);
                }
            }
        });
        for (int trial = 0; trial < 40; ++trial) {
            // The holder holds the place again, and is trickling.
            const std::size_t before = sent;
            ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsAtDoor() == 1 && sent > before + 3; }));
            const Timed caller = TimedCaller(server.Port(), "127.0.0.1");
            EXPECT_TRUE(StartsWith(caller.answer, "HTTP/1.1 200")) << "trial " << trial << ": " << caller.answer;
            EXPECT_LE(caller.took, Orvena::Testing::Scaled(std::chrono::seconds(1))) << "trial " << trial;
        }
    }
}

// A door held one place per address (each holder connecting again from its address when it is
// closed) while one address churns about 500 connections a second, each held a moment: a caller
// from a third address is answered 200 within the scaled second, every time.
TEST(HttpServerControllerTest, OnePlacePerAddressAndAChurnFromOneAddressLeaveACallerServed) {
    constexpr int kPlaces = 32;
    DoorServer door(kPlaces);
    HttpServerController& server = door.server;
    std::vector<std::jthread> threads;
    for (int a = 1; a <= kPlaces; ++a) {
        threads.emplace_back([&, from = "127.0.1." + std::to_string(a)](std::stop_token stop) {
            while (!stop.stop_requested()) {
                RawClient holder(server.Port(), from.c_str());
                if (holder.Connected()) {
                    // Until the server closes it (giving its place up, or on Stop).
                    holder.ReadAll();
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsAtDoor() == kPlaces; }));
    std::atomic<std::size_t> churned{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                RawClient churn(server.Port(), "127.0.0.2");
                ++churned;
                // About 500 a second from the four: each held 8 ms, then closed.
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
            }
        });
    }
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return churned > 200; }));
    for (int i = 0; i < 10; ++i) {
        const Timed caller = TimedCaller(server.Port(), "127.0.0.3");
        EXPECT_TRUE(StartsWith(caller.answer, "HTTP/1.1 200")) << "request " << i << ": " << caller.answer;
        EXPECT_LE(caller.took, Orvena::Testing::Scaled(std::chrono::seconds(1))) << "request " << i;
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsAtDoor() == kPlaces; })) << "the door fills again";
    }
    // Its close ends the holders' reads.
    server.Stop();
    threads.clear();
}

// A caller on 127.0.0.1 whose head comes in two pieces 200 ms apart, at a door held one place per
// address (each holder has sent a head's first byte), beside one more connection from 127.0.0.1:
// that newcomer takes the oldest holder's place, not the caller's (plain age), and the caller is
// answered 200.
TEST(HttpServerControllerTest, ACallerWhoseHeadComesInTwoPiecesKeepsItsPlaceBesideItsNeighbour) {
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        constexpr int kPlaces = 8;
        DoorServer door(kPlaces);
        HttpServerController& server = door.server;
        std::vector<std::unique_ptr<RawClient>> holders;
        for (int a = 1; a < kPlaces; ++a) {
            holders.push_back(std::make_unique<RawClient>(server.Port(), ("127.0.1." + std::to_string(a)).c_str()));
            // The first byte of a head: handed over at once, its place one that may be taken.
            ASSERT_TRUE(holders.back()->Send("P"));
            ASSERT_TRUE(OpenConnectionsReach(server, holders.size()));
        }
        const std::string request = PostWithToken("/echo", "valid");
        RawClient caller(server.Port(), "127.0.0.1");
        ASSERT_TRUE(caller.Send(request.substr(0, 40)));
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsAtDoor() == kPlaces; }));
        ASSERT_TRUE(PlacesMayBeTaken(server, kPlaces));
        RawClient neighbour(server.Port(), "127.0.0.1");
        ASSERT_TRUE(neighbour.Connected());
        EXPECT_EQ(holders.front()->StatusLineAtClose(), "HTTP/1.1 503 Service Unavailable") << "the oldest holder gives way";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(caller.Send(request.substr(40)));
        const std::string answer = caller.ReadAll();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
        EXPECT_TRUE(neighbour.Quiet());
    }
}

// The port is the server's alone: another socket asking to share it (SO_REUSEPORT) cannot bind it.
TEST(HttpServerControllerTest, ThePortCannotBeSharedWithAnotherSocket) {
    HttpServerController server(0, true, false, 1, 2);
    server.RunAsync();
    for (const int family : {AF_INET, AF_INET6}) {
        Orvena::Common::FileDescriptor other(::socket(family, SOCK_STREAM, 0));
        if (other.Get() < 0) continue;
        const int on = 1;
        ASSERT_EQ(::setsockopt(other.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        ASSERT_EQ(::setsockopt(other.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        int bound;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(server.Port());
            bound = ::bind(other.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(server.Port());
            bound = ::bind(other.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        EXPECT_NE(bound, 0) << "family " << family;
    }
}

TEST(HttpServerControllerTest, TheServerRefusesTls) {
    EXPECT_THROW(HttpServerController(0, true, true, 1, 2), std::invalid_argument);
}

// A body is held to the floor of 1 KiB a second after its first second, judged on all it has sent
// since its head: one coming at 85% of the floor is answered 408 within seconds, one at 120% of it
// is served whole. Both run side by side, some 7 s in real time.
TEST(HttpServerControllerTest, ABodyJustBelowTheFloorRateIsAnswered408AndOneJustAboveItIsServed) {
    constexpr std::size_t kLength = 8 * 1024;
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 8);
    RegisterEcho(server);
    server.RunAsync();
    struct Case {
        const char* name;
        std::size_t bytesPerSecond;
        const char* status;
    };
    const Case cases[] = {
        {"below the floor", 1024 * 85 / 100, "HTTP/1.1 408 Request Timeout"},
        {"above the floor", 1024 * 120 / 100, "HTTP/1.1 200 OK"},
    };
    const auto run = [&](const Case& test) {
        RawClient client(server.Port());
        if (!client.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(kLength) + "\r\n\r\n")) {
            return std::string("the head was not sent");
        }
        const auto start = std::chrono::steady_clock::now();
        std::jthread sender([&](std::stop_token stop) {
            // A tenth of a second's bytes at each tenth of a second from the start, so that a
            // sender delayed by a busy machine catches up instead of falling under its pace.
            const std::string piece(test.bytesPerSecond / 10, 'b');
            std::size_t sent = 0;
            for (int tick = 1; !stop.stop_requested() && sent < kLength; ++tick) {
                std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(100));
                const std::size_t size = std::min(piece.size(), kLength - sent);
                if (!client.Send(piece.substr(0, size))) return;
                sent += size;
            }
        });
        return client.StatusLineAtClose();
    };
    std::string statuses[std::size(cases)];
    {
        std::vector<std::jthread> clients;
        for (std::size_t i = 0; i < std::size(cases); ++i) clients.emplace_back([&, i] { statuses[i] = run(cases[i]); });
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(statuses[i], cases[i].status) << cases[i].name;
}

}  // namespace
}  // namespace Orvena::Common::IO::HTTP

namespace Orvena::Common::IO::HTTP {
namespace {

// Connections from addresses of their own, each having sent the first byte of a head and no more,
// opened again as soon as the server closes one, on one thread.
class ReopenedHolders {
public:
    ReopenedHolders(std::uint16_t port, std::size_t count, std::function<std::string(std::size_t)> from)
        : _thread([this, port, count, from = std::move(from)](std::stop_token stop) {
              std::vector<std::unique_ptr<RawClient>> holders(count);
              const auto open = [&](std::size_t i) {
                  holders[i] = std::make_unique<RawClient>(port, from(i).c_str());
                  if (holders[i]->Connected()) holders[i]->Send("P");
              };
              for (std::size_t i = 0; i < count && !stop.stop_requested(); ++i) open(i);
              while (!stop.stop_requested()) {
                  for (std::size_t i = 0; i < count && !stop.stop_requested(); ++i) {
                      if (!holders[i]->Connected() || !holders[i]->Quiet()) {
                          open(i);
                          ++reopened;
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}

    std::atomic<std::size_t> reopened{0};

private:
    std::jthread _thread;
};

// Three local callers, all on 127.0.0.1, beside 700 connections each from an address of its own
// across 127.0.0.0/8, each with a head begun and opened again when closed, twice the door's
// places: every request of every caller is answered 200 within the scaled second (their whole
// heads take no place, and never give way to the holders).
TEST(HttpServerControllerTest, LocalCallersBesideSevenHundredReopenedSingleAddressHoldersAreServed) {
    constexpr std::size_t kPlaces = 360;
    DoorServer door(kPlaces);
    HttpServerController& server = door.server;
    ReopenedHolders holders(server.Port(), 700, [](std::size_t i) {
        return "127." + std::to_string(2 + i / 250) + ".0." + std::to_string(1 + i % 250);
    });
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsAtDoor() == kPlaces && holders.reopened > 100; }));
    std::vector<std::jthread> callers;
    std::mutex mutex;
    std::vector<std::string> failures;
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                const Timed caller = TimedCaller(server.Port(), "127.0.0.1");
                if (!StartsWith(caller.answer, "HTTP/1.1 200") || caller.took > Orvena::Testing::Scaled(std::chrono::seconds(1))) {
                    std::lock_guard lock(mutex);
                    failures.push_back(caller.answer.substr(0, caller.answer.find("\r\n")) + " after " +
                                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(caller.took).count()) +
                                       " ms");
                }
            }
        });
    }
    callers.clear();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 30, the first: " << failures.front();
    server.Stop();
}

// A door held one place per address (holders not opened again), and one address connecting about
// 100 times a second and sending nothing, each connection kept open: a caller from a third address,
// its whole request sent at once, is answered 200 within the scaled second, every time, in every
// run. The server has the usual 64 slots, so that beside the door there are as many descriptors as
// the agent has (a rule that kept newcomers waiting for a place let that address's own newcomers
// fill them, ahead of the caller, while its places were not yet read: every caller read 503 after
// a second). Each run a server of its own.
TEST(HttpServerControllerTest, OneAddressConnectingAndSendingNothingLeavesACallerServed) {
    constexpr std::size_t kPlaces = 32;
    constexpr int kRuns = 3;
    constexpr int kCallers = 5;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 64, 16, kPlaces);
        server.SetHeadLimitAtAFullDoor(HoldersHeadLimit());
        RegisterEcho(server);
        server.CheckHeads(HasGoodToken);
        server.RunAsync();
        std::vector<std::unique_ptr<RawClient>> holders;
        for (std::size_t a = 1; a <= kPlaces; ++a) {
            holders.push_back(std::make_unique<RawClient>(server.Port(), ("127.0.1." + std::to_string(a)).c_str()));
            ASSERT_TRUE(holders.back()->Send("P"));
        }
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return server.ConnectionsAtDoor() == kPlaces; }));
        std::atomic<std::size_t> connected{0};
        std::jthread silent([&](std::stop_token stop) {
            std::vector<std::unique_ptr<RawClient>> kept;
            while (!stop.stop_requested()) {
                kept.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0.2"));
                ++connected;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // The flood has reached the door (a holder has given way to it), and has gone on for a second.
        const auto holdersGone = [&] {
            return std::count_if(holders.begin(), holders.end(), [](const auto& holder) { return !holder->Quiet(); });
        };
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return holdersGone() > 0 && connected > 100; }));
        for (int i = 0; i < kCallers; ++i) {
            const Timed caller = TimedCaller(server.Port(), "127.0.0.3");
            EXPECT_TRUE(StartsWith(caller.answer, "HTTP/1.1 200"))
                << "request " << i << ", after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(caller.took).count() << " ms: " << caller.answer;
            EXPECT_LE(caller.took, Orvena::Testing::Scaled(std::chrono::seconds(1))) << "request " << i;
        }
        server.Stop();
    }
}

// Whole heads the server answers without a handler, each kind in bursts from addresses of its own
// across 127.0.0.0/8: for a path it lacks (404), with a length it cannot read (400), in a transfer
// coding it cannot undo (501). Each burst connects at once, sends its heads and holds its
// connections a moment without reading. Beside them, callers on 127.0.0.1 send whole valid requests
// back to back, each on a connection of its own: none is answered 503 by the door, in any round.
// A whole head for which the server needs no handler is judged where it arrives once the whole
// heads being judged fill their share or the budget is spent, so the budget is never held by heads
// waiting to be refused (a rule that judged only the token there let such heads take the answered
// connections' descriptors until none was left to take, and a caller read 503).
TEST(HttpServerControllerTest, BurstsOfWholeHeadsTheServerAnswersItselfLeaveLocalCallersServed) {
    constexpr std::size_t kPlaces = 4;
    constexpr std::size_t kPerBurst = 250;
    constexpr int kRounds = 8;
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 2, 2, kPlaces);
    RegisterEcho(server);
    server.CheckHeads(HasGoodToken, HeadCheckWaits::Never);
    server.RunAsync();
    const std::string heads[] = {
        "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: twelve\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer good\r\nTransfer-Encoding: gzip\r\n\r\n",
    };
    // Each kind's answer, read once with no flood, so that the bursts are known to be what they say.
    const char* const answers[] = {"HTTP/1.1 404", "HTTP/1.1 400", "HTTP/1.1 501"};
    for (int kind = 0; kind < 3; ++kind) {
        RawClient alone(server.Port(), "127.0.0.2");
        ASSERT_TRUE(alone.Send(heads[kind]));
        EXPECT_TRUE(StartsWith(alone.ReadUntil("\r\n"), answers[kind])) << heads[kind];
    }
    std::atomic<bool> flooding{true};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<std::size_t> served{0};
    std::vector<std::jthread> callers;
    for (int c = 0; c < 2; ++c) {
        callers.emplace_back([&] {
            while (flooding) {
                const Timed caller = TimedCaller(server.Port(), "127.0.0.1");
                if (StartsWith(caller.answer, "HTTP/1.1 200")) {
                    ++served;
                    continue;
                }
                std::lock_guard lock(mutex);
                failures.push_back(caller.answer.substr(0, caller.answer.find("\r\n")));
            }
        });
    }
    std::uint32_t next = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::jthread> bursts;
        for (int kind = 0; kind < 3; ++kind) {
            const std::uint32_t first = next;
            next += kPerBurst;
            bursts.emplace_back([&, kind, first] {
                std::vector<std::unique_ptr<RawClient>> burst;
                for (std::uint32_t i = first; i < first + kPerBurst; ++i) {
                    const std::string from = "127." + std::to_string(10 + kind) + "." + std::to_string(i / 250 % 250) + "." +
                                             std::to_string(1 + i % 250);
                    burst.push_back(std::make_unique<RawClient>(server.Port(), from.c_str()));
                    if (burst.back()->Connected()) burst.back()->Send(heads[kind]);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            });
        }
        bursts.clear();
    }
    flooding = false;
    callers.clear();
    EXPECT_GT(served.load(), 0u);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << failures.size() + served << " callers not served, the first: "
                                  << failures.front();
    server.Stop();
}

// A caller refused 503 when nothing could be taken (every descriptor of the budget held by a head
// being judged) retries at once once those heads are answered: it is served on that next try,
// whatever it was told a moment before, beside idle connections from addresses never seen before,
// opened again as soon as they are closed (a rule that remembered the 503 to its address refused it
// again at once, for as long as it kept trying within its Retry-After). Each round a server of its
// own; the caller's first answer and its retry's are handed back to be judged.
void RefusedThenRetryingOnceAPlaceIsFree(Timed& refused, Timed& retry) {
    constexpr std::size_t kPlaces = 8;
    // The descriptors the server holds: its places, 16 for whole heads and answers, its slot and its
    // line of one.
    constexpr std::size_t kBudget = kPlaces + 16 + 2;
    HttpServerController server(0, true, false, 1, 2, 1024 * 1024, 1, 1, kPlaces);
    server.SetHeadLimitAtAFullDoor(HoldersHeadLimit());
    Gate gate;
    server.CheckHeads([&gate](const HttpRequest& head, HttpResponse& refusal) {
        if (head.FindHeader("X-Hold") == nullptr) return HasGoodToken(head, refusal);
        gate.Wait();
        refusal.status = 401;
        return false;
    });
    RegisterEcho(server);
    server.RunAsync();
    std::vector<std::unique_ptr<RawClient>> held;
    for (std::size_t i = 1; i <= kBudget; ++i) {
        held.push_back(std::make_unique<RawClient>(server.Port(), ("127.0.7." + std::to_string(i)).c_str()));
        ASSERT_TRUE(held.back()->Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Hold: 1\r\n"
                                      "Content-Length: 0\r\n\r\n"));
    }
    ASSERT_TRUE(OpenConnectionsReach(server, kBudget));
    // Idle connections, each from an address of its own that no earlier connection had, four times
    // the budget.
    std::atomic<std::size_t> opened{0};
    std::jthread idle([&](std::stop_token stop) {
        std::vector<std::unique_ptr<RawClient>> holders(4 * kBudget);
        static std::atomic<std::uint32_t> next{0};
        while (!stop.stop_requested()) {
            for (auto& holder : holders) {
                if (holder && holder->Connected() && holder->Quiet()) continue;
                const std::uint32_t n = ++next;
                const std::string from = "127." + std::to_string(20 + n / 62500) + "." + std::to_string(n / 250 % 250) +
                                         "." + std::to_string(1 + n % 250);
                holder = std::make_unique<RawClient>(server.Port(), from.c_str());
                if (holder->Connected()) holder->Send("P");
                ++opened;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return opened > 400; }));
    refused = TimedCaller(server.Port(), "127.0.0.3");
    gate.Open();
    for (auto& head : held) {
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return !head->Quiet(); }));
    }
    retry = TimedCaller(server.Port(), "127.0.0.3");
    idle.request_stop();
    idle.join();
    server.Stop();
}

TEST(HttpServerControllerTest, ACallerRetryingAtOnceAfterA503IsServedOnceAPlaceIsFree) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Timed refused{}, retry{};
        RefusedThenRetryingOnceAPlaceIsFree(refused, retry);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartsWith(refused.answer, "HTTP/1.1 503")) << refused.answer;
        EXPECT_NE(refused.answer.find("Retry-After: 1\r\n"), std::string::npos) << refused.answer;
        EXPECT_TRUE(StartsWith(retry.answer, "HTTP/1.1 200"))
            << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(retry.took).count() << " ms: " << retry.answer;
        EXPECT_LE(retry.took, Orvena::Testing::Scaled(std::chrono::seconds(1)));
    }
}

}  // namespace
}  // namespace Orvena::Common::IO::HTTP
