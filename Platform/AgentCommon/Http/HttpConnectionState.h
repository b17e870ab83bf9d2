#pragma once
// What an HttpConnection holds, for the server's implementation and its tests only: it brings
// in Asio and Beast.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/AgentCommon/Http/HttpAdmission.h"
#include "Platform/AgentCommon/Http/HttpConnection.h"
#include "Platform/Asio/BoostAsio.h"

namespace Orvena::Common::IO::HTTP {

struct HttpConnection::State {
    explicit State(boost::asio::ip::tcp::socket socket)
        : stream(std::move(socket)), deadline(stream.get_executor()) {}

    // Why the read under way was cancelled.
    enum class Interruption { None, DeadlinePassed, GivingWay };

    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
    // Bounds what the connection waits for: a request head, a body that comes too slowly, a slot,
    // the drain of a refused request however slowly its sender trickles bytes. Its expiry
    // interrupts the read, so that the connection can still be answered before it closes.
    boost::asio::steady_timer deadline;
    // The peer this connection counts for at the door and in the slots (an IPv4 address in its
    // mapped form, or an IPv6 /64); set before the connection enters the table, never changed.
    boost::asio::ip::address_v6::bytes_type peer{};

    // Its stage and what was asked of it are the server's admission's (HttpAdmission), under the
    // server's table lock: the connection's own strand moves it, except that admission moves a
    // newcomer in on its arrival, before its strand has anything under way.
    HttpAdmission::Id id = 0;

    // On the connection's strand only.
    // Counts the arming of `deadline`, so that an expiry that was already on its way when the
    // timer was armed again is recognised and ignored.
    unsigned deadlineUse = 0;
    Interruption interruption = Interruption::None;
    // An answer (or 100 Continue) is being written: a slot is not given up meanwhile; a place at
    // the door is, a refusal's write having a moment to end first.
    bool writing = false;
    // Closed: what completes after it does nothing more.
    bool closed = false;
    // Has had a request answered: when it gives its place up idle, it is told its wait ended
    // (408), which a client treats as a reason to send again on a new connection.
    bool served = false;
    // A read of a request head is under way.
    bool readingHead = false;
    // Its first head was judged as it was taken and let through: it is not judged again.
    bool letThroughOnArrival = false;
    // When the read of the current request head began: its limit counts from there.
    std::chrono::steady_clock::time_point headStart{};
    // Bytes of the request head read so far, against the head limit.
    std::size_t headRead = 0;
    // Bytes read and thrown away after the answer.
    std::size_t drained = 0;
    // When the body of the request began to come, and how much of it has come.
    std::chrono::steady_clock::time_point bodyStart{};
    std::size_t bodyRead = 0;
};

}  // namespace Orvena::Common::IO::HTTP
