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
    // Bounds the whole drain of a refused request, however slowly its sender trickles bytes.
    boost::asio::steady_timer deadline;
    // Bytes read and thrown away after a refusal.
    std::size_t drained = 0;
    // The peer whose share of the connections this one counts against (an IPv4 address in its
    // mapped form, or an IPv6 /64).
    boost::asio::ip::address_v6::bytes_type peer{};

    // What the connection is doing, for the choice of one to close when every slot is taken. The
    // server reads and changes these (and `evicted`) under its lock of the connection table only.
    enum class Phase {
        // Between requests, or with a request head not yet whole, or draining after a refusal:
        // the connection can give its slot up.
        Waiting,
        // A whole head read, its body still coming.
        ReceivingBody,
        // A request handled or answered: never closed to make room.
        Busy,
    };
    Phase phase = Phase::Waiting;
    // When the connection entered its phase: the one waiting longest gives way first.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Gave its slot up to a new connection: whatever completes on it afterwards ends it.
    bool evicted = false;
    // Evicted with its request under way: it is answered 503 rather than closed unanswered.
    bool answerEviction = false;
};

}  // namespace Orvena::Common::IO::HTTP
