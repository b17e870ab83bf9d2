// The HTTP server's door, where a connection goes once accepted: it takes a place at the door, or
// waits for one given up to it, and what admission (HttpAdmission) decides for it and for others
// (give way, a place given, a slot granted) is carried out here, on the connections' strands.
// From its place, its request is read in HttpServerController.cpp.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/AgentCommon/Http/HttpServerImpl.h"
#include "Platform/AgentCommon/LogThrottle.h"

namespace Orvena::Common::IO::HTTP {

using namespace Detail;

namespace {

// When the door's room is not given, the server keeps to half of the descriptors the process may
// open, so that the other half stays the process's own (registration, the broker, the database,
// the log, downloads) however many connections come. Of its half, a few are its own (listening
// socket, event queue, timers); the newcomers waiting for a place, the slots and the line take
// theirs; the rest is the door, never more than this, since a head trickled in holds up to the
// head limit in memory.
constexpr std::size_t kDoorPlacesMax = 1024;
constexpr std::size_t kServerOwnDescriptors = 8;
// Descriptors set aside for newcomers waiting for a place at a full door (they may use as well
// whatever the door and the slots leave unused: the budget alone bounds them).
constexpr std::size_t kDoorWaitingShare = 16;
// A newcomer that finds no place it may take at once (each held by a head being judged, an
// answer kept alive, or a connection not yet read) waits this long at most for the first that
// can be taken, answered 503 with Retry-After past it. Those hold a place for moments, and at a
// full door a head not yet whole holds one about a second at most (kHeadReadLimitAtAFullDoor).
constexpr auto kDoorWaitLimit = std::chrono::seconds(1);
// A refusal being written when its place is taken: its write has this long to end (a short answer
// goes out at once to a client that reads), then the connection closes. A write the socket takes
// nothing more of has no grace (WriteStalled).
constexpr auto kRefusalWriteGrace = std::chrono::milliseconds(200);
// How much of what a connection has sent is looked at for the end of its head when its place is
// taken: the head limit.
constexpr std::size_t kHeadPeekLimit = 16 * 1024;

std::string PeerText(const Peer& peer) {
    const asio::ip::address_v6 address(peer);
    if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
    return address.to_string() + "/64";
}

}  // namespace

namespace Detail {

// What the server holds. Told the door's room, that and the slots asked for. Otherwise sized from
// the descriptors the process may open, so that every connection it holds (at the door, waiting
// for a place, in a slot, in line, answered and closing) keeps within the server's half of them at
// any limit; the slots fewer than asked only where the limit is too low for them.
HttpAdmission::Limits LimitsOf(std::size_t slots, std::size_t slotsPerPeer, std::size_t door) {
    slots = std::max<std::size_t>(1, slots);
    if (door != 0) return {door, kDoorWaitingShare, slots, slotsPerPeer};
    rlimit limit{};
    std::size_t descriptors = kDoorPlacesMax * 4;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    }
    const std::size_t half = descriptors / 2;
    const std::size_t share = half > kServerOwnDescriptors + 4 ? half - kServerOwnDescriptors : 4;
    HttpAdmission::Limits limits{};
    limits.waitingShare = std::clamp<std::size_t>(share / 8, 1, kDoorWaitingShare);
    // Each slot may have one in line behind it; the door has at least as many places as slots.
    limits.slots = std::clamp<std::size_t>((share - limits.waitingShare) / 4, 1, slots);
    const std::size_t rest = share - limits.waitingShare - 2 * limits.slots;
    limits.doorPlaces = std::clamp<std::size_t>(rest, 1, kDoorPlacesMax);
    limits.slotsPerPeer = slotsPerPeer;
    return limits;
}

}  // namespace Detail

// ---- The table: the connections open, and what admission decides for them. ----

// With the table locked.
HttpServerController::Impl::ConnectionPtr HttpServerController::Impl::ConnectionOf(HttpAdmission::Id id) const {
    const auto found = _connections.find(id);
    return found == _connections.end() ? nullptr : found->second;
}

// With the table locked: the connections admission's moves concern. Each is open (it leaves
// the table only when admission has it Closed).
HttpServerController::Impl::Orders HttpServerController::Impl::OrdersOf(const Moves& moves) const {
    Orders orders;
    const auto add = [this](std::vector<ConnectionPtr>& to, HttpAdmission::Id id) {
        if (auto connection = ConnectionOf(id)) to.push_back(std::move(connection));
    };
    const auto addAsked = [this](std::vector<std::pair<ConnectionPtr, Peer>>& to, const std::pair<HttpAdmission::Id, Peer>& ask) {
        if (auto connection = ConnectionOf(ask.first)) to.emplace_back(std::move(connection), ask.second);
    };
    for (const auto id : moves.slotsGranted) add(orders.slotsGranted, id);
    for (const auto id : moves.placesGiven) add(orders.placesGiven, id);
    for (const auto& ask : moves.askedForPlace) addAsked(orders.askedForPlace, ask);
    for (const auto& ask : moves.askedForSlot) addAsked(orders.askedForSlot, ask);
    for (const auto id : moves.turnedAway) add(orders.turnedAway, id);
    return orders;
}

// What a decision asked of connections, each on its own strand.
void HttpServerController::Impl::Carry(const Orders& orders) {
    for (const auto& connection : orders.slotsGranted) {
        asio::post(connection->GetState()->stream.get_executor(), [this, connection] { SlotGranted(connection); });
    }
    for (const auto& connection : orders.placesGiven) {
        asio::post(connection->GetState()->stream.get_executor(), [this, connection] { PlaceGiven(connection); });
    }
    for (const auto& connection : orders.turnedAway) {
        asio::post(connection->GetState()->stream.get_executor(), [this, connection] { TurnAway(connection); });
    }
    for (const auto& [connection, newcomer] : orders.askedForPlace) AskToGiveWay(connection, newcomer, Asked::DoorPlace);
    for (const auto& [connection, newcomer] : orders.askedForSlot) AskToGiveWay(connection, newcomer, Asked::Slot);
}

// On the connection's strand: moves it to `to`. False when it is not to go on: it was closed
// already, or it was asked for its place at the door and has given it up instead. `doorFull`,
// when given, is told whether the door is full once it has moved.
bool HttpServerController::Impl::Enter(const ConnectionPtr& connection, Stage to, bool* doorFull) {
    const Moved moved = MoveTo(connection, to, doorFull);
    if (moved == Moved::GiveWay) GiveDoorPlaceUp(connection);
    return moved == Moved::Done;
}

// On the connection's strand: moves it to `to`, or says why not.
HttpServerController::Impl::Moved HttpServerController::Impl::MoveTo(const ConnectionPtr& connection, Stage to,
                                                                     bool* doorFull) {
    auto& state = *connection->GetState();
    Moves moves;
    Moved moved;
    Orders orders;
    {
        std::lock_guard lock(_tableMutex);
        moved = _admission.Move(state.id, to, std::chrono::steady_clock::now(), moves);
        if (doorFull != nullptr) *doorFull = _admission.DoorFull();
        orders = OrdersOf(moves);
    }
    Carry(orders);
    return moved;
}

// ---- Admission: a place at the door for every newcomer. ----

// A new connection takes a place at the door, with no slot: it holds one only once its head is
// whole and let through. A full door lets a newcomer in only into a place given up to it: it
// waits for one a moment at most (kDoorWaitLimit), holding no place meanwhile, and is answered
// 503 past that. When waiting newcomers have spent the descriptor budget, the waiting newcomer of
// the address standing highest is answered 503 at once for it (it alone when its own address would
// stand highest, a newcomer come back within its Retry-After standing above one that did not:
// HttpAdmission::Arrive), so that the acceptor goes on taking connections from the backlog rather
// than leave a caller there.
// True while the server may take another from the backlog.
bool HttpServerController::Impl::Admit(tcp::socket socket, const Peer& peer) {
    auto connection = std::make_shared<HttpConnection>(std::make_unique<State>(std::move(socket)));
    auto& state = *connection->GetState();
    state.peer = peer;
    HttpAdmission::Arrival arrival = HttpAdmission::Arrival::Busy;
    bool mayAccept = false;
    Orders orders;
    {
        std::lock_guard lock(_tableMutex);
        if (!_stopping) {
            state.id = ++_lastId;
            Moves moves;
            arrival = _admission.Arrive(state.id, peer, std::chrono::steady_clock::now(), moves);
            if (arrival != HttpAdmission::Arrival::Busy) _connections.emplace(state.id, connection);
            orders = OrdersOf(moves);
            mayAccept = _admission.MayTakeFromBacklog();
        }
    }
    Carry(orders);
    switch (arrival) {
        case HttpAdmission::Arrival::Busy:
            AnswerShort(state.stream.socket(), kBusyAnswer);
            state.stream.close();
            if (!_stopping) LogBusy(peer, "place at the door");
            break;
        case HttpAdmission::Arrival::Place:
            // Everything on a connection runs on its strand, where a request to give way runs too.
            asio::dispatch(state.stream.get_executor(), [this, connection] { ReadHead(connection); });
            break;
        case HttpAdmission::Arrival::Waits:
            asio::dispatch(state.stream.get_executor(), [this, connection] { AwaitPlace(connection); });
            break;
    }
    return mayAccept;
}

// On the strand of a newcomer waiting for a place: bounds its wait, unless its place (or its
// refusal) has come already.
void HttpServerController::Impl::AwaitPlace(const ConnectionPtr& connection) {
    {
        std::lock_guard lock(_tableMutex);
        if (_admission.StageOf(connection->GetState()->id) != Stage::WaitingForPlace) return;
    }
    ArmDeadline(connection, std::chrono::steady_clock::now() + kDoorWaitLimit, &Impl::PlaceWaitEnded);
}

// On the newcomer's strand: a place at the door is its.
void HttpServerController::Impl::PlaceGiven(const ConnectionPtr& connection) {
    if (connection->GetState()->closed) return;
    CancelDeadline(connection);
    ReadHead(connection);
}

// On the newcomer's strand: no place was given up to it in time.
void HttpServerController::Impl::TurnAway(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    CancelDeadline(connection);
    if (!_stopping && !state.closed) {
        AnswerShort(state.stream.socket(), kBusyAnswer);
        LogBusy(state.peer, "place at the door");
    }
    Close(connection);
}

void HttpServerController::Impl::PlaceWaitEnded(const ConnectionPtr& connection) {
    {
        std::lock_guard lock(_tableMutex);
        if (!_admission.LeaveWaiting(connection->GetState()->id, std::chrono::steady_clock::now())) return;
    }
    TurnAway(connection);
}

// Has the connection asked to give way do so on its own strand (GiveWay).
void HttpServerController::Impl::AskToGiveWay(const ConnectionPtr& connection, const Peer& newcomer, Asked what) {
    auto& state = *connection->GetState();
    asio::post(state.stream.get_executor(), [this, connection] { GiveWay(connection); });
    // A peer can provoke this as fast as it connects.
    if (const auto heldBack = LogThrottle::Shared().Admit("http-evictions")) {
        const std::string text =
            what == Asked::DoorPlace
                ? "HTTP server closes a connection from " + PeerText(state.peer) +
                      " (answered, or its request not yet let through) to make room for one from " +
                      PeerText(newcomer) + ": all " + std::to_string(_admission.DoorPlaces()) +
                      " places at the door are taken"
                : "HTTP server closes a connection still sending its request from " + PeerText(state.peer) +
                      " to make room for one from " + PeerText(newcomer) + ": all " +
                      std::to_string(_maxConnections) + " slots are taken";
        Log(Logger::Warning, LogThrottle::WithCount(text, *heldBack));
    }
}

// A 503 written outside the admission's own decisions: the door counts the address's next
// newcomer within its Retry-After as come back early.
void HttpServerController::Impl::RememberBusy(const Peer& peer) {
    std::lock_guard lock(_tableMutex);
    _admission.RememberRefusal(peer, std::chrono::steady_clock::now());
}

void HttpServerController::Impl::LogBusy(const Peer& peer, const char* what) {
    if (const auto heldBack = LogThrottle::Shared().Admit("http-busy")) {
        Log(Logger::Warning, LogThrottle::WithCount("HTTP server answers a connection from " + PeerText(peer) + " 503: no " +
                                                        what + " came free for it",
                                                    *heldBack));
    }
}

// On the connection's strand: gives its place or its slot up as asked. A place at the door is
// taken at once: its socket is closed, which ends any read under way whatever piece of a head it
// is between; except a head being judged (its verdict gives the place up), and a refusal being
// written, which has a moment to go out whole (kRefusalWriteGrace). A slot is given up by
// interrupting the read of its body (whose end answers it), or kept when its body has come whole
// meanwhile or 100 Continue is being written.
void HttpServerController::Impl::GiveWay(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    Asked asked = Asked::Nothing;
    std::optional<Stage> stage;
    {
        std::lock_guard lock(_tableMutex);
        asked = _admission.AskOf(state.id);
        stage = _admission.StageOf(state.id);
        if (asked == Asked::Slot && (state.writing || stage != Stage::ReadingBody)) {
            _admission.KeepSlot(state.id);
            asked = Asked::Nothing;
        }
    }
    if (asked == Asked::DoorPlace && stage == Stage::Judging) {
        // Its head came whole before the ask reached it: the verdict gives the place up.
    } else if (asked == Asked::DoorPlace && stage == Stage::AtDoor && !state.writing && HeadHasCome(state)) {
        // Its whole head has come and its read is about to end: judged first, its verdict (or its
        // move to a slot) gives the place up. A caller sends its head as it connects, and would
        // otherwise be taken in the moment between its first read's start and its end.
    } else if (asked == Asked::DoorPlace && stage == Stage::Refused && state.writing && !WriteStalled(state)) {
        // Its write's end gives the place up (the next move answers GiveWay); a client that does
        // not take its refusal meanwhile loses the rest of it.
        ArmDeadline(connection, std::chrono::steady_clock::now() + kRefusalWriteGrace, &Impl::GiveDoorPlaceUp);
    } else if (asked == Asked::DoorPlace) {
        GiveDoorPlaceUp(connection, stage);
    } else if (asked == Asked::Slot) {
        state.interruption = Interruption::GivingWay;
        boost::system::error_code ignored;
        state.stream.socket().cancel(ignored);
    }
}

// Whether the socket takes no more of what is being written: the client has left what was written
// before unread (a refusal alone is far smaller than any send buffer), so a grace would only keep
// its place from the newcomer that took it. A pipelining client that never reads its answers holds
// its places so, in any number.
bool HttpServerController::Impl::WriteStalled(State& state) {
    pollfd socket{state.stream.socket().native_handle(), POLLOUT, 0};
    return ::poll(&socket, 1, 0) == 0;
}

// Whether the end of a request head has come: parsed, in what its read has buffered, or in what the
// socket holds unread (a head is at most the head limit; its end may straddle the two).
bool HttpServerController::Impl::HeadHasCome(State& state) {
    // Parsed already, its read's end on its way.
    if (state.request && state.request->is_header_done()) return true;
    constexpr std::string_view kHeadEnd = "\r\n\r\n";
    std::string seen = beast::buffers_to_string(state.buffer.data());
    if (seen.find(kHeadEnd) != std::string::npos) return true;
    thread_local std::vector<char> peeked(kHeadPeekLimit);
    const auto got = ::recv(state.stream.socket().native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return false;
    seen.append(peeked.data(), static_cast<std::size_t>(got));
    return seen.find(kHeadEnd) != std::string::npos;
}

// A connection gives its place at the door up to a newcomer and closes at once, so that its
// place is free. One waiting for its request's answer is told so: 408 when it was idle after an
// answer, 503 with Retry-After otherwise. One answered already is told nothing more (a refusal
// still being written past its grace is cut short).
void HttpServerController::Impl::GiveDoorPlaceUp(const ConnectionPtr& connection) {
    if (connection->GetState()->closed) return;
    std::optional<Stage> stage;
    {
        std::lock_guard lock(_tableMutex);
        stage = _admission.StageOf(connection->GetState()->id);
    }
    GiveDoorPlaceUp(connection, stage);
}

// The same, its stage known: it is read on the connection's own strand, which alone moves it
// from there.
void HttpServerController::Impl::GiveDoorPlaceUp(const ConnectionPtr& connection, std::optional<Stage> stage) {
    auto& state = *connection->GetState();
    if (state.closed) return;
    if (stage == Stage::AtDoor && !state.writing) {
        const bool idle = state.headRead == 0 && state.buffer.size() == 0;
        const bool busy = !(idle && state.served);
        if (busy) RememberBusy(state.peer);
        AnswerShort(state.stream.socket(), busy ? kBusyAnswer : kTimeoutAnswer);
    } else {
        AnswerShort(state.stream.socket(), {});
    }
    Close(connection);
}

}  // namespace Orvena::Common::IO::HTTP
