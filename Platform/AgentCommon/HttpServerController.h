#pragma once
// The HTTP server of the agent's local task service: an asynchronous HTTP/1.1 server listening
// on every address of the machine at one port. Its worker threads do all network work; handlers
// (picked by method and exact path) run on threads of their own, one per connection at most, so
// a handler that blocks (a synchronous task) never delays the answers the server gives itself
// (404, 413) nor another connection's handler. A handler that throws is answered 500 while the
// server goes on. Asio and Beast stay behind the implementation objects.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Orvena::Common::IO::HTTP {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    // The request target as received, query included.
    std::string target;
    HeaderList headers;
    std::string body;

    // The value of the first header of that name (compared without regard to case); null when
    // the request has none.
    const std::string* FindHeader(const std::string& name) const;
};

struct HttpResponse {
    unsigned status = 200;
    HeaderList headers;
    std::string body;

    // Replaces a header of that name, or adds it.
    void SetHeader(const std::string& name, const std::string& value);
};

// Parts of a path that a handler's route captures; the routes used here capture none.
using PathParameter = std::variant<std::int64_t, double, std::string>;
using Handler = std::function<void(const HttpRequest&, HttpResponse&, const std::vector<PathParameter>&)>;
// Looks at a request's head (its body still empty) before the server reads any of the body:
// true lets the request go on to its handler; false has it answered with `refusal` at once.
using HeadCheck = std::function<bool(const HttpRequest& head, HttpResponse& refusal)>;

class HttpServerController {
public:
    // `reuseAddress`: the port can be bound again at once after a stop. `useTls` is not
    // supported (the service speaks plain HTTP) and must be false. `acceptors` listening
    // sockets (one is enough) and `threads` worker threads (at least one). Request bodies
    // larger than `bodyLimit` are answered 413 without reaching a handler: the server is
    // reachable from the network and holds a body whole in memory.
    //
    // At most `maxConnections` connections hold a slot at once, and as many again are held
    // without one: newcomers waiting a moment for a slot, and connections answered and closing.
    // A request head is judged as soon as it is whole, before any of its body is read: one for
    // no route, or one the head check refuses, is answered at once, and what it sends on no
    // longer holds a slot against anyone. When every slot is taken, a newcomer takes the slot of
    // a connection that carries no request (idle, its head not whole yet, or refused): first one
    // refused, then its own peer's waiting longest (but not one that began waiting less than a
    // short grace ago: time for a local caller to send its head), then one of another peer that
    // holds at least two more than the newcomer's, the peer holding the most first. A peer
    // (an IPv4 address, loopback ones each on their own, or an IPv6 /64) holding more than
    // `maxConnectionsPerPeer` slots gives way, last, even with request bodies on their way. A
    // newcomer that finds none waits a few seconds for a slot, looking again now and then (longer,
    // up to half a minute, while the newcomers waiting before it are getting slots), and is then, or
    // at once when nothing more can wait, answered 503 with Retry-After. A request being
    // handled or answered keeps its slot.
    //
    // A connection that gave its slot up and turns out to hold a whole request head (one being
    // judged, or one that had come while the server was too busy to read it) waits in line for a
    // slot again, once a request, like a newcomer. A connection is answered before it closes,
    // whatever it had sent: one that gives its slot up with 503 and Retry-After (408 when it was
    // idle after an answer), one whose head is not whole within 10 s with 408, one whose body,
    // after its first second, comes slower than a floor rate with 408. These short answers are
    // written without waiting: when the socket cannot take them, they are dropped.
    HttpServerController(std::uint16_t port, bool reuseAddress, bool useTls, int acceptors, int threads,
                         std::size_t bodyLimit = 1024 * 1024, std::size_t maxConnections = 64,
                         std::size_t maxConnectionsPerPeer = 16);
    // Stops the server when it still runs.
    ~HttpServerController();
    HttpServerController(const HttpServerController&) = delete;
    HttpServerController& operator=(const HttpServerController&) = delete;

    // Before RunAsync.
    void RegisterHandler(const std::string& method, const std::string& path, Handler handler);
    // Before RunAsync. Called for every request head that has a route, on the threads that run
    // handlers; the connection waits for its verdict and may give its slot up meanwhile. Without
    // one, every such request goes on.
    void CheckHeads(HeadCheck check);
    // Binds and listens, then returns; the worker threads serve. Throws std::system_error
    // when the port cannot be bound.
    void RunAsync();
    // Closes the listening socket and every connection, and joins the worker threads. A handler
    // that is running is waited for.
    void Stop();
    // The port listened on (the one bound when 0 was asked for); 0 before RunAsync.
    std::uint16_t Port() const;
    // Connections open now (accepted and not yet closed), those waiting for a slot and those
    // answered and closing included.
    std::size_t OpenConnections() const;
    // Connections holding a slot whose request is under way (its body read, handled or answered).
    std::size_t ConnectionsWithRequests() const;

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace Orvena::Common::IO::HTTP
