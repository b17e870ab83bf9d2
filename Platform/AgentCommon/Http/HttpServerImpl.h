#pragma once
// The HTTP server's implementation object, shared by the files that hold a connection's life, in
// its order: HttpAcceptor.cpp takes it from a listening socket; HttpServerAdmission.cpp gives it a
// place at the door (or, its whole head come, has it judged at once) and carries out on its strand
// what admission (HttpAdmission) decides; HttpServerController.cpp reads its request head and has it judged,
// gives it a slot, reads its body, runs its handler, writes its answer and closes it. Included by
// those files only: it brings in Asio and Beast.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "Platform/AgentCommon/Http/HttpAdmission.h"
#include "Platform/AgentCommon/Http/HttpConnectionState.h"
#include "Platform/AgentCommon/Http/HttpServerController.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::Common::IO::HTTP {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What the server's parts share, and nothing outside them uses.
namespace Detail {

// The answers written without waiting, as they are, to a connection that ends without a request
// the server could answer otherwise.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTimeoutAnswer = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequestAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBodyTooLargeAnswer =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A request head (request line, fields and the blank line) beyond this is refused 431; a task
// request needs a few hundred bytes.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// What a caller that finds no slot is told: the requests under way are tasks of a few seconds at
// most, so the next try comes soon.
constexpr auto kRetryAfterSeconds = "1";

// The server's log (HttpServerController.cpp).
void Log(Logger::Level level, const std::string& text);

using Peer = asio::ip::address_v6::bytes_type;

// The admission's limits for the slots asked for, and the door's room when given, with `takers`
// threads taking from the backlogs (HttpServerAdmission.cpp).
HttpAdmission::Limits LimitsOf(std::size_t slots, std::size_t slotsPerPeer, std::size_t door, std::size_t takers = 1);

// Threads on which handlers run, started as needed up to the connection limit: every open
// connection can have its handler running at once, and none waits behind another's.
class HandlerThreads {
public:
    HandlerThreads() = default;
    ~HandlerThreads() { Stop(); }

    // Before the first Post.
    void Limit(std::size_t limit) { _limit = std::max<std::size_t>(1, limit); }

    void Post(std::function<void()> job) {
        std::lock_guard lock(_mutex);
        if (_stopping) return;
        _jobs.push_back(std::move(job));
        if (_idle == 0 && _threads.size() < _limit) {
            _threads.emplace_back([this, number = _threads.size()] {
                SetThreadName("HttpHandler" + std::to_string(number));
                SetThreadUnhandleCallback();
                Work();
            });
        } else {
            _wake.notify_one();
        }
    }

    // Waits for the running handlers; jobs not started are dropped (their connections are
    // closed by the server's stop).
    void Stop() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            _jobs.clear();
        }
        _wake.notify_all();
        for (auto& thread : _threads) thread.join();
        _threads.clear();
        std::lock_guard lock(_mutex);
        _stopping = false;
        _idle = 0;
    }

private:
    void Work() {
        std::unique_lock lock(_mutex);
        while (true) {
            ++_idle;
            _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            --_idle;
            if (_stopping) return;
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::size_t _limit = 1;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _threads;
    std::size_t _idle = 0;
    bool _stopping = false;
};

}  // namespace Detail

class HttpServerController::Impl {
public:
    // The server's start and stop (HttpServerController.cpp).
    Impl(std::uint16_t port, bool reuseAddress, int acceptors, int threads, std::size_t bodyLimit,
         std::size_t maxConnections, std::size_t maxConnectionsPerPeer, std::size_t maxConnectionsAtDoor);
    ~Impl();
    void Register(const std::string& method, const std::string& path, Handler handler);
    void SetHeadCheck(HeadCheck check, HeadCheckWaits waits);
    void SetHeadLimitAtAFullDoor(std::chrono::steady_clock::duration limit) { _headLimitAtAFullDoor = limit; }
    void RunAsync();
    void Stop();
    std::uint16_t Port() const;
    std::size_t OpenConnections() const;
    std::size_t ConnectionsWithRequests() const;
    std::size_t ConnectionsAtDoor() const;
    std::size_t DoorPlaces() const;
    std::size_t PlacesThatMayBeTaken() const;
    std::size_t RequestsInLine() const;

private:
    using ConnectionPtr = std::shared_ptr<HttpConnection>;
    using State = HttpConnection::State;
    using Stage = HttpAdmission::Stage;
    using Moves = HttpAdmission::Moves;
    using Moved = HttpAdmission::Moved;
    using Asked = HttpAdmission::Asked;
    using Interruption = State::Interruption;
    using TimePoint = std::chrono::steady_clock::time_point;
    using Peer = Detail::Peer;

    // What became of a newcomer's head judged where it arrived (JudgedOnArrival).
    enum class OnArrival {
        // Not looked at: the admission's last word was that there is no need.
        NotLooked,
        // Not whole yet: it takes a place at the door.
        NotWhole,
        // Answered, and closed.
        Refused,
        // Let through by the head check (or there is none): it goes on to a slot.
        LetThrough,
        // Whole, with a route, and a head check that may wait: judged on its strand, like one let
        // through as far as admission is concerned.
        GoesOn,
    };

    // A listening socket and the threads that take its connections, which read what it was set
    // up as (its descriptor and protocol) and change nothing of it.
    struct Listener {
        explicit Listener(asio::io_context& io) : acceptor(io) {}
        tcp::acceptor acceptor;
        int listening = -1;
        tcp protocol = tcp::v6();
        std::vector<std::thread> threads;
    };

    // What a decision of admission has connections do, on their strands, once the table lock is
    // released (Carry).
    struct Orders {
        std::vector<ConnectionPtr> slotsGranted;
        std::vector<std::pair<ConnectionPtr, Peer>> askedForPlace;
        std::vector<std::pair<ConnectionPtr, Peer>> askedForSlot;
    };

    // Accepted (HttpAcceptor.cpp).
    static constexpr int kAcceptThreadsPerListener = 2;
    void Open(tcp::acceptor& acceptor, std::uint16_t port);
    static bool IsResourceShortage(int error);
    void AcceptLoop(const Listener& listener);
    bool AwaitAcceptTurn();
    void AcceptArrived(int listening, const tcp& protocol);
    static asio::ip::address AddressOf(const sockaddr_storage& address);
    bool Taken(int accepted, const sockaddr_storage& address, const tcp& protocol);

    // Admitted to a place at the door, and what admission decides carried out
    // (HttpServerAdmission.cpp).
    ConnectionPtr ConnectionOf(HttpAdmission::Id id) const;
    Orders OrdersOf(const Moves& moves) const;
    void Carry(const Orders& orders);
    bool Enter(const ConnectionPtr& connection, Stage to, bool* noRoom = nullptr);
    Moved MoveTo(const ConnectionPtr& connection, Stage to, bool* noRoom = nullptr);
    bool Admit(tcp::socket socket, const Peer& peer, OnArrival verdict);
    void AskToGiveWay(const ConnectionPtr& connection, const Peer& newcomer, Asked what);
    void LogBusy(const Peer& peer, const char* what);
    void GiveWay(const ConnectionPtr& connection);
    static bool HeadHasCome(State& state);
    static bool HeadInSocket(int socket, std::string_view before);
    static std::string_view PeekedHead(int socket);
    OnArrival JudgedOnArrival(int socket);
    static std::string LastAnswerText(HttpResponse refusal, unsigned version);
    static bool WriteStalled(State& state);
    void GiveDoorPlaceUp(const ConnectionPtr& connection);
    void GiveDoorPlaceUp(const ConnectionPtr& connection, std::optional<Stage> stage);

    // The request read, judged, handled and answered, and the connection closed
    // (HttpServerController.cpp).
    void Run();
    static void ReadArrived(int socket);
    static void AnswerShort(int socket, std::string_view answer);
    static void AnswerShort(tcp::socket& socket, std::string_view answer);
    void AnswerAndEnd(const ConnectionPtr& connection, std::string_view answer);
    void Drain(const ConnectionPtr& connection);
    void Close(const ConnectionPtr& connection);
    void ArmDeadline(const ConnectionPtr& connection, TimePoint at, void (Impl::*expired)(const ConnectionPtr&));
    static void CancelDeadline(const ConnectionPtr& connection);
    void Interrupt(const ConnectionPtr& connection);
    void ReadHead(const ConnectionPtr& connection);
    std::chrono::steady_clock::duration HeadLimitNow() const;
    void ArmHeadLimit(const ConnectionPtr& connection, std::chrono::steady_clock::duration limit);
    void StartHeadRead(const ConnectionPtr& connection);
    void HeadRead(const ConnectionPtr& connection, beast::error_code error, std::size_t read);
    void HeadJudged(const ConnectionPtr& connection, bool admitted, HttpResponse refusal);
    void SlotGranted(const ConnectionPtr& connection);
    void SlotWaitEnded(const ConnectionPtr& connection);
    void StartRequest(const ConnectionPtr& connection);
    static bool ExpectsContinue(const http::request<http::string_body>& message);
    static bool ChunkedOrNoTransferCoding(const http::request<http::string_body>& message);
    static HttpRequest HeadOf(const http::request<http::string_body>& message);
    void ReadBody(const ConnectionPtr& connection);
    void BodyRead(const ConnectionPtr& connection, beast::error_code error, std::size_t read);
    template <typename Call>
    static void RunGuarded(const char* what, const std::string& path, HttpResponse& answer, Call run);
    void Dispatch(const ConnectionPtr& connection);
    void Handle(const ConnectionPtr& connection);
    void Answer(const ConnectionPtr& connection, HttpResponse response, unsigned version, bool keepAlive);
    static void FillResponse(State& state, HttpResponse response, unsigned version, bool keepAlive);
    static bool ShortBody(const http::request_parser<http::string_body>& request);
    void Refuse(const ConnectionPtr& connection, HttpResponse refusal);
    void DiscardBody(const ConnectionPtr& connection);
    void NextRequest(const ConnectionPtr& connection);

    std::uint16_t _port;
    bool _reuseAddress;
    int _acceptorCount;
    int _threadCount;
    std::size_t _bodyLimit;
    std::size_t _maxConnections;
    std::atomic<std::uint16_t> _boundPort{0};
    std::atomic<bool> _stopping{false};
    std::map<std::pair<std::string, std::string>, Handler> _routes;
    HeadCheck _headCheck;
    // Never: the check may run on the accepting threads, for a whole head judged where it arrives
    // (JudgedOnArrival).
    HeadCheckWaits _headCheckWaits = HeadCheckWaits::Maybe;
    // Set before RunAsync; none: kHeadReadLimitAtAFullDoor.
    std::chrono::steady_clock::duration _headLimitAtAFullDoor{};
    asio::io_context _io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _work;
    std::vector<std::unique_ptr<Listener>> _listeners;
    // Wakes the acceptors when the server stops; and, under the table's lock, an acceptor paused
    // for want of descriptors, or backing off.
    int _acceptWake = -1;
    std::condition_variable _acceptResume;
    std::vector<std::thread> _threads;
    Detail::HandlerThreads _handlers;

    // The connections open, by their admission's id, and who holds what (HttpAdmission): read and
    // changed under this lock only.
    mutable std::mutex _tableMutex;
    std::unordered_map<HttpAdmission::Id, ConnectionPtr> _connections;
    HttpAdmission::Id _lastId = 0;
    HttpAdmission _admission;
};

// Runs code of the server's user (a handler, the head check) for a request on `path`: whatever it
// throws is logged as `what` failing there and answered 500.
template <typename Call>
void HttpServerController::Impl::RunGuarded(const char* what, const std::string& path, HttpResponse& answer, Call run) {
    try {
        run();
    } catch (const std::exception& e) {
        Detail::Log(Logger::Error, std::string(what) + " failed on " + path + ": " + e.what());
        answer = HttpResponse{500, {}, {}};
    } catch (...) {
        Detail::Log(Logger::Error, std::string(what) + " failed on " + path + " with an unknown error");
        answer = HttpResponse{500, {}, {}};
    }
}

}  // namespace Orvena::Common::IO::HTTP
