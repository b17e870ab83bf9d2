// The local task service under floods from the network: idle connections past the process's
// descriptor limit, and bursts of tasks. The real service and HTTP server; the action system is
// a stand-in that, like the agent's, queues actions for one worker and waits for a response
// only as long as asked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CORE/ActionSystem/ITimedActionRunner.h"
#include "CORE/CommunicationSystem/Service/Rest/AdministrationRest.h"
#include "CORE/CommunicationSystem/Service/tests/LocalServicesTestSupport.h"
#include "Platform/TestSupport/CapturedAgentLog.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using Orvena::Testing::CapturedAgentLog;

constexpr std::uint32_t kGateAction = 800;
constexpr std::int32_t kGateProduct = 2;

// Generous: the machine may be shared and slow. Nothing here waits this long when it works.
constexpr auto kPatience = 60s;

// One TCP connection to the service, used the way a careless or hostile client does.
class Client {
public:
    // `from`: the loopback address the connection comes from (127.0.0.1 when none is given).
    explicit Client(std::uint16_t port, const char* from = nullptr) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (_fd < 0 || (from != nullptr && (::inet_pton(AF_INET, from, &address.sin_addr) != 1 ||
                                            ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0))) {
            return;
        }
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = _fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        if (_fd >= 0) ::close(_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return _connected; }
    bool Send(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const auto written = ::send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (written <= 0) return false;
            sent += static_cast<std::size_t>(written);
        }
        return true;
    }
    // Whether the server has closed the connection (or reset it), reading past what it answered
    // before it closed; does not wait.
    bool ClosedByServer() {
        char chunk[4096];
        while (true) {
            pollfd ready{_fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0) return false;
            if (::recv(_fd, chunk, sizeof chunk, MSG_DONTWAIT) <= 0) return true;
        }
    }
    // The answer, read until the server closes (a request sent with "Connection: close").
    std::string ReadAll() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        char chunk[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{_fd, POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0) continue;
            const auto read = ::recv(_fd, chunk, sizeof chunk, 0);
            if (read <= 0) break;
            text.append(chunk, static_cast<std::size_t>(read));
        }
        return text;
    }

private:
    int _fd;
    bool _connected = false;
};

std::string TaskRequest(const std::string& token, std::int32_t product, std::uint32_t action, int id, bool close) {
    const std::string body = "{\"data\":{\"requestId\":\"" + std::to_string(id) + "\",\"productCode\":\"" +
                             std::to_string(product) + "\",\"actionCode\":\"" + std::to_string(action) +
                             "\",\"taskName\":\"load\"}}";
    return "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\n" + (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one request on fresh connections until it is answered other than 503 (what a connection
// that finds every connection busy is told) or patience runs out.
std::string Answered(std::uint16_t port, const std::string& request) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        Client client(port);
        if (!client.Connected() || !client.Send(request)) continue;
        std::string answer = client.ReadAll();
        if (!answer.empty() && answer.rfind("HTTP/1.1 503", 0) != 0) return answer;
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

// Holds `count` connections from one address open without ever sending a request, and opens one
// again as soon as the service has closed it, as a peer that wants every connection does.
class IdleFlood {
public:
    IdleFlood(std::uint16_t port, const char* from, std::size_t count)
        : _port(port), _from(from), _count(count), _thread([this](std::stop_token stop) { Run(stop); }) {}

    // Connections the service held for a while (it had admitted them) and then ended.
    std::size_t EndedAfterAWhile() const { return _endedAfterAWhile; }
    // Whether all `count` connections have been opened once.
    bool Full() const { return _full; }

private:
    struct Held {
        std::unique_ptr<Client> client;
        std::chrono::steady_clock::time_point opened;
    };

    void Run(const std::stop_token& stop) {
        std::vector<Held> held;
        while (!stop.stop_requested()) {
            for (auto& connection : held) {
                if (!connection.client->ClosedByServer()) continue;
                if (std::chrono::steady_clock::now() - connection.opened > 5s) ++_endedAfterAWhile;
                connection = Open();
            }
            while (held.size() < _count) held.push_back(Open());
            _full = true;
            std::this_thread::sleep_for(100ms);
        }
    }
    Held Open() { return {std::make_unique<Client>(_port, _from), std::chrono::steady_clock::now()}; }

    const std::uint16_t _port;
    const char* const _from;
    const std::size_t _count;
    std::atomic<std::size_t> _endedAfterAWhile{0};
    std::atomic<bool> _full{false};
    std::jthread _thread;
};

struct Gate {
    void Pass() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return open; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool IsOpen() {
        std::lock_guard lock(mutex);
        return open;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

class GateModule : public Common::IModule {
public:
    explicit GateModule(std::shared_ptr<Gate> gate) : _gate(std::move(gate)) {}
    Common::ModuleAction GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) override {
        Common::ModuleAction action(parameters);
        action.actionCode = actionCode;
        action.function = [gate = _gate] {
            gate->Pass();
            return Common::ActionResponse{};
        };
        return action;
    }
    std::vector<std::string> GetOutputExtensionFiles() override { return {}; }
    ProductCodes GetProductCode() override { return static_cast<ProductCodes>(kGateProduct); }

private:
    std::shared_ptr<Gate> _gate;
};

// Queues every action for one worker thread; a timed caller stops waiting at its limit and
// the action runs all the same.
class QueuedActionSystem : public FakeActionSystem, public ITimedActionRunner {
public:
    QueuedActionSystem() : _worker([this] { Work(); }) {}
    ~QueuedActionSystem() override {
        {
            std::lock_guard lock(_queueMutex);
            _stopping = true;
        }
        _queued.notify_all();
        _worker.join();
    }

    Common::ActionResponse RunAction(const Common::ModuleAction& action) override {
        return Push(action).get();
    }
    std::optional<Common::ActionResponse> RunActionWithin(Common::ModuleAction action,
                                                          std::chrono::milliseconds limit) override {
        {
            std::lock_guard lock(mutex);
            _limits.push_back(limit);
        }
        auto response = Push(action);
        if (response.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return response.get();
    }

    std::size_t Executed() {
        std::lock_guard lock(_queueMutex);
        return _executed;
    }

    // How long each task was waited for, in the order they came.
    std::vector<std::chrono::milliseconds> Limits() {
        std::lock_guard lock(mutex);
        return _limits;
    }

private:
    std::vector<std::chrono::milliseconds> _limits;

    std::future<Common::ActionResponse> Push(const Common::ModuleAction& action) {
        {
            std::lock_guard lock(mutex);
            ran.push_back(action);
        }
        auto promise = std::make_shared<std::promise<Common::ActionResponse>>();
        auto future = promise->get_future();
        {
            std::lock_guard lock(_queueMutex);
            _queue.emplace_back(action, std::move(promise));
        }
        _queued.notify_all();
        return future;
    }
    void Work() {
        std::unique_lock lock(_queueMutex);
        while (true) {
            _queued.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_queue.empty()) return;
            auto [action, promise] = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            promise->set_value(action.function ? action.function() : Common::ActionResponse{});
            lock.lock();
            ++_executed;
        }
    }

    std::mutex _queueMutex;
    std::condition_variable _queued;
    std::deque<std::pair<Common::ModuleAction, std::shared_ptr<std::promise<Common::ActionResponse>>>> _queue;
    std::size_t _executed = 0;
    bool _stopping = false;
    std::thread _worker;
};

// 200 clients post 1,000 tasks that all block on the gate, and leave without their answers. A
// request with a wrong token is answered while they still run, and every task the service
// accepted runs exactly once.
TEST(AdministrationRestLoadTest, ABurstOfTasksLeavesAWrongTokenAnsweredWhileTheTasksRun) {
    CapturedAgentLog log;
    CoreObjects core;
    auto gate = std::make_shared<Gate>();
    auto actions = std::make_shared<QueuedActionSystem>();
    core.moduleValidator->modules[kGateProduct] = std::make_shared<GateModule>(gate);
    AdministrationRest service(0, actions, core.moduleValidator, core.coreModule, core.identification);
    service.Start();
    const std::uint16_t port = service.ListeningPort();
    ASSERT_NE(port, 0);
    const std::string guid = core.identification->GetGuid();

    int id = 1;
    for (int client = 0; client < 200; ++client) {
        Client burst(port);
        std::string requests;
        for (int task = 0; task < 5; ++task) requests += TaskRequest(guid, kGateProduct, kGateAction, id++, false);
        burst.Send(requests);
    }
    // The worker is held by the first task; more have been accepted behind it.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (actions->RunCount() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(actions->RunCount(), 20u);

    const std::string refused = Answered(port, TaskRequest("not-the-guid", 0, kSampleRowsAction, 9999, true));
    EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
    EXPECT_FALSE(gate->IsOpen());
    EXPECT_EQ(actions->Executed(), 0u) << "the 401 did not wait for a task";

    gate->Open();
    const auto drained = std::chrono::steady_clock::now() + kPatience;
    while (actions->Executed() < actions->RunCount() && std::chrono::steady_clock::now() < drained) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string answer = Answered(port, TaskRequest(guid, 0, kSampleRowsAction, 10000, true));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"taskId\":\"10000\""), std::string::npos) << answer;
    service.Stop();
    const auto accepted = actions->RunCount();
    while (actions->Executed() < accepted && std::chrono::steady_clock::now() < drained) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(actions->Executed(), accepted) << "every accepted task ran once";
}

// Past the waiting bound, a task is answered "in progress" at once and runs all the same.
TEST(AdministrationRestLoadTest, TasksBeyondTheWaitingBoundAreAnsweredInProgress) {
    CapturedAgentLog log;
    CoreObjects core;
    auto gate = std::make_shared<Gate>();
    auto actions = std::make_shared<QueuedActionSystem>();
    core.moduleValidator->modules[kGateProduct] = std::make_shared<GateModule>(gate);
    AdministrationRest service(0, actions, core.moduleValidator, core.coreModule, core.identification);
    service.Start();
    const std::uint16_t port = service.ListeningPort();
    const std::string guid = core.identification->GetGuid();

    // Eight tasks are waited for (the first runs, the others queue behind it); the ninth is not.
    std::vector<std::unique_ptr<Client>> waiting;
    for (int id = 1; id <= 9; ++id) {
        auto client = std::make_unique<Client>(port);
        ASSERT_TRUE(client->Send(TaskRequest(guid, kGateProduct, kGateAction, id, true)));
        // Each task is queued before the next is sent.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (actions->RunCount() < static_cast<std::size_t>(id) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        waiting.push_back(std::move(client));
    }
    const std::string answer = waiting.back()->ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"status\":\"7\""), std::string::npos) << answer;
    // The eight are each waited for 2 minutes at most; the ninth not at all.
    constexpr std::size_t kWaitedFor = 8;
    const auto limits = actions->Limits();
    ASSERT_EQ(limits.size(), kWaitedFor + 1);
    EXPECT_EQ(std::count(limits.begin(), limits.end(), std::chrono::minutes(2)), static_cast<std::ptrdiff_t>(kWaitedFor));
    EXPECT_EQ(limits.back(), std::chrono::milliseconds(0));
    EXPECT_NE(answer.find("\"taskId\":\"9\""), std::string::npos) << answer;
    EXPECT_FALSE(gate->IsOpen());
    gate->Open();
    const std::string first = waiting.front()->ReadAll();
    EXPECT_NE(first.find("\"status\":\"2\""), std::string::npos) << first;
    service.Stop();
}

// The service under the usual limit of 1,024 descriptors (in a process of its own): 1,100
// connections that never send a request leave it answering a task and able to open the
// connections its own work needs.
TEST(AdministrationRestLoadTest, HalfOpenConnectionsPastTheDescriptorLimitLeaveTheServiceWorking) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, 1300u) << "the test itself needs more descriptors than the service gets";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

    // Stands for the node the service registers with.
    const int node = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(node, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(node, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(node, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t nodePort = ntohs(address.sin_port);

    int commands[2];
    int reports[2];
    ASSERT_EQ(::pipe(commands), 0);
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(commands[1]);
        ::close(reports[0]);
        const rlimit limit{1024, 1024};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        {
            CoreObjects core;
            AdministrationRest service(0, core.actionSystem, core.moduleValidator, core.coreModule, core.identification);
            service.Start();
            std::uint16_t port = service.ListeningPort();
            if (::write(reports[1], &port, sizeof port) != sizeof port) ::_exit(3);
            char command = 0;
            while (::read(commands[0], &command, 1) == 1 && command == 'c') {
                // What the registration does first: a new connection to the node.
                Client toNode(nodePort);
                const char connected = toNode.Connected() ? 1 : 0;
                if (::write(reports[1], &connected, 1) != 1) break;
            }
            service.Stop();
        }
        ::_exit(0);
    }
    ::close(commands[0]);
    ::close(reports[1]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(reports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<Client>(port));

    const std::string answer = Answered(port, TaskRequest("3f2c9a4e-1b7d-4c8e-9a6f-2d5e8b1c7a90", 0, kSampleRowsAction, 5, true));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    char connected = 0;
    ASSERT_EQ(::write(commands[1], "c", 1), 1);
    ASSERT_EQ(::read(reports[0], &connected, 1), 1);
    EXPECT_EQ(connected, 1) << "the service could still open a connection of its own";

    idle.clear();
    ::close(commands[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(reports[0]);
    ::close(node);
}

// One address that keeps 64 idle connections open (as many as the service has slots), opening
// each again as the service closes it, leaves tasks from other addresses, the local callers'
// 127.0.0.1 among them, answered at the first attempt: the idle ones wait at the door and hold
// no slot, so none has to be closed to make room; they still end at their deadline.
TEST(AdministrationRestLoadTest, IdleConnectionsFromOneAddressLeaveOtherAddressesServed) {
    CapturedAgentLog log;
    CoreObjects core;
    AdministrationRest service(0, core.actionSystem, core.moduleValidator, core.coreModule, core.identification);
    service.Start();
    const std::uint16_t port = service.ListeningPort();
    ASSERT_NE(port, 0);
    const std::string guid = core.identification->GetGuid();

    IdleFlood flood(port, "127.0.0.2", 64);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!flood.Full() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(flood.Full());
    // Rounds of tasks until the service has ended some of the flood's idle connections at its
    // deadline for a request head, and the flood has taken their places again.
    int id = 1;
    int rounds = 0;
    while ((rounds < 5 || flood.EndedAfterAWhile() < 16) && std::chrono::steady_clock::now() < deadline) {
        for (const char* from : {"127.0.0.3", "127.0.0.1"}) {
            Client client(port, from);
            ASSERT_TRUE(client.Connected()) << from;
            ASSERT_TRUE(client.Send(TaskRequest(guid, 0, kSampleRowsAction, id, true))) << from;
            const std::string answer = client.ReadAll();
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "round " << rounds << " from " << from << ": " << answer;
            EXPECT_NE(answer.find("\"taskId\":\"" + std::to_string(id) + "\""), std::string::npos) << answer;
            ++id;
        }
        ++rounds;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(flood.EndedAfterAWhile(), 16u) << "idle connections end at the deadline for a request head";
    EXPECT_FALSE(log.Contains("HTTP server closes an idle connection")) << log.Text();
    service.Stop();
}

}  // namespace
}  // namespace Orvena::CORE::Testing
