#pragma once
// What an HttpConnection holds, for the server's implementation and its tests only: it brings
// in Asio and Beast.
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
};

}  // namespace Orvena::Common::IO::HTTP
