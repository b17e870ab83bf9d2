// The HTTP server's acceptor, where a connection's life begins: the listening sockets, and two
// threads of each that take connections from its backlog and hand them to admission (Admit, in
// HttpServerAdmission.cpp) once their first bytes have come, pausing only while connections asked to
// give way still hold the few descriptors past the budget they may (they close at once).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "Platform/AgentCommon/Http/HttpServerImpl.h"
#include "Platform/AgentCommon/LogThrottle.h"

namespace Orvena::Common::IO::HTTP {

using namespace Detail;

namespace {

// Out of descriptors (or kernel memory), accepting again at once would fail again at once and
// spin the acceptor; the backlog keeps the waiting connections meanwhile. Told once a minute.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(200);
// Connections taken from the backlog in one go before the acceptor looks whether it must pause.
constexpr std::size_t kAcceptBatch = 64;
// How long the kernel keeps a connection that has sent nothing out of the backlog (TCP_DEFER_ACCEPT,
// in seconds): a caller writes its head as it connects, and is handed over with it. Linux counts
// the time in retransmits of its SYN-ACK (1 s, then doubling): the final ACK of the handshake is
// set aside until data comes, and once the retransmits for the time are spent, the client's ACK
// of the last one hands the connection over anyway, with nothing sent (measured on this machine:
// after about 1 s with 1 s here; docs/task-service.md). So a connection that sends nothing reaches
// the door late.
constexpr int kDeferAcceptSeconds = 1;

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

}  // namespace

// Listens on every address: IPv6 with IPv4 mapped in, or IPv4 alone where the machine has
// no IPv6.
void HttpServerController::Impl::Open(tcp::acceptor& acceptor, std::uint16_t port) {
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
    // Where the option is missing, a connection that sends nothing comes at once, and takes the
    // oldest place without a whole head like any other.
    const int defer = kDeferAcceptSeconds;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    // The backlog is emptied until it would block; the wait is the poll's.
    acceptor.non_blocking(true, error);
    if (error) throw std::system_error(error.value(), std::system_category(), "HTTP server acceptor");
}

// ---- Accepting: two threads of their own for each listening socket. ----
//
// The acceptor takes connections from the backlog as fast as they come, whatever the worker
// threads have to do, so that a valid caller's connection never waits there behind a flood's.
// Two threads take from one backlog side by side: on a machine busier than its cores each runs for
// its share of the time, and while one is preempted or waits for the table's lock the other goes
// on (beside `stress-ng --cpu 24` on 8 cores, a caller behind 2,800 kept-alive connections
// without the token waited up to 3.1 s with one; docs/task-service.md). Every connection taken goes
// on to Admit, which judges a whole head at once, gives a place, takes the oldest place without a
// whole head for it, or answers 503 at once. Either thread may find the backlog empty when the
// other was first (accept4 then says so and it polls again), or take a connection on a look at the
// room the other's newcomer has since used: each keeps one descriptor of the room for the other's
// (HttpAdmission::Limits::takers), so both are admitted. They pause only while connections asked to
// give way, not yet closed, hold their room past the budget (HttpAdmission::Limits::takingRoom).

bool HttpServerController::Impl::IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Each of a listener's threads; the listener is set up before they start and not changed after.
void HttpServerController::Impl::AcceptLoop(const Listener& listener) {
    const int listening = listener.listening;
    const tcp protocol = listener.protocol;
    while (AwaitAcceptTurn()) {
        pollfd ready[2] = {{listening, POLLIN, 0}, {_acceptWake, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) continue;
        if (_stopping) return;
        if ((ready[0].revents & POLLIN) != 0) AcceptArrived(listening, protocol);
    }
}

// While connections asked to give way still hold their few descriptors past the budget, the next
// stay in the listening socket's backlog, holding no descriptor, for the moment they take to close.
// False once the server stops.
bool HttpServerController::Impl::AwaitAcceptTurn() {
    std::unique_lock lock(_tableMutex);
    _acceptResume.wait(lock, [this] { return _stopping || _admission.MayTakeFromBacklog(); });
    return !_stopping;
}

// Takes what the backlog holds, a batch at most, then returns to the loop (which pauses when
// it must).
void HttpServerController::Impl::AcceptArrived(int listening, const tcp& protocol) {
    // No connection is taken past the budget and the room of those giving way: asked before the
    // first, then told by the admission of each.
    bool mayAccept = false;
    {
        std::lock_guard lock(_tableMutex);
        mayAccept = _admission.MayTakeFromBacklog();
    }
    for (std::size_t taken = 0; taken < kAcceptBatch && !_stopping && mayAccept; ++taken) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int accepted = ::accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (IsResourceShortage(error)) {
                // Each try fails the same way while the shortage lasts.
                if (const auto heldBack = LogThrottle::Shared().Admit("http-accept-shortage")) {
                    Log(Logger::Error,
                        LogThrottle::WithCount("HTTP server cannot accept a connection: " +
                                                   std::system_category().message(error) + "; waiting before retrying",
                                               *heldBack));
                }
                std::unique_lock lock(_tableMutex);
                _acceptResume.wait_for(lock, kAcceptBackOff, [this] { return _stopping.load(); });
                return;
            }
            // That one is gone (aborted before it was taken, or refused by the kernel).
            continue;
        }
        mayAccept = Taken(accepted, address, protocol);
    }
}

asio::ip::address HttpServerController::Impl::AddressOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        asio::ip::address_v6::bytes_type bytes{};
        std::copy(std::begin(v6.sin6_addr.s6_addr), std::end(v6.sin6_addr.s6_addr), bytes.begin());
        return asio::ip::address_v6(bytes, v6.sin6_scope_id);
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
}

// A connection taken from the backlog: admitted, unless the server stops. True while the
// descriptor budget has room for another.
bool HttpServerController::Impl::Taken(int accepted, const sockaddr_storage& address, const tcp& protocol) {
    const Peer peer = PeerOf(AddressOf(address));
    if (_stopping) {
        ::close(accepted);
        return false;
    }
    // With no room, or the whole heads' share spent, a whole head is judged here first (answered and
    // closed before the server makes anything of it, or let through); else admission says so when
    // the look was a change behind (HttpAdmission::Arrival::JudgeFirst).
    const OnArrival verdict = _admission.JudgeOnArrivalSeen() ? JudgedOnArrival(accepted) : OnArrival::NotLooked;
    if (verdict == OnArrival::Refused) {
        ::close(accepted);
        return _admission.MayTakeFromBacklogSeen();
    }
    tcp::socket socket(asio::make_strand(_io));
    boost::system::error_code error;
    socket.assign(protocol, accepted, error);
    if (error) {
        ::close(accepted);
        std::lock_guard lock(_tableMutex);
        return _admission.MayTakeFromBacklog();
    }
    return Admit(std::move(socket), peer, verdict);
}

}  // namespace Orvena::Common::IO::HTTP
