#pragma once
// The HTTP server of the agent's local task service: an asynchronous HTTP/1.1 server listening
// on every address of the machine at one port. Two threads of each listening socket take its
// connections as they come, so that a flood's reconnects never queue a valid caller behind them
// for long; the worker threads do the rest of the network work; handlers (picked by method and
// exact path) run on threads of their own, one per connection at most, so
// a handler that blocks (a synchronous task) never delays the answers the server gives itself
// (404, 413) nor another connection's handler. A handler that throws is answered 500 while the
// server goes on. Asio and Beast stay behind the implementation objects.
#include <chrono>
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
// Whether a head check may wait (on storage, a lock held long, another thread), or never does.
enum class HeadCheckWaits { Maybe, Never };

class HttpServerController {
public:
    // `reuseAddress`: the port can be bound again at once after a stop. `useTls` is not
    // supported (the service speaks plain HTTP) and must be false. `acceptors` listening
    // sockets (one is enough) and `threads` worker threads (at least one). Request bodies
    // larger than `bodyLimit` are answered 413 without reaching a handler: the server is
    // reachable from the network and holds a body whole in memory.
    //
    // What a connection has sent decides, never its address. The listening socket hands a
    // connection over once its first bytes have come (after about a second anyway), and what it
    // has sent is looked at before it counts for anything: one closed with nothing sent is closed;
    // a whole head holds no place and is judged at once; a head not yet whole (and a kept-alive
    // connection between requests) holds a place at the door, for 10 s at most (1 s when its read
    // began at a full door), answered 408 past that. The door has room for `maxConnectionsAtDoor`
    // places (0: sized from the descriptors the process may open, so that every connection the
    // server holds, at the door, a whole head being judged, in a slot, in line, answered and
    // closing, keeps within half of them; the slots fewer than asked where the limit is too low for
    // them). What a newcomer lacks (a place at a full door, a descriptor at a spent budget) it takes
    // at once: a descriptor from the oldest connection already answered first, else the oldest
    // place without a whole head, from any address; that one is answered 503 with Retry-After (408
    // when it was idle after an answer; nothing more when it was answered) and closed at once. A
    // head being judged, a slot, the line and an answer being written are never taken: with nothing
    // to take, the newcomer is answered 503 at once; nothing waits for a place. A kept-alive
    // connection answered, or refused, while the door is full is closed after its answer
    // (`Connection: close`). Admission (HttpAdmission) decides all of this.
    //
    // A head is judged as soon as it is whole, before any of its body is read: one for no route,
    // one announcing a transfer coding other than chunked (which the server cannot undo), or one
    // the head check refuses, is answered at once (404, 501, the check's answer) and never holds
    // a slot. One let through takes one of `maxConnections` slots, which it keeps while its body is
    // read, its handler runs and its answer is written. When all are taken, it waits in line (as
    // many as the slots, the first come first) for a few seconds, longer (up to half a minute)
    // while the line before it moves, and is then, or at once when the line is full, answered 503
    // with Retry-After. A peer holding more than `maxConnectionsPerPeer` slots gives one with a
    // body still on its way up to a newcomer in line (answered 503); nothing else gives a slot up.
    //
    // A connection is answered before the server closes it, whatever it had sent: a body that,
    // after its first second, comes slower than a floor rate with 408; a head past 16 KiB (16,384
    // bytes, request line and blank line included) with 431; a broken head, or a request whose
    // client ends its stream after half a head or half a body, with 400. These short answers are
    // written without waiting: when the socket cannot take them, they are dropped. A client that
    // ends its stream between requests is closed without one.
    HttpServerController(std::uint16_t port, bool reuseAddress, bool useTls, int acceptors, int threads,
                         std::size_t bodyLimit = 1024 * 1024, std::size_t maxConnections = 64,
                         std::size_t maxConnectionsPerPeer = 16, std::size_t maxConnectionsAtDoor = 0);
    // Stops the server when it still runs.
    ~HttpServerController();
    HttpServerController(const HttpServerController&) = delete;
    HttpServerController& operator=(const HttpServerController&) = delete;

    // Before RunAsync.
    void RegisterHandler(const std::string& method, const std::string& path, Handler handler);
    // Before RunAsync. Called for every request head that has a route, on the threads that run
    // handlers; the connection waits for its verdict at the door. Without one, every such request
    // goes on. A check that never waits is called on the network threads instead, and on the
    // accepting thread for a whole head that comes to a full door or a spent descriptor budget:
    // refused, it is answered there and closed, holding nothing.
    void CheckHeads(HeadCheck check, HeadCheckWaits waits = HeadCheckWaits::Maybe);
    // Before RunAsync. How long a head whose read begins at a full door may take to come whole
    // (about a second unless set). Tests on a loaded machine may take longer than that between two
    // of their own steps, and set it longer so that the holders they lay stay for the step that
    // asks for their places.
    void SetHeadLimitAtAFullDoor(std::chrono::steady_clock::duration limit);
    // Binds and listens, then returns; the worker threads serve. Throws std::system_error
    // when the port cannot be bound.
    void RunAsync();
    // Closes the listening socket and every connection, and joins the worker threads. A handler
    // that is running is waited for.
    void Stop();
    // The port listened on (the one bound when 0 was asked for); 0 before RunAsync.
    std::uint16_t Port() const;
    // Connections open now (accepted and not yet closed): at the door, in line and holding a slot.
    std::size_t OpenConnections() const;
    // Connections holding a slot: their request is under way (its body read, handled or answered).
    std::size_t ConnectionsWithRequests() const;
    // Places held at the door now, and its room.
    std::size_t ConnectionsAtDoor() const;
    std::size_t DoorPlaces() const;
    // Of the places held, those a newcomer could be given now: answered, or past their first read
    // (what was sent has come, or nothing for a moment) and not being judged.
    std::size_t PlacesThatMayBeTaken() const;
    // Requests let through that wait in line for a slot.
    std::size_t RequestsInLine() const;

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace Orvena::Common::IO::HTTP
