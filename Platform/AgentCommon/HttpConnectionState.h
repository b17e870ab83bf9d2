#pragma once
// What an HttpConnection holds, for the server's implementation and its tests only: it brings
// in Asio and Beast.
#include <chrono>
#include <cstddef>
#include <optional>

#include "Platform/AgentCommon/HttpConnection.h"
#include "Platform/Asio/BoostAsio.h"

namespace Orvena::Common::IO::HTTP {

struct HttpConnection::State {
    explicit State(boost::asio::ip::tcp::socket socket)
        : stream(std::move(socket)), deadline(stream.get_executor()) {}

    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
    // Bounds what the connection waits for: a slot, a request head, a body that comes too slowly,
    // the drain of a refused request however slowly its sender trickles bytes. Its expiry
    // interrupts the read, so that the connection can still be answered before it closes.
    boost::asio::steady_timer deadline;
    // Bytes read and thrown away after a refusal.
    std::size_t drained = 0;
    // The peer whose share of the connections this one counts against (an IPv4 address in its
    // mapped form, or an IPv6 /64).
    boost::asio::ip::address_v6::bytes_type peer{};

    // What the connection is doing, for the choice of one to close when every slot is taken. The
    // server reads and changes these (and the flags below up to `queued`) under its lock of the
    // connection table only.
    enum class Phase {
        // Between requests, or with a request head not yet whole, or with a refused request being
        // answered: the connection can give its slot up.
        Waiting,
        // The whole head of an admitted request read, its body still coming.
        ReceivingBody,
        // A request handled or answered: never closed to make room.
        Busy,
    };
    Phase phase = Phase::Waiting;
    // When the connection entered its phase: the one waiting longest gives way first, and one that
    // has just begun waiting is given time to send its request head.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Its request was refused by the server and answered so: it gives way before any other.
    bool refused = false;
    // Its whole head waits for the head check's verdict: its own peer's newcomers leave it be.
    bool judging = false;
    // Has had a request answered: when it gives its slot up idle, it is told its wait ended (408),
    // which a client treats as a reason to send again on a new connection.
    bool served = false;
    // Gave its slot up to a new connection: whatever completes on it afterwards ends it, answered.
    bool evicted = false;
    // Waits, without a slot, for one to come free.
    bool queued = false;

    // On the connection's strand only.
    // Counts the arming of `deadline`, so that an expiry that was already on its way when the
    // timer was armed again is recognised and ignored.
    unsigned deadlineUse = 0;
    // The deadline passed while a read was under way; the read's end answers 408.
    bool timedOut = false;
    // An answer is being written: one that loses its slot now cannot be told anything else.
    bool writing = false;
    // Its request head, whole, waits in line for a slot again after an eviction (once a request):
    // when it gets one, the head is judged rather than read.
    bool headInHand = false;
    bool waitedAgain = false;
    // When the body of the request began to come, and how much of it has come.
    std::chrono::steady_clock::time_point bodyStart{};
    std::size_t bodyRead = 0;
};

}  // namespace Orvena::Common::IO::HTTP
