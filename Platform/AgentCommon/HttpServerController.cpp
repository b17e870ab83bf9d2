#include "Platform/AgentCommon/HttpServerController.h"

#include "Platform/AgentCommon/HttpConnectionState.h"

#include <strings.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::Common::IO::HTTP {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A peer that opens a connection and sends nothing holds one of the few connection slots until
// this passes: short, since a real caller sends its request head at once.
constexpr auto kHeadReadLimit = std::chrono::seconds(10);
// Time for a local caller to send its request head after its connect (or after an answer on a
// kept-alive connection). Within it, a connection is not taken by a newcomer of its own peer.
constexpr auto kHeadGrace = std::chrono::seconds(1);
// A newcomer that finds no slot it may take waits this long for one, looking again now and then:
// slots carrying requests come free within moments, and a caller is better served late than
// refused. Long enough for a loaded machine to finish the answers under way. While the newcomers
// waiting before it are getting slots, it waits on, up to the longer limit: a slow machine serving
// many callers moves its line slowly, but moves it.
constexpr auto kSlotWaitLimit = std::chrono::seconds(5);
constexpr auto kMovingLineWaitLimit = std::chrono::seconds(30);
constexpr auto kSlotLookInterval = std::chrono::milliseconds(250);
// A body of an admitted request may take its first second, and then must keep coming at this
// rate at least (a task's body is a few hundred bytes, sent with its head); never longer in all.
constexpr auto kBodyGrace = std::chrono::seconds(1);
constexpr std::size_t kBodyMinBytesPerSecond = 1024;
constexpr auto kBodyReadLimit = std::chrono::seconds(30);
constexpr auto kWriteLimit = std::chrono::seconds(30);
// Headers beyond this are refused; a task request needs a few hundred bytes of them.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A refused request's body up to this is read and thrown away, so that its kept-alive connection
// serves the next request; a larger one ends the connection after the answer.
constexpr std::uint64_t kRefusedBodyKeepLimit = 16 * 1024;
// After a refusal that ends the connection the rest of the request is read and thrown away, so
// that closing the socket with unread data does not make the kernel reset the connection before
// the client has read its answer. Bounded, so that a peer cannot keep the connection busy with
// an endless body.
constexpr std::size_t kDrainByteLimit = 4 * 1024 * 1024;
constexpr auto kDrainTimeLimit = std::chrono::seconds(5);
constexpr std::size_t kDrainChunk = 16 * 1024;
// Out of descriptors (or kernel memory), accepting again at once would fail again at once and
// spin a worker; the backlog keeps the waiting connections meanwhile.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(200);
// What a caller that finds no slot is told: the requests under way are tasks of a few seconds at
// most, so the next try comes soon.
constexpr auto kRetryAfterSeconds = "1";
// The answers written without waiting, as they are, to a connection that ends without a request
// the server could answer otherwise.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTimeoutAnswer = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequestAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// What is read of such a connection's request before its answer, so that the kernel has no unread
// bytes to answer with a reset that would discard the answer at the client.
constexpr std::size_t kShortAnswerReadLimit = 64 * 1024;

void Log(Logger::Level level, const std::string& text) {
    if (Logger* logger = Logger::GetInstance()) {
        logger->Log(level, text, __FILE__, __LINE__, "Orvena::Common::IO::HTTP::HttpServerController");
    }
}

using Peer = asio::ip::address_v6::bytes_type;

// Who a connection is counted against: its IPv4 address (an IPv4 peer reaches the dual-stack
// socket as a mapped address), or the /64 network of its IPv6 address, since one IPv6 host is
// given a whole /64 and may pick any address in it for each connection. Loopback addresses are
// addresses like the others: 127.0.0.2 is not 127.0.0.1.
Peer PeerOf(const asio::ip::address& address) {
    if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    const auto v6 = address.to_v6();
    auto bytes = v6.to_bytes();
    if (!v6.is_v4_mapped()) std::fill(bytes.begin() + 8, bytes.end(), 0);
    return bytes;
}

std::string PeerText(const Peer& peer) {
    const asio::ip::address_v6 address(peer);
    if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
    return address.to_string() + "/64";
}

}  // namespace

const std::string* HttpRequest::FindHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
    }
    return nullptr;
}

void HttpResponse::SetHeader(const std::string& name, const std::string& value) {
    for (auto& [key, held] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            held = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

namespace {

// Threads on which handlers run, started as needed up to the connection limit: every open
// connection can have its handler running at once, and none waits behind another's.
class HandlerThreads {
public:
    explicit HandlerThreads(std::size_t limit) : _limit(std::max<std::size_t>(1, limit)) {}
    ~HandlerThreads() { Stop(); }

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

    const std::size_t _limit;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _threads;
    std::size_t _idle = 0;
    bool _stopping = false;
};

}  // namespace

class HttpServerController::Impl {
public:
    Impl(std::uint16_t port, bool reuseAddress, int acceptors, int threads, std::size_t bodyLimit,
         std::size_t maxConnections, std::size_t maxConnectionsPerPeer)
        : _port(port), _reuseAddress(reuseAddress), _acceptorCount(std::max(1, acceptors)),
          _threadCount(std::max(1, threads)), _bodyLimit(bodyLimit), _maxConnections(std::max<std::size_t>(1, maxConnections)),
          _maxConnectionsPerPeer(std::clamp<std::size_t>(maxConnectionsPerPeer, 1, _maxConnections)),
          _handlers(_maxConnections) {}

    ~Impl() { Stop(); }

    void Register(const std::string& method, const std::string& path, Handler handler) {
        _routes[{method, path}] = std::move(handler);
    }

    void SetHeadCheck(HeadCheck check) { _headCheck = std::move(check); }

    void RunAsync() {
        if (!_threads.empty()) return;
        _io.restart();
        for (int i = 0; i < _acceptorCount; ++i) {
            auto listener = std::make_unique<Listener>(_io);
            Open(listener->acceptor, i == 0 ? _port : _boundPort.load());
            _boundPort = listener->acceptor.local_endpoint().port();
            _listeners.push_back(std::move(listener));
        }
        for (auto& listener : _listeners) Accept(*listener);
        _work.emplace(asio::make_work_guard(_io));
        for (int i = 0; i < _threadCount; ++i) {
            _threads.emplace_back([this, i] {
                SetThreadName("HttpServer" + std::to_string(i));
                SetThreadUnhandleCallback();
                Run();
            });
        }
    }

    void Stop() {
        if (_threads.empty()) return;
        // What completes from here on closes its connection and starts nothing new.
        _stopping = true;
        _work.reset();
        _io.stop();
        for (auto& thread : _threads) thread.join();
        _threads.clear();
        // Running handlers finish; their answers are queued on the stopped context and fail
        // against the closed sockets below.
        _handlers.Stop();
        // No thread runs the context now: close what is open, then let the aborted operations
        // complete here, so that none of them runs again after a later RunAsync.
        boost::system::error_code ignored;
        for (auto& listener : _listeners) {
            listener->backOff.cancel();
            listener->acceptor.close(ignored);
        }
        std::set<ConnectionPtr> open;
        {
            std::lock_guard lock(_connectionsMutex);
            open = _connections;
            open.insert(_refusing.begin(), _refusing.end());
            open.insert(_queue.begin(), _queue.end());
        }
        for (const auto& connection : open) {
            connection->GetState()->deadline.cancel();
            connection->GetState()->stream.close();
        }
        _io.restart();
        _io.poll();
        {
            std::lock_guard lock(_connectionsMutex);
            _connections.clear();
            _refusing.clear();
            _queue.clear();
            _connectionsPerPeer.clear();
        }
        _listeners.clear();
        _boundPort = 0;
        _stopping = false;
    }

    std::uint16_t Port() const { return _boundPort; }

    std::size_t OpenConnections() const {
        std::lock_guard lock(_connectionsMutex);
        return _connections.size() + _refusing.size() + _queue.size();
    }

    std::size_t ConnectionsWithRequests() const {
        std::lock_guard lock(_connectionsMutex);
        return static_cast<std::size_t>(std::count_if(_connections.begin(), _connections.end(), [](const ConnectionPtr& connection) {
            return connection->GetState()->phase != HttpConnection::State::Phase::Waiting;
        }));
    }

private:
    using ConnectionPtr = std::shared_ptr<HttpConnection>;
    using Phase = HttpConnection::State::Phase;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Listener {
        explicit Listener(asio::io_context& io) : acceptor(io), backOff(io) {}
        tcp::acceptor acceptor;
        asio::steady_timer backOff;
        // Set while accepting fails for want of resources, so that a shortage is logged once.
        bool shortage = false;
    };

    // Listens on every address: IPv6 with IPv4 mapped in, or IPv4 alone where the machine has
    // no IPv6.
    void Open(tcp::acceptor& acceptor, std::uint16_t port) {
        boost::system::error_code error;
        acceptor.open(tcp::v6(), error);
        tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
        if (!error) {
            acceptor.set_option(asio::ip::v6_only(false), error);
        }
        if (error) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            acceptor.open(tcp::v4());
            endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
        }
        acceptor.set_option(asio::socket_base::reuse_address(_reuseAddress));
        acceptor.bind(endpoint, error);
        if (error) throw std::system_error(error.value(), std::system_category(), "bind port " + std::to_string(port));
        acceptor.listen(asio::socket_base::max_listen_connections);
    }

    void Run() {
        // A handler's exception is answered where the handler is called; anything escaping the
        // run loop is logged, and the thread goes back to serving.
        while (true) {
            try {
                _io.run();
                return;
            } catch (const std::exception& e) {
                Log(Logger::Error, std::string("HTTP server thread error: ") + e.what());
            }
        }
    }

    static bool IsResourceShortage(const boost::system::error_code& error) {
        return error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
               error == asio::error::no_memory;
    }

    void Accept(Listener& listener) {
        listener.acceptor.async_accept(asio::make_strand(_io), [this, &listener](boost::system::error_code error,
                                                                                   tcp::socket socket) {
            if (error == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
            if (error && IsResourceShortage(error)) {
                if (!listener.shortage) {
                    listener.shortage = true;
                    Log(Logger::Error, "HTTP server cannot accept a connection: " + error.message() + "; waiting before retrying");
                }
                listener.backOff.expires_after(kAcceptBackOff);
                listener.backOff.async_wait([this, &listener](boost::system::error_code waited) {
                    if (waited || !listener.acceptor.is_open()) return;
                    Accept(listener);
                });
                return;
            }
            if (!error) {
                listener.shortage = false;
                Admit(std::move(socket));
            }
            Accept(listener);
        });
    }

    // Every open connection holds a descriptor and, while its handler runs, a thread, so at most
    // `_maxConnections` hold a slot. When all are taken, one with no request under way gives its
    // slot up to the new one (Evict says which), so that whoever holds connections idle or sends
    // request heads slowly, from however many addresses, cannot keep a caller out. A newcomer that
    // finds none waits a moment for a slot among those held without one; past their number, it is
    // answered 503 at once.
    void Admit(tcp::socket socket) {
        boost::system::error_code error;
        const auto remote = socket.remote_endpoint(error);
        if (error) {
            // Gone before it was served.
            socket.close(error);
            return;
        }
        const Peer peer = PeerOf(remote.address());
        auto connection = std::make_shared<HttpConnection>(std::make_unique<HttpConnection::State>(std::move(socket)));
        auto& state = *connection->GetState();
        state.peer = peer;
        enum class Admission { Serve, Wait, Refuse };
        Admission admission = Admission::Refuse;
        ConnectionPtr evicted;
        {
            std::lock_guard lock(_connectionsMutex);
            if (_connections.size() < _maxConnections || (evicted = Evict(peer))) {
                admission = Admission::Serve;
            } else if (HoldingRoom()) {
                admission = Admission::Wait;
            }
            if (admission == Admission::Serve) {
                TakeSlot(connection);
            } else if (admission == Admission::Wait) {
                state.queued = true;
                state.since = std::chrono::steady_clock::now();
                _queue.push_back(connection);
            }
        }
        if (evicted) EndEvicted(evicted, peer);
        if (admission == Admission::Refuse) {
            // Nothing more is held for it: answered and closed at once.
            AnswerShort(state.stream.socket(), kBusyAnswer);
            state.stream.close();
            LogBusy(peer);
            return;
        }
        // Everything on a connection runs on its strand, where an eviction's interruption runs too.
        asio::dispatch(state.stream.get_executor(), [this, connection, admission] {
            if (admission == Admission::Serve) {
                ReadHead(connection);
            } else {
                ArmDeadline(connection, std::chrono::steady_clock::now() + kSlotLookInterval, &Impl::LookForSlot);
            }
        });
    }

    // With the connection table locked.
    bool HoldingRoom() const { return _queue.size() + _refusing.size() < _maxConnections; }

    std::size_t Holds(const Peer& peer) const {
        const auto held = _connectionsPerPeer.find(peer);
        return held == _connectionsPerPeer.end() ? 0 : held->second;
    }

    void TakeSlot(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        _connections.insert(connection);
        ++_connectionsPerPeer[state.peer];
        state.phase = Phase::Waiting;
        state.refused = false;
        state.judging = false;
        state.since = std::chrono::steady_clock::now();
    }

    // With the connection table locked and every slot taken: the connection that gives its slot up
    // to a newcomer of `newcomer`, taken out of the table, or null. In this order: one whose request
    // was refused (it has its answer); one of the newcomer's own peer waiting past its grace; a
    // waiting one of another peer that holds at least two more than the newcomer's, of the peer
    // holding the most first; then a body on its way of a peer holding more than its share (and
    // more than the newcomer's). Within each, the one longest in its
    // state: a new connection, which sends its request at once, is the last to go.
    ConnectionPtr Evict(const Peer& newcomer) {
        const auto now = std::chrono::steady_clock::now();
        const std::size_t newcomerHolds = Holds(newcomer);
        ConnectionPtr chosen;
        int chosenRank = 0;
        std::size_t chosenHolds = 0;
        for (const auto& connection : _connections) {
            auto& state = *connection->GetState();
            const bool own = state.peer == newcomer;
            const std::size_t holds = own ? newcomerHolds : Holds(state.peer);
            const bool fresh = now - state.since < kHeadGrace;
            int rank;
            if (state.phase == Phase::Waiting) {
                if (!state.refused && HasUnreadBytes(state)) {
                    // Its request has come and waits to be read: a machine too busy to read it yet
                    // is no reason to close it.
                    continue;
                }
                if (state.refused) {
                    rank = 0;
                } else if (own && state.judging) {
                    continue;
                } else if (own) {
                    // A caller that shares its address with others is not closed before it has
                    // had the time to send its head.
                    if (fresh) continue;
                    rank = 1;
                } else {
                    // Another's connection is charged to the newcomer's slot only when its peer
                    // still holds at least as many as the newcomer's afterwards: the newcomer's
                    // peer gives its own first, and peers holding as many do not take slots back
                    // and forth. However long it has waited, it may be a caller whose head a
                    // loaded machine has not read yet.
                    if (holds <= newcomerHolds + 1) continue;
                    rank = 2;
                }
            } else if (state.phase == Phase::ReceivingBody && holds > _maxConnectionsPerPeer && (own || holds > newcomerHolds)) {
                rank = 3;
            } else {
                continue;
            }
            bool better = !chosen || rank < chosenRank;
            if (!better && rank == chosenRank) {
                better = rank == 2 && holds != chosenHolds ? holds > chosenHolds : state.since < chosen->GetState()->since;
            }
            if (better) {
                chosen = connection;
                chosenRank = rank;
                chosenHolds = holds;
            }
        }
        if (!chosen) return nullptr;
        chosen->GetState()->evicted = true;
        GiveSlotBack(chosen);
        return chosen;
    }

    // Whether the kernel holds bytes of the connection that the server has not read yet. Asked from
    // outside the connection's strand: a read-only question, whose answer may be a moment old.
    static bool HasUnreadBytes(HttpConnection::State& state) {
        int pending = 0;
        return ::ioctl(state.stream.socket().native_handle(), FIONREAD, &pending) == 0 && pending > 0;
    }

    // Interrupts what an evicted connection is doing, on its strand; what completes there ends it
    // (EndAfterEviction).
    void EndEvicted(const ConnectionPtr& connection, const Peer& newcomer) {
        auto& state = *connection->GetState();
        const std::string what = state.phase == Phase::Waiting ? "an idle connection" : "a connection still sending its request";
        asio::post(state.stream.get_executor(), [connection] {
            boost::system::error_code ignored;
            connection->GetState()->stream.socket().cancel(ignored);
        });
        // A peer can provoke this as fast as it connects.
        if (const auto heldBack = LogThrottle::Shared().Admit("http-evictions")) {
            Log(Logger::Warning,
                LogThrottle::WithCount("HTTP server closes " + what + " from " + PeerText(state.peer) +
                                           " to admit one from " + PeerText(newcomer) + ": all " +
                                           std::to_string(_maxConnections) + " connections are taken",
                                       *heldBack));
        }
    }

    void LogBusy(const Peer& peer) {
        if (const auto heldBack = LogThrottle::Shared().Admit("http-busy")) {
            Log(Logger::Warning, LogThrottle::WithCount("HTTP server answers a connection from " + PeerText(peer) +
                                                            " 503: none of the " + std::to_string(_maxConnections) +
                                                            " connections came free for it",
                                                        *heldBack));
        }
    }

    // What the client has sent already and the socket holds, read and thrown away without waiting
    // (at most a bound); how much that was.
    static std::size_t ReadArrived(tcp::socket& socket) {
        boost::system::error_code error;
        socket.non_blocking(true, error);
        char chunk[4096];
        std::size_t read = 0;
        while (!error && read < kShortAnswerReadLimit) read += socket.read_some(asio::buffer(chunk), error);
        return read;
    }

    // A short answer, written without waiting: when the socket cannot take it whole, what it
    // cannot take is dropped. Then nothing more is sent.
    static void WriteShort(tcp::socket& socket, std::string_view answer) {
        boost::system::error_code error;
        socket.non_blocking(true, error);
        if (!answer.empty()) socket.write_some(asio::buffer(answer.data(), answer.size()), error);
        socket.shutdown(tcp::socket::shutdown_send, error);
    }

    static void AnswerShort(tcp::socket& socket, std::string_view answer) {
        ReadArrived(socket);
        WriteShort(socket, answer);
    }

    // Arms the connection's deadline; when it passes, `expired` runs on the connection's strand,
    // unless the deadline was armed again or cancelled meanwhile.
    void ArmDeadline(const ConnectionPtr& connection, TimePoint at, void (Impl::*expired)(const ConnectionPtr&)) {
        auto& state = *connection->GetState();
        const unsigned use = ++state.deadlineUse;
        state.timedOut = false;
        state.deadline.expires_at(at);
        state.deadline.async_wait([this, connection, use, expired](boost::system::error_code waited) {
            if (waited || connection->GetState()->deadlineUse != use) return;
            (this->*expired)(connection);
        });
    }

    static void CancelDeadline(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        ++state.deadlineUse;
        state.deadline.cancel();
    }

    // The deadline of a read passed: the read ends, and its end answers 408.
    void Interrupt(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        state.timedOut = true;
        boost::system::error_code ignored;
        state.stream.socket().cancel(ignored);
    }

    // A newcomer waiting for a slot looks again: it takes one that it may take by now, or waits
    // another grace, or, having waited its limit, is answered 503.
    void LookForSlot(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        ConnectionPtr evicted;
        bool serve = false;
        {
            std::lock_guard lock(_connectionsMutex);
            // Admitted meanwhile: its head read is on its way.
            if (!state.queued) return;
            serve = _connections.size() < _maxConnections || (evicted = Evict(state.peer));
            const auto now = std::chrono::steady_clock::now();
            const auto waited = now - state.since;
            const bool lineMoves = now - _lineMoved < kSlotWaitLimit;
            if (!serve && (waited < kSlotWaitLimit || (lineMoves && waited < kMovingLineWaitLimit))) {
                ArmDeadline(connection, now + kSlotLookInterval, &Impl::LookForSlot);
                return;
            }
            state.queued = false;
            _queue.erase(std::find(_queue.begin(), _queue.end(), connection));
            if (serve) {
                TakeSlot(connection);
                _lineMoved = now;
            } else {
                // It keeps the place it held while it waited.
                _refusing.insert(connection);
            }
        }
        if (evicted) EndEvicted(evicted, state.peer);
        if (serve) {
            Serve(connection);
            return;
        }
        LogBusy(state.peer);
        AnswerAndEnd(connection, kBusyAnswer);
    }

    // With the connection table locked: newcomers waiting for a slot take those that are free, the
    // first come first; the caller starts them (StartAdmitted) once the lock is released.
    std::vector<ConnectionPtr> AdmitWaiting() {
        std::vector<ConnectionPtr> admitted;
        while (!_stopping && !_queue.empty() && _connections.size() < _maxConnections) {
            ConnectionPtr next = std::move(_queue.front());
            _queue.pop_front();
            next->GetState()->queued = false;
            TakeSlot(next);
            admitted.push_back(std::move(next));
        }
        if (!admitted.empty()) _lineMoved = std::chrono::steady_clock::now();
        return admitted;
    }

    void StartAdmitted(const std::vector<ConnectionPtr>& admitted) {
        for (const auto& connection : admitted) {
            asio::post(connection->GetState()->stream.get_executor(), [this, connection] { Serve(connection); });
        }
    }

    // A connection that has just got its slot, on its strand: reads its request head, or judges the
    // one it already holds.
    void Serve(const ConnectionPtr& connection) {
        if (std::exchange(connection->GetState()->headInHand, false)) {
            HeadRead(connection, {});
        } else {
            ReadHead(connection);
        }
    }

    // Whether the connection gave its slot up to a newcomer.
    bool Lost(const ConnectionPtr& connection) {
        std::lock_guard lock(_connectionsMutex);
        return connection->GetState()->evicted;
    }

    // Whether what has just completed on the connection is its end, which this then sees to: the
    // server stops (it closes), or the connection gave its slot up meanwhile (it is answered so).
    bool Ended(const ConnectionPtr& connection) {
        if (_stopping) {
            Close(connection);
            return true;
        }
        if (Lost(connection)) {
            EndAfterEviction(connection);
            return true;
        }
        return false;
    }

    // Moves a connection with a slot to its next phase; false when it was evicted meanwhile (its
    // slot is gone, and it must end).
    bool Enter(const ConnectionPtr& connection, Phase phase, bool refused = false) {
        auto& state = *connection->GetState();
        std::lock_guard lock(_connectionsMutex);
        if (state.evicted) return false;
        state.phase = phase;
        state.refused = refused;
        state.judging = false;
        state.since = std::chrono::steady_clock::now();
        return true;
    }

    // An evicted connection, on its strand: told it lost its slot, whatever it had sent (408 when it
    // was idle after an answer, 503 with Retry-After otherwise), unless its request already has its
    // answer or an answer is half out.
    void EndAfterEviction(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        CancelDeadline(connection);
        if (_stopping || state.writing) {
            Close(connection);
            return;
        }
        if (state.refused) {
            AnswerAndEnd(connection, {});
            return;
        }
        if (WaitAgain(connection)) return;
        const bool idle = state.phase == Phase::Waiting && state.buffer.size() == 0 && ReadArrived(state.stream.socket()) == 0;
        AnswerAndEnd(connection, idle && state.served ? kTimeoutAnswer : kBusyAnswer);
    }

    // An evicted connection found holding a whole request head that it was still judging, or that
    // had come while the server was too busy to read it yet (an eviction is decided off the
    // connection's strand): it was taken for one that sends nothing. Its caller did nothing wrong,
    // so it waits in line for a slot again, once for a request, like a newcomer; false when it
    // cannot (no room in line, or it has waited once already).
    bool WaitAgain(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        if (state.phase != Phase::Waiting || state.waitedAgain || !state.request || !state.request->is_header_done()) {
            return false;
        }
        {
            std::lock_guard lock(_connectionsMutex);
            if (_stopping || !HoldingRoom()) return false;
            state.evicted = false;
            state.queued = true;
            state.since = std::chrono::steady_clock::now();
            _queue.push_back(connection);
        }
        state.waitedAgain = true;
        state.headInHand = true;
        ArmDeadline(connection, std::chrono::steady_clock::now() + kSlotLookInterval, &Impl::LookForSlot);
        return true;
    }

    // Writes a short answer (none when empty) without waiting, gives the slot up, and reads what the
    // client still sends for a while among the connections held without a slot, so that its answer
    // is not lost to a reset; closes at once when those are all taken.
    void AnswerAndEnd(const ConnectionPtr& connection, std::string_view answer) {
        auto& state = *connection->GetState();
        CancelDeadline(connection);
        if (_stopping) {
            Close(connection);
            return;
        }
        AnswerShort(state.stream.socket(), answer);
        if (!HoldWithoutSlot(connection)) {
            Close(connection);
            return;
        }
        state.stream.expires_never();
        ArmDeadline(connection, std::chrono::steady_clock::now() + kDrainTimeLimit, &Impl::Close);
        Drain(connection);
    }

    // Gives the connection's slot up (to a newcomer waiting for one) and keeps the connection among
    // those held without a slot; false when there is no room for it there.
    bool HoldWithoutSlot(const ConnectionPtr& connection) {
        std::vector<ConnectionPtr> admitted;
        bool held = false;
        {
            std::lock_guard lock(_connectionsMutex);
            GiveSlotBack(connection);
            held = _refusing.count(connection) != 0 || (!_stopping && HoldingRoom() && _refusing.insert(connection).second);
            admitted = AdmitWaiting();
        }
        StartAdmitted(admitted);
        return held;
    }

    void ReadHead(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        if (Lost(connection)) {
            EndAfterEviction(connection);
            return;
        }
        state.request.emplace();
        state.request->header_limit(kHeaderLimit);
        state.request->body_limit(_bodyLimit);
        state.stream.expires_never();
        ArmDeadline(connection, std::chrono::steady_clock::now() + kHeadReadLimit, &Impl::Interrupt);
        http::async_read_header(state.stream, state.buffer, *state.request,
                                [this, connection](beast::error_code error, std::size_t) { HeadRead(connection, error); });
    }

    // A request head is whole (or its read failed): it is judged before any of its body is read.
    void HeadRead(const ConnectionPtr& connection, const beast::error_code& error) {
        auto& state = *connection->GetState();
        const bool timedOut = std::exchange(state.timedOut, false);
        CancelDeadline(connection);
        if (Ended(connection)) return;
        if (error == http::error::body_limit) {
            Refuse(connection, HttpResponse{413, {}, {}});
            return;
        }
        if (error) {
            if (timedOut) {
                AnswerAndEnd(connection, kTimeoutAnswer);
            } else if (error == http::error::header_limit) {
                AnswerAndEnd(connection, kHeadTooLargeAnswer);
            } else if (error.category() == http::make_error_code(http::error::bad_method).category() &&
                       error != http::error::end_of_stream && error != http::error::partial_message) {
                AnswerAndEnd(connection, kBadRequestAnswer);
            } else {
                // The client closed or reset: there is no one to answer.
                Close(connection);
            }
            return;
        }
        const auto& message = state.request->get();
        auto head = std::make_shared<HttpRequest>(HeadOf(message));
        const std::string path = head->target.substr(0, head->target.find('?'));
        if (_routes.find({head->method, path}) == _routes.end()) {
            Refuse(connection, HttpResponse{404, {}, {}});
            return;
        }
        if (!_headCheck) {
            HeadJudged(connection, true, {});
            return;
        }
        // The check may read what it compares with from storage: off the network threads, like a
        // handler. A request being judged is not taken by its own peer's newcomer (on a loaded
        // machine the verdict may take a while), but may be by another peer's, like any waiting
        // one. A request let through whose body has come with its head goes on to its handler on
        // the same thread.
        {
            std::unique_lock lock(_connectionsMutex);
            if (state.evicted) {
                lock.unlock();
                EndAfterEviction(connection);
                return;
            }
            state.judging = true;
        }
        const bool whole = state.request->is_done();
        _handlers.Post([this, connection, head, path, whole] {
            HttpResponse refusal;
            bool admitted = false;
            RunGuarded("HTTP head check", path, refusal, [&] { admitted = _headCheck(*head, refusal); });
            if (admitted && whole && Enter(connection, Phase::Busy)) {
                Handle(connection);
                return;
            }
            asio::post(connection->GetState()->stream.get_executor(),
                       [this, connection, admitted, refusal = std::move(refusal)]() mutable {
                           HeadJudged(connection, admitted, std::move(refusal));
                       });
        });
    }

    // The head check's verdict, on the connection's strand: a refused request is answered at once;
    // an admitted one has its body read, when it has one, and goes to its handler.
    void HeadJudged(const ConnectionPtr& connection, bool admitted, HttpResponse refusal) {
        auto& state = *connection->GetState();
        if (Ended(connection)) return;
        if (!admitted) {
            Refuse(connection, std::move(refusal));
            return;
        }
        if (state.request->is_done()) {
            if (!Enter(connection, Phase::Busy)) {
                EndAfterEviction(connection);
                return;
            }
            Dispatch(connection);
            return;
        }
        if (!Enter(connection, Phase::ReceivingBody)) {
            EndAfterEviction(connection);
            return;
        }
        state.bodyRead = 0;
        state.bodyStart = std::chrono::steady_clock::now();
        if (!ExpectsContinue(state.request->get())) {
            ReadBody(connection);
            return;
        }
        // A client that waits for this before it sends its body would otherwise lose its body's
        // first second waiting.
        state.writing = true;
        state.stream.expires_after(kWriteLimit);
        asio::async_write(state.stream, asio::buffer(kContinue.data(), kContinue.size()),
                          [this, connection](beast::error_code written, std::size_t) {
                              auto& sent = *connection->GetState();
                              sent.writing = false;
                              sent.stream.expires_never();
                              if (written) {
                                  Close(connection);
                              } else if (!Ended(connection)) {
                                  sent.bodyStart = std::chrono::steady_clock::now();
                                  ReadBody(connection);
                              }
                          });
    }

    static bool ExpectsContinue(const http::request<http::string_body>& message) {
        return message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue");
    }

    static HttpRequest HeadOf(const http::request<http::string_body>& message) {
        HttpRequest head;
        head.method = std::string(message.method_string());
        head.target = std::string(message.target());
        for (const auto& field : message) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        return head;
    }

    // Reads an admitted request's body, which may take its first second and must then keep coming
    // at the floor rate; slower, it is answered 408.
    void ReadBody(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        const auto earned = kBodyGrace + std::chrono::milliseconds(state.bodyRead * 1000 / kBodyMinBytesPerSecond);
        ArmDeadline(connection, state.bodyStart + std::min<std::chrono::steady_clock::duration>(earned, kBodyReadLimit),
                    &Impl::Interrupt);
        http::async_read_some(state.stream, state.buffer, *state.request,
                              [this, connection](beast::error_code error, std::size_t read) {
                                  auto& reading = *connection->GetState();
                                  reading.bodyRead += read;
                                  const bool timedOut = std::exchange(reading.timedOut, false);
                                  CancelDeadline(connection);
                                  if (Ended(connection)) return;
                                  if (error == http::error::body_limit) {
                                      Refuse(connection, HttpResponse{413, {}, {}});
                                  } else if (error) {
                                      if (timedOut) {
                                          AnswerAndEnd(connection, kTimeoutAnswer);
                                      } else {
                                          Close(connection);
                                      }
                                  } else if (!reading.request->is_done()) {
                                      ReadBody(connection);
                                  } else if (!Enter(connection, Phase::Busy)) {
                                      EndAfterEviction(connection);
                                  } else {
                                      Dispatch(connection);
                                  }
                              });
    }

    // Whether what is left of a refused request's body is small enough to be read and thrown away,
    // keeping the connection for the client's next request.
    static bool ShortBody(const http::request_parser<http::string_body>& request) {
        if (request.is_done()) return true;
        const auto length = request.content_length();
        return !request.chunked() && length && *length <= kRefusedBodyKeepLimit;
    }

    // Answers a request that the server refuses itself (no route, the head check refused it, its
    // body is too large) before reading more of it. A refused connection holds its slot against no
    // one. A small body is then read and thrown away and the connection serves the next request;
    // otherwise the connection ends, reading what still comes for a while.
    void Refuse(const ConnectionPtr& connection, HttpResponse refusal) {
        auto& state = *connection->GetState();
        if (!Enter(connection, Phase::Waiting, true)) {
            EndAfterEviction(connection);
            return;
        }
        const auto& message = state.request->get();
        // A head refused while it was being read (a body length past the limit) is not whole:
        // the connection ends after the answer.
        const bool whole = state.request->is_header_done();
        const bool keep = whole && message.keep_alive() && ShortBody(*state.request) && !ExpectsContinue(message);
        state.response = {};
        state.response.version(whole ? message.version() : 11);
        state.response.result(refusal.status);
        for (const auto& [name, value] : refusal.headers) state.response.set(name, value);
        if (refusal.status == 503) state.response.set(http::field::retry_after, kRetryAfterSeconds);
        state.response.body() = std::move(refusal.body);
        state.response.keep_alive(keep);
        state.response.prepare_payload();
        state.writing = true;
        state.stream.expires_after(kWriteLimit);
        http::async_write(state.stream, state.response, [this, connection, keep](beast::error_code error, std::size_t) {
            auto& refused = *connection->GetState();
            refused.writing = false;
            refused.stream.expires_never();
            if (error) {
                Close(connection);
                return;
            }
            refused.served = true;
            if (Ended(connection)) return;
            if (keep) {
                DiscardBody(connection);
            } else {
                AnswerAndEnd(connection, {});
            }
        });
    }

    void DiscardBody(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        if (state.request->is_done()) {
            NextRequest(connection);
            return;
        }
        ArmDeadline(connection, std::chrono::steady_clock::now() + kDrainTimeLimit, &Impl::Interrupt);
        http::async_read(state.stream, state.buffer, *state.request, [this, connection](beast::error_code error, std::size_t) {
            const bool timedOut = std::exchange(connection->GetState()->timedOut, false);
            CancelDeadline(connection);
            if (Ended(connection)) return;
            if (error) {
                // Its request has its answer; the connection ends without another.
                if (timedOut) {
                    AnswerAndEnd(connection, {});
                } else {
                    Close(connection);
                }
            } else {
                NextRequest(connection);
            }
        });
    }

    // A kept-alive connection waits for its next request.
    void NextRequest(const ConnectionPtr& connection) {
        // The request before is done with: nothing of it may be taken for the next one's head.
        auto& state = *connection->GetState();
        state.request.reset();
        state.waitedAgain = false;
        if (!Enter(connection, Phase::Waiting)) {
            EndAfterEviction(connection);
            return;
        }
        ReadHead(connection);
    }

    void Drain(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        state.buffer.consume(state.buffer.size());
        state.stream.async_read_some(state.buffer.prepare(kDrainChunk), [this, connection](beast::error_code error,
                                                                                            std::size_t read) {
            auto& drained = *connection->GetState();
            drained.drained += read;
            if (error || _stopping || drained.drained > kDrainByteLimit) {
                Close(connection);
                return;
            }
            Drain(connection);
        });
    }

    // Runs code of the server's user (a handler, the head check) for a request on `path`: whatever it
    // throws is logged as `what` failing there and answered 500.
    template <typename Run>
    static void RunGuarded(const char* what, const std::string& path, HttpResponse& answer, Run run) {
        try {
            run();
        } catch (const std::exception& e) {
            Log(Logger::Error, std::string(what) + " failed on " + path + ": " + e.what());
            answer = HttpResponse{500, {}, {}};
        } catch (...) {
            Log(Logger::Error, std::string(what) + " failed on " + path + " with an unknown error");
            answer = HttpResponse{500, {}, {}};
        }
    }

    // The handler may block for long (a synchronous task): off the network threads.
    void Dispatch(const ConnectionPtr& connection) {
        _handlers.Post([this, connection] { Handle(connection); });
    }

    // On a handler thread, while the connection is busy and nothing is pending on its strand: runs
    // the request's handler and hands its answer back to the strand.
    void Handle(const ConnectionPtr& connection) {
        auto& message = connection->GetState()->request->get();
        HttpRequest request = HeadOf(message);
        request.body = std::move(message.body());
        const bool keepAlive = message.keep_alive();
        const unsigned version = message.version();
        const std::string path = request.target.substr(0, request.target.find('?'));
        HttpResponse response;
        // The head found its route; the table does not change while the server runs.
        const auto route = _routes.find({request.method, path});
        if (route == _routes.end()) {
            response = HttpResponse{404, {}, {}};
        } else {
            RunGuarded("HTTP handler", path, response, [&] { route->second(request, response, {}); });
        }
        asio::post(connection->GetState()->stream.get_executor(),
                   [this, connection, response = std::move(response), version, keepAlive]() mutable {
                       Answer(connection, std::move(response), version, keepAlive);
                   });
    }

    void Answer(const ConnectionPtr& connection, HttpResponse response, unsigned version, bool keepAlive) {
        auto& state = *connection->GetState();
        state.response = {};
        state.response.version(version);
        state.response.result(response.status);
        for (const auto& [name, value] : response.headers) state.response.set(name, value);
        state.response.body() = std::move(response.body);
        state.response.keep_alive(keepAlive);
        state.response.prepare_payload();
        state.writing = true;
        state.stream.expires_after(kWriteLimit);
        // A client that has gone makes the write fail: its answer is dropped with the connection.
        http::async_write(state.stream, state.response, [this, connection, keepAlive](beast::error_code error, std::size_t) {
            auto& answered = *connection->GetState();
            answered.writing = false;
            answered.stream.expires_never();
            if (error || !keepAlive || _stopping) {
                Close(connection);
                return;
            }
            answered.served = true;
            NextRequest(connection);
        });
    }

    void Close(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        boost::system::error_code ignored;
        CancelDeadline(connection);
        state.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        state.stream.close();
        std::vector<ConnectionPtr> admitted;
        {
            std::lock_guard lock(_connectionsMutex);
            // A connection can be closed twice (its drain deadline and its failed read); it gives
            // its slot and its peer's count back once, and an evicted one gave them back when it was
            // evicted.
            if (!GiveSlotBack(connection)) _refusing.erase(connection);
            admitted = AdmitWaiting();
        }
        StartAdmitted(admitted);
    }

    // With the connection table locked: takes the connection's slot and its peer's count of it
    // back; false when it held no slot.
    bool GiveSlotBack(const ConnectionPtr& connection) {
        if (_connections.erase(connection) == 0) return false;
        const auto held = _connectionsPerPeer.find(connection->GetState()->peer);
        if (held != _connectionsPerPeer.end() && --held->second == 0) _connectionsPerPeer.erase(held);
        return true;
    }

    std::uint16_t _port;
    bool _reuseAddress;
    int _acceptorCount;
    int _threadCount;
    std::size_t _bodyLimit;
    std::size_t _maxConnections;
    std::size_t _maxConnectionsPerPeer;
    std::atomic<std::uint16_t> _boundPort{0};
    std::atomic<bool> _stopping{false};
    std::map<std::pair<std::string, std::string>, Handler> _routes;
    HeadCheck _headCheck;
    asio::io_context _io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _work;
    std::vector<std::unique_ptr<Listener>> _listeners;
    std::vector<std::thread> _threads;
    HandlerThreads _handlers;
    mutable std::mutex _connectionsMutex;
    // Connections that hold a slot.
    std::set<ConnectionPtr> _connections;
    // Newcomers waiting for a slot, the first come first, and when one of them last got one.
    std::deque<ConnectionPtr> _queue;
    TimePoint _lineMoved{};
    // Connections answered and closing (refused ones, evicted ones, newcomers that found no slot):
    // they hold a descriptor until their drain ends, but no slot. With `_queue`, as many as the
    // slots at most.
    std::set<ConnectionPtr> _refusing;
    // How many slots each peer holds.
    std::map<Peer, std::size_t> _connectionsPerPeer;
};

HttpServerController::HttpServerController(std::uint16_t port, bool reuseAddress, bool useTls, int acceptors,
                                           int threads, std::size_t bodyLimit, std::size_t maxConnections,
                                           std::size_t maxConnectionsPerPeer) {
    if (useTls) throw std::invalid_argument("the HTTP server does not speak TLS");
    _impl = std::make_unique<Impl>(port, reuseAddress, acceptors, threads, bodyLimit, maxConnections, maxConnectionsPerPeer);
}

HttpServerController::~HttpServerController() = default;

void HttpServerController::RegisterHandler(const std::string& method, const std::string& path, Handler handler) {
    _impl->Register(method, path, std::move(handler));
}

void HttpServerController::CheckHeads(HeadCheck check) { _impl->SetHeadCheck(std::move(check)); }

void HttpServerController::RunAsync() { _impl->RunAsync(); }

void HttpServerController::Stop() { _impl->Stop(); }

std::uint16_t HttpServerController::Port() const { return _impl->Port(); }

std::size_t HttpServerController::OpenConnections() const { return _impl->OpenConnections(); }

std::size_t HttpServerController::ConnectionsWithRequests() const { return _impl->ConnectionsWithRequests(); }

}  // namespace Orvena::Common::IO::HTTP
