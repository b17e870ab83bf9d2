#pragma once
// What an HttpConnection holds, for the server's implementation and its tests only: it brings
// in Asio and Beast.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/AgentCommon/HttpConnection.h"
#include "Platform/Asio/BoostAsio.h"

namespace Orvena::Common::IO::HTTP {

struct HttpConnection::State {
    explicit State(boost::asio::ip::tcp::socket socket)
        : stream(std::move(socket)), deadline(stream.get_executor()) {}

    // Where the connection is in its life. The server keeps every open connection in one table,
    // counted by stage, under its table lock; only the connection's own strand moves it from one
    // stage to the next.
    enum class Stage {
        // Accepted, not yet in the table.
        New,
        // Accepted when the door was full: waits, holding its descriptor but no place, for the
        // place a connection there gives up to it. Counts for its peer, not at the door.
        WaitingForPlace,
        // Reading a request head (or idle between kept-alive requests). Holds a place at the
        // door, none of the slots.
        AtDoor,
        // Its whole head waits for the head check's verdict; at the door.
        Judging,
        // Answered by the server itself (no route, no token, a body too large), the answer being
        // written; at the door.
        Refused,
        // Refused and answered, what is left of its short body read and thrown away; at the door.
        Draining,
        // Admitted, in line for a slot.
        WaitingForSlot,
        // Holding a slot: the body of an admitted request is coming.
        ReadingBody,
        // Holding a slot: the request's handler runs.
        Handling,
        // Holding a slot: the handler's answer is being written.
        Answering,
        // Answered and about to close: what the client still sends is read and thrown away for
        // a moment, so that a reset does not destroy the answer. At the door.
        Closing,
        // Out of the table.
        Closed,
    };

    // What another connection's admission asked this one to give up: its place at the door, or
    // its slot. Set under the table lock by the one asking, carried out (or declined, when the
    // connection has moved on meanwhile) by this connection's strand.
    enum class GiveUp { Nothing, DoorPlace, Slot };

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
    // The peer whose share this connection counts against (an IPv4 address in its mapped form, or
    // an IPv6 /64); set before the connection enters the table, never changed.
    boost::asio::ip::address_v6::bytes_type peer{};

    // Under the server's table lock.
    Stage stage = Stage::New;
    // When it entered its stage: at the door, the oldest gives way first; in line, its wait.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    GiveUp askedToGiveUp = GiveUp::Nothing;
    // Asked for its place at the door: the newcomer waiting for it.
    std::shared_ptr<HttpConnection> placeAskedFor;
    // Waiting for a place: a connection at the door has been asked to give its place up to it.
    bool placeAsked = false;
    // Answering with its connection kept alive: it keeps a place at the door (besides its slot)
    // for the next request, so that coming back never takes the door past its room.
    bool keepsDoorPlace = false;

    // On the connection's strand only.
    // Counts the arming of `deadline`, so that an expiry that was already on its way when the
    // timer was armed again is recognised and ignored.
    unsigned deadlineUse = 0;
    Interruption interruption = Interruption::None;
    // An answer (or 100 Continue) is being written: it is not cut short to give way.
    bool writing = false;
    // Has had a request answered: when it gives its place up idle, it is told its wait ended
    // (408), which a client treats as a reason to send again on a new connection.
    bool served = false;
    // Bytes of the request head read so far, against the head limit.
    std::size_t headRead = 0;
    // Bytes read and thrown away after the answer.
    std::size_t drained = 0;
    // When the body of the request began to come, and how much of it has come.
    std::chrono::steady_clock::time_point bodyStart{};
    std::size_t bodyRead = 0;
};

}  // namespace Orvena::Common::IO::HTTP
