#include "Platform/AgentCommon/HttpServerController.h"

#include "Platform/AgentCommon/HttpConnectionState.h"

#include <strings.h>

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
// The body and the answer may take longer on a slow link, but not for ever.
constexpr auto kBodyReadLimit = std::chrono::seconds(30);
constexpr auto kWriteLimit = std::chrono::seconds(30);
// Headers beyond this are refused; a task request needs a few hundred bytes of them.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// After a refusal the rest of the request is read and thrown away, so that closing the socket
// with unread data does not make the kernel reset the connection before the client has read
// its answer. Bounded, so that a peer cannot keep the connection busy with an endless body.
constexpr std::size_t kDrainByteLimit = 4 * 1024 * 1024;
constexpr auto kDrainTimeLimit = std::chrono::seconds(5);
constexpr std::size_t kDrainChunk = 16 * 1024;
// Out of descriptors (or kernel memory), accepting again at once would fail again at once and
// spin a worker; the backlog keeps the waiting connections meanwhile.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(200);
// What a caller that finds every connection carrying a request is told: the requests under way
// are tasks of a few seconds at most, so the next try comes soon.
constexpr auto kRetryAfterSeconds = "1";
// Sent as it is when even the connections that answer 503 are all taken: nothing is held for it.
constexpr char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// What is read of such a connection's request before its socket closes, so that the kernel has no
// unread bytes to answer with a reset that would discard the 503 at the client.
constexpr std::size_t kBusyReadLimit = 64 * 1024;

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
        std::set<std::shared_ptr<HttpConnection>> open;
        {
            std::lock_guard lock(_connectionsMutex);
            open = _connections;
            open.insert(_refusing.begin(), _refusing.end());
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
            _connectionsPerPeer.clear();
        }
        _listeners.clear();
        _boundPort = 0;
    }

    std::uint16_t Port() const { return _boundPort; }

    std::size_t OpenConnections() const {
        std::lock_guard lock(_connectionsMutex);
        return _connections.size() + _refusing.size();
    }

    std::size_t ConnectionsWithRequests() const {
        std::lock_guard lock(_connectionsMutex);
        return static_cast<std::size_t>(std::count_if(_connections.begin(), _connections.end(), [](const ConnectionPtr& connection) {
            return connection->GetState()->phase != HttpConnection::State::Phase::Waiting;
        }));
    }

private:
    using ConnectionPtr = std::shared_ptr<HttpConnection>;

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
    // slot up to the new one: whoever holds connections idle, or sends request heads slowly, from
    // however many addresses, cannot keep a caller out. A connection that still finds no slot (each
    // one carries a request) is answered 503 with Retry-After; such answers hold descriptors of
    // their own for a moment, as many at most as the slots, and past those the 503 is sent at once.
    void Admit(tcp::socket socket) {
        boost::system::error_code error;
        const auto remote = socket.remote_endpoint(error);
        if (error) {
            // Gone before it was served.
            socket.close(error);
            return;
        }
        const Peer peer = PeerOf(remote.address());
        ConnectionPtr connection;
        ConnectionPtr evicted;
        bool evictedAnswered = false;
        bool refusing = false;
        {
            std::lock_guard lock(_connectionsMutex);
            if (_connections.size() >= _maxConnections) {
                evicted = Evict();
                evictedAnswered = evicted && evicted->GetState()->answerEviction;
            }
            if (_connections.size() < _maxConnections || _refusing.size() < _maxConnections) {
                connection = std::make_shared<HttpConnection>(std::make_unique<HttpConnection::State>(std::move(socket)));
                connection->GetState()->peer = peer;
                refusing = _connections.size() >= _maxConnections;
                if (refusing) {
                    _refusing.insert(connection);
                } else {
                    _connections.insert(connection);
                    ++_connectionsPerPeer[peer];
                }
            }
        }
        if (evicted) EndEvicted(evicted, evictedAnswered, peer);
        if (!connection) {
            AnswerBusy(std::move(socket));
            LogBusy(peer);
            return;
        }
        // Everything on a connection runs on its strand, where an eviction's close runs too.
        asio::dispatch(connection->GetState()->stream.get_executor(), [this, connection, refusing] {
            if (refusing) {
                Refuse(connection, http::status::service_unavailable);
            } else {
                ReadHead(connection);
            }
        });
        if (refusing) LogBusy(peer);
    }

    // With the connection table locked and every slot taken: the connection that gives its slot up,
    // taken out of the table, or null when every one carries a request. First a waiting one (idle,
    // or with its head not yet whole, or draining after a refusal) of a peer that holds more than its
    // share; then any waiting one; then one of such a peer still sending its request body. Among
    // them the one longest in that state, so that a new connection, which sends its request at
    // once, is the last to go.
    ConnectionPtr Evict() {
        using Phase = HttpConnection::State::Phase;
        ConnectionPtr chosen;
        int chosenRank = 0;
        for (const auto& connection : _connections) {
            const auto& state = *connection->GetState();
            const auto held = _connectionsPerPeer.find(state.peer);
            const bool overShare = held != _connectionsPerPeer.end() && held->second > _maxConnectionsPerPeer;
            int rank;
            if (state.phase == Phase::Waiting) {
                rank = overShare ? 0 : 1;
            } else if (state.phase == Phase::ReceivingBody && overShare) {
                rank = 2;
            } else {
                continue;
            }
            if (!chosen || rank < chosenRank || (rank == chosenRank && state.since < chosen->GetState()->since)) {
                chosen = connection;
                chosenRank = rank;
            }
        }
        if (!chosen) return nullptr;
        auto& state = *chosen->GetState();
        state.evicted = true;
        GiveSlotBack(chosen);
        // One that has sent part of its request is told so, when there is room to tell it.
        if (state.phase == Phase::ReceivingBody && _refusing.size() < _maxConnections) {
            state.answerEviction = true;
            _refusing.insert(chosen);
        }
        return chosen;
    }

    // Stops what an evicted connection is reading, on its strand; the read's completion ends it
    // (EndAfterEviction). A read that completed meanwhile is not stopped: a request head that came
    // whole while the connection was being evicted is answered 503, not dropped.
    void EndEvicted(const ConnectionPtr& connection, bool answered, const Peer& newcomer) {
        auto& state = *connection->GetState();
        const std::string what = answered ? "a connection still sending its request" : "an idle connection";
        asio::post(state.stream.get_executor(), [connection] { connection->GetState()->stream.cancel(); });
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
                                                            " 503: all " + std::to_string(_maxConnections) +
                                                            " connections carry requests",
                                                        *heldBack));
        }
    }

    // The 503 for a connection nothing is held for: what the client has sent already is read, the
    // answer written, and the socket closed, all without waiting.
    static void AnswerBusy(tcp::socket socket) {
        boost::system::error_code error;
        socket.non_blocking(true, error);
        char chunk[4096];
        for (std::size_t read = 0; !error && read < kBusyReadLimit;) {
            read += socket.read_some(asio::buffer(chunk), error);
        }
        socket.write_some(asio::buffer(kBusyAnswer, sizeof kBusyAnswer - 1), error);
        socket.shutdown(tcp::socket::shutdown_send, error);
        socket.close(error);
    }

    // Moves a connection with a slot to its next phase; false when it was evicted meanwhile (its
    // slot is gone, and it must end).
    bool Enter(const ConnectionPtr& connection, HttpConnection::State::Phase phase) {
        auto& state = *connection->GetState();
        std::lock_guard lock(_connectionsMutex);
        if (state.evicted) return false;
        state.phase = phase;
        state.since = std::chrono::steady_clock::now();
        return true;
    }

    // An evicted connection's next completion: answered 503 when its eviction said so, or when it
    // has sent a whole request head (and 503s have room), closed otherwise.
    void EndAfterEviction(const ConnectionPtr& connection, bool headWhole) {
        bool answer = false;
        {
            std::lock_guard lock(_connectionsMutex);
            auto& state = *connection->GetState();
            answer = std::exchange(state.answerEviction, false);
            if (!answer && headWhole && _refusing.size() < _maxConnections) answer = _refusing.insert(connection).second;
        }
        if (answer) {
            Refuse(connection, http::status::service_unavailable);
        } else {
            Close(connection);
        }
    }

    void ReadHead(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        {
            // Evicted before its first read began: the eviction's cancel found nothing to stop.
            std::unique_lock lock(_connectionsMutex);
            if (state.evicted) {
                lock.unlock();
                Close(connection);
                return;
            }
        }
        state.request.emplace();
        state.request->header_limit(kHeaderLimit);
        state.request->body_limit(_bodyLimit);
        state.stream.expires_after(kHeadReadLimit);
        http::async_read_header(state.stream, state.buffer, *state.request,
                                [this, connection](beast::error_code error, std::size_t) {
                                    using Phase = HttpConnection::State::Phase;
                                    if (error && error != http::error::body_limit) {
                                        if (error == asio::error::operation_aborted) {
                                            EndAfterEviction(connection, false);
                                        } else {
                                            Close(connection);
                                        }
                                        return;
                                    }
                                    const bool whole = !error && connection->GetState()->request->is_done();
                                    if (!Enter(connection, error || whole ? Phase::Busy : Phase::ReceivingBody)) {
                                        EndAfterEviction(connection, true);
                                    } else if (error) {
                                        Refuse(connection, http::status::payload_too_large);
                                    } else {
                                        ReadBody(connection);
                                    }
                                });
    }

    void ReadBody(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        if (state.request->is_done()) {
            Dispatch(connection);
            return;
        }
        state.stream.expires_after(kBodyReadLimit);
        http::async_read(state.stream, state.buffer, *state.request, [this, connection](beast::error_code error, std::size_t) {
            if (!Enter(connection, HttpConnection::State::Phase::Busy)) {
                EndAfterEviction(connection, true);
            } else if (error == http::error::body_limit) {
                Refuse(connection, http::status::payload_too_large);
            } else if (error) {
                Close(connection);
            } else {
                Dispatch(connection);
            }
        });
    }

    // Answers a request the server refuses itself, then reads what the client still sends
    // before closing. A connection with a slot can give it up while it drains.
    void Refuse(const ConnectionPtr& connection, http::status status) {
        auto& state = *connection->GetState();
        state.response = {};
        state.response.result(status);
        if (status == http::status::service_unavailable) state.response.set(http::field::retry_after, kRetryAfterSeconds);
        state.response.keep_alive(false);
        state.response.prepare_payload();
        state.stream.expires_after(kWriteLimit);
        http::async_write(state.stream, state.response, [this, connection](beast::error_code error, std::size_t) {
            if (error) {
                Close(connection);
                return;
            }
            auto& drained = *connection->GetState();
            // Its answer is out: while it drains, a connection with a slot may give it up (its
            // close then ends the drain).
            Enter(connection, HttpConnection::State::Phase::Waiting);
            boost::system::error_code ignored;
            drained.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            drained.stream.expires_never();
            drained.deadline.expires_after(kDrainTimeLimit);
            drained.deadline.async_wait([this, connection](boost::system::error_code waited) {
                if (!waited) Close(connection);
            });
            Drain(connection);
        });
    }

    void Drain(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        state.buffer.consume(state.buffer.size());
        state.stream.async_read_some(state.buffer.prepare(kDrainChunk), [this, connection](beast::error_code error,
                                                                                            std::size_t read) {
            auto& drained = *connection->GetState();
            drained.drained += read;
            if (error || drained.drained > kDrainByteLimit) {
                Close(connection);
                return;
            }
            Drain(connection);
        });
    }

    void Dispatch(const ConnectionPtr& connection) {
        auto& message = connection->GetState()->request->get();
        auto request = std::make_shared<HttpRequest>();
        request->method = std::string(message.method_string());
        request->target = std::string(message.target());
        for (const auto& field : message) request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request->body = std::move(message.body());
        const bool keepAlive = message.keep_alive();
        const unsigned version = message.version();

        const std::string path = request->target.substr(0, request->target.find('?'));
        const auto route = _routes.find({request->method, path});
        if (route == _routes.end()) {
            Answer(connection, HttpResponse{404, {}, {}}, version, keepAlive);
            return;
        }
        // The handler may block for long (a synchronous task): off the network threads.
        _handlers.Post([this, connection, request, path, version, keepAlive, &handler = route->second] {
            HttpResponse response;
            try {
                handler(*request, response, {});
            } catch (const std::exception& e) {
                Log(Logger::Error, std::string("HTTP handler failed on ") + path + ": " + e.what());
                response = HttpResponse{500, {}, {}};
            } catch (...) {
                Log(Logger::Error, "HTTP handler failed on " + path + " with an unknown error");
                response = HttpResponse{500, {}, {}};
            }
            auto executor = connection->GetState()->stream.get_executor();
            asio::post(executor, [this, connection, response = std::move(response), version, keepAlive]() mutable {
                Answer(connection, std::move(response), version, keepAlive);
            });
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
        state.stream.expires_after(kWriteLimit);
        // A client that has gone makes the write fail: its answer is dropped with the connection.
        http::async_write(state.stream, state.response, [this, connection, keepAlive](beast::error_code error, std::size_t) {
            if (error || !keepAlive || !Enter(connection, HttpConnection::State::Phase::Waiting)) {
                Close(connection);
                return;
            }
            ReadHead(connection);
        });
    }

    void Close(const ConnectionPtr& connection) {
        auto& state = *connection->GetState();
        boost::system::error_code ignored;
        state.deadline.cancel();
        state.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        state.stream.close();
        std::lock_guard lock(_connectionsMutex);
        // A connection can be closed twice (its drain deadline and its failed read, or its eviction
        // and its failed read); it gives its slot and its peer's count back once, and an evicted
        // one gave them back when it was evicted.
        if (!GiveSlotBack(connection)) _refusing.erase(connection);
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
    std::map<std::pair<std::string, std::string>, Handler> _routes;
    asio::io_context _io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _work;
    std::vector<std::unique_ptr<Listener>> _listeners;
    std::vector<std::thread> _threads;
    HandlerThreads _handlers;
    mutable std::mutex _connectionsMutex;
    // Connections that hold a slot.
    std::set<ConnectionPtr> _connections;
    // Connections being answered 503 (new ones that found no slot, evicted ones that had sent part
    // of a request): they hold a descriptor until their drain ends, but no slot.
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

void HttpServerController::RunAsync() { _impl->RunAsync(); }

void HttpServerController::Stop() { _impl->Stop(); }

std::uint16_t HttpServerController::Port() const { return _impl->Port(); }

std::size_t HttpServerController::OpenConnections() const { return _impl->OpenConnections(); }

std::size_t HttpServerController::ConnectionsWithRequests() const { return _impl->ConnectionsWithRequests(); }

}  // namespace Orvena::Common::IO::HTTP
