// The HTTP server's door, where a connection goes once accepted: what it has sent already is looked
// at, its whole head judged at once or its place at the door taken, and what admission
// (HttpAdmission) decides for it and for others (give way, a slot granted) is carried out here, on
// the connections' strands.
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
// socket, event queue, timers) and an eighth at most is the room of those giving way
// (HttpAdmission::kTakingRoomMost); whole heads being judged and connections answered, the slots
// and the line take theirs; the rest is the door, never more than this, since a head trickled in
// holds up to the head limit in memory.
constexpr std::size_t kDoorPlacesMax = 1024;
constexpr std::size_t kServerOwnDescriptors = 4;
// Descriptors set aside for whole heads being read or judged and connections answered (they may use
// as well whatever the door and the slots leave unused: the budget alone bounds them).
constexpr std::size_t kWholeHeadShare = 16;
// A refusal being written when its place is taken: its write has this long to end (a short answer
// goes out at once to a client that reads), then the connection closes. A write the socket takes
// nothing more of has no grace (WriteStalled).
constexpr auto kRefusalWriteGrace = std::chrono::milliseconds(200);
// How much of what a connection has sent is looked at for the end of its head, on its arrival and
// when its place is taken: the head limit.
constexpr std::size_t kHeadPeekLimit = 16 * 1024;

std::string PeerText(const Peer& peer) {
    const asio::ip::address_v6 address(peer);
    if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
    return address.to_string() + "/64";
}

}  // namespace

namespace Detail {

// What the server holds. Told the door's room, that and the slots asked for. Otherwise sized from
// the descriptors the process may open, so that every connection it holds (at the door, a whole
// head being judged, in a slot, in line, answered and closing) keeps within the server's half of
// them at any limit; the slots fewer than asked only where the limit is too low for them.
HttpAdmission::Limits LimitsOf(std::size_t slots, std::size_t slotsPerPeer, std::size_t door, std::size_t takers) {
    slots = std::max<std::size_t>(1, slots);
    rlimit limit{};
    std::size_t descriptors = kDoorPlacesMax * 4;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    }
    const std::size_t half = descriptors / 2;
    const std::size_t room =
        std::clamp<std::size_t>(half / 8, HttpAdmission::kTakingRoomLeast, HttpAdmission::kTakingRoomMost);
    if (door != 0) return {door, kWholeHeadShare, slots, slotsPerPeer, room, takers};
    const std::size_t own = kServerOwnDescriptors + room;
    const std::size_t share = half > own + 4 ? half - own : 4;
    HttpAdmission::Limits limits{};
    limits.takingRoom = room;
    limits.wholeHeadShare = std::clamp<std::size_t>(share / 8, 1, kWholeHeadShare);
    // Each slot may have one in line behind it; the door has at least as many places as slots.
    limits.slots = std::clamp<std::size_t>((share - limits.wholeHeadShare) / 4, 1, slots);
    const std::size_t rest = share - limits.wholeHeadShare - 2 * limits.slots;
    limits.doorPlaces = std::clamp<std::size_t>(rest, 1, kDoorPlacesMax);
    limits.slotsPerPeer = slotsPerPeer;
    limits.takers = takers;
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
    for (const auto& ask : moves.askedForPlace) addAsked(orders.askedForPlace, ask);
    for (const auto& ask : moves.askedForSlot) addAsked(orders.askedForSlot, ask);
    return orders;
}

// What a decision asked of connections, each on its own strand.
void HttpServerController::Impl::Carry(const Orders& orders) {
    for (const auto& connection : orders.slotsGranted) {
        asio::post(connection->GetState()->stream.get_executor(), [this, connection] { SlotGranted(connection); });
    }
    for (const auto& [connection, newcomer] : orders.askedForPlace) AskToGiveWay(connection, newcomer, Asked::DoorPlace);
    for (const auto& [connection, newcomer] : orders.askedForSlot) AskToGiveWay(connection, newcomer, Asked::Slot);
}

// On the connection's strand: moves it to `to`. False when it is not to go on: it was closed
// already, or it was asked for its place at the door and has given it up instead. `noRoom`, when
// given, is told whether a newcomer would find no room once it has moved (HttpAdmission::NoRoom).
bool HttpServerController::Impl::Enter(const ConnectionPtr& connection, Stage to, bool* noRoom) {
    const Moved moved = MoveTo(connection, to, noRoom);
    if (moved == Moved::GiveWay) GiveDoorPlaceUp(connection);
    return moved == Moved::Done;
}

// On the connection's strand: moves it to `to`, or says why not.
HttpServerController::Impl::Moved HttpServerController::Impl::MoveTo(const ConnectionPtr& connection, Stage to,
                                                                     bool* noRoom) {
    auto& state = *connection->GetState();
    Moves moves;
    Moved moved;
    Orders orders;
    {
        std::lock_guard lock(_tableMutex);
        moved = _admission.Move(state.id, to, std::chrono::steady_clock::now(), moves);
        if (noRoom != nullptr) *noRoom = _admission.NoRoom();
        orders = OrdersOf(moves);
    }
    Carry(orders);
    return moved;
}

// ---- Admission: what a newcomer has sent decides. ----

// A new connection is looked at before it counts for anything: what it has sent already is read
// without waiting (the listening socket hands a connection over once its first bytes have come,
// HttpAcceptor.cpp). One closed by its client with nothing sent is closed. A whole head holds no
// place: it is read and judged at once, on its strand while the whole heads being judged keep to
// their share and there is room, else where it arrived (JudgedOnArrival), before it counts for
// anything: answered and closed there unless let through. A head not yet whole takes a place at the
// door. What the newcomer lacks (a place, a descriptor) it takes from the oldest that may give it,
// from any address; when none may, it is answered 503 at once and nothing of it is kept
// (HttpAdmission::Arrive). Nothing waits for a place, so the acceptor goes on taking connections
// from the backlog.
// True while the server may take another from the backlog.
bool HttpServerController::Impl::Admit(tcp::socket socket, const Peer& peer, OnArrival verdict) {
    auto connection = std::make_shared<HttpConnection>(std::make_unique<State>(std::move(socket)));
    auto& state = *connection->GetState();
    state.peer = peer;
    state.letThroughOnArrival = verdict == OnArrival::LetThrough;
    const int descriptor = state.stream.socket().native_handle();
    // Judged on arrival: let through, or going on to a check that may wait.
    bool judged = verdict == OnArrival::LetThrough || verdict == OnArrival::GoesOn;
    // Closed by its client with nothing sent (connect and close): no request can come on it.
    char first = 0;
    if (!judged && ::recv(descriptor, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        state.stream.close();
        std::lock_guard lock(_tableMutex);
        return _admission.MayTakeFromBacklog();
    }
    // A head judged on arrival was read whole there.
    bool headCome = judged || (verdict == OnArrival::NotLooked && HeadInSocket(descriptor, {}));
    HttpAdmission::Arrival arrival = HttpAdmission::Arrival::Busy;
    bool mayAccept = false;
    Orders orders;
    {
        std::unique_lock lock(_tableMutex);
        if (!_stopping) {
            state.id = ++_lastId;
            Moves moves;
            arrival = _admission.Arrive(state.id, peer, headCome, std::chrono::steady_clock::now(), moves, judged);
            if (arrival == HttpAdmission::Arrival::JudgeFirst) {
                // The room went (or the share was spent) since the look before it was taken: judged
                // here first, outside the lock, then arriving again unless refused.
                lock.unlock();
                verdict = JudgedOnArrival(descriptor);
                if (verdict == OnArrival::Refused) {
                    state.stream.close();
                    return _admission.MayTakeFromBacklogSeen();
                }
                judged = verdict == OnArrival::LetThrough || verdict == OnArrival::GoesOn;
                headCome = judged;
                state.letThroughOnArrival = verdict == OnArrival::LetThrough;
                lock.lock();
                arrival = _stopping ? HttpAdmission::Arrival::Busy
                                    : _admission.Arrive(state.id, peer, headCome, std::chrono::steady_clock::now(), moves);
            }
            if (arrival == HttpAdmission::Arrival::Place || arrival == HttpAdmission::Arrival::Judged) {
                _connections.emplace(state.id, connection);
            }
            orders = OrdersOf(moves);
            mayAccept = _admission.MayTakeFromBacklog();
        }
    }
    Carry(orders);
    if (arrival == HttpAdmission::Arrival::Busy) {
        AnswerShort(state.stream.socket(), kBusyAnswer);
        state.stream.close();
        if (!_stopping) LogBusy(peer, "place at the door");
        return mayAccept;
    }
    // Everything on a connection runs on its strand, where a request to give way runs too.
    asio::dispatch(state.stream.get_executor(), [this, connection] { ReadHead(connection); });
    return mayAccept;
}

// A whole head that comes with no room, or with the whole heads' share spent, is judged where it
// arrives, on the accepting thread, before it counts for anything: whatever the server would answer
// it without a handler (a head it cannot read 400, past its limits 431 or 413, a transfer coding it
// cannot undo 501, no route 404, the refusal of a head check that never waits) is answered there as
// it would be at a full door (the answer ends the connection) and closed, so that no whole head
// that is refused ever holds a place, a descriptor or a turn of the worker threads; the backlog is
// taken as fast as the accepting thread reads heads. Only a head let through (or one for a check
// that may wait) goes on, not judged again on its strand; one not yet whole takes a place.
//
// Whether to look is read from what admission last published, not under the table's lock, which
// the worker threads take for every move: a flood refused here waits on none of them. A look a
// change behind costs nothing: a head refused as room came is answered as at a full door (its
// connection ends after the answer, as it would a moment before), and one let by as the room went
// is sent back here by admission (Arrival::JudgeFirst).
HttpServerController::Impl::OnArrival HttpServerController::Impl::JudgedOnArrival(int socket) {
    const std::string_view held = PeekedHead(socket);
    if (held.empty()) return OnArrival::NotWhole;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(_bodyLimit);
    parser.eager(false);
    beast::error_code error;
    parser.put(asio::buffer(held.data(), held.size()), error);
    if (error == http::error::need_more || (!error && !parser.is_header_done())) return OnArrival::NotWhole;
    if (error) {
        // Nothing more of it is read: what it is cannot change.
        AnswerShort(socket, error == http::error::header_limit ? kHeadTooLargeAnswer
                            : error == http::error::body_limit ? kBodyTooLargeAnswer
                                                               : kBadRequestAnswer);
        return OnArrival::Refused;
    }
    const auto& message = parser.get();
    HttpResponse refusal;
    if (!ChunkedOrNoTransferCoding(message)) {
        refusal.status = 501;
    } else {
        const HttpRequest head = HeadOf(message);
        const std::string path = head.target.substr(0, head.target.find('?'));
        if (_routes.find({head.method, path}) == _routes.end()) {
            refusal.status = 404;
        } else if (!_headCheck) {
            return OnArrival::LetThrough;
        } else if (_headCheckWaits != HeadCheckWaits::Never) {
            return OnArrival::GoesOn;
        } else {
            bool admitted = false;
            RunGuarded("HTTP head check", path, refusal, [&] { admitted = _headCheck(head, refusal); });
            if (admitted) return OnArrival::LetThrough;
            if (refusal.status == 503) refusal.SetHeader("Retry-After", kRetryAfterSeconds);
        }
    }
    // A flood's heads are refused alike, one after another: the last refusal's text is kept (by
    // each accepting thread) and written again while the refusal and the version are the same.
    struct Written {
        HttpResponse refusal;
        unsigned version = 0;
        std::string text;
    };
    thread_local Written last;
    const unsigned version = message.version();
    if (last.text.empty() || last.version != version || last.refusal.status != refusal.status ||
        last.refusal.headers != refusal.headers || last.refusal.body != refusal.body) {
        last.text = LastAnswerText(refusal, version);
        last.refusal = std::move(refusal);
        last.version = version;
    }
    AnswerShort(socket, last.text);
    return OnArrival::Refused;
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
    return HeadInSocket(state.stream.socket().native_handle(), seen);
}

// Whether the end of a request head is in what the socket holds unread, after `before` (what was
// read of it already), looked at without waiting and without taking it from the socket.
bool HttpServerController::Impl::HeadInSocket(int socket, std::string_view before) {
    constexpr std::string_view kHeadEnd = "\r\n\r\n";
    const std::string_view held = PeekedHead(socket);
    if (held.empty()) return false;
    if (before.empty()) return held.find(kHeadEnd) != std::string_view::npos;
    std::string seen(before);
    seen.append(held);
    return seen.find(kHeadEnd) != std::string::npos;
}

// What the socket holds unread, up to the head limit, looked at without waiting and without taking
// it from the socket; valid until the thread's next look.
std::string_view HttpServerController::Impl::PeekedHead(int socket) {
    thread_local std::vector<char> peeked(kHeadPeekLimit);
    const auto got = ::recv(socket, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return {};
    return {peeked.data(), static_cast<std::size_t>(got)};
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
        AnswerShort(state.stream.socket(), busy ? kBusyAnswer : kTimeoutAnswer);
    } else {
        AnswerShort(state.stream.socket(), {});
    }
    Close(connection);
}

}  // namespace Orvena::Common::IO::HTTP
