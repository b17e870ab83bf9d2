#pragma once
// Who holds the HTTP server's connections, and who gives way: the door, the newcomers waiting for
// a place at it, the slots, the line for them, the counts per peer, and every connection's stage.
// Pure policy: no sockets, no threads, no clock of its own. The server holds one under its table
// lock, calls it for every decision and carries out what it answers (the Moves) on the
// connections' strands.
//
// A connection's life, the only changes Move makes (any other throws std::logic_error):
//
//   New             -> AtDoor | WaitingForPlace
//   WaitingForPlace -> AtDoor                       (a place given up to it)
//   AtDoor          -> Judging | Refused | WaitingForSlot | ReadingBody | Handling | Closing
//   Judging         -> Refused | WaitingForSlot | ReadingBody | Handling | Closing
//   Refused         -> Draining | AtDoor | Closing
//   Draining        -> AtDoor | Closing
//   WaitingForSlot  -> ReadingBody | Handling | Closing
//   ReadingBody     -> Handling | Closing
//   Handling        -> Answering
//   Answering       -> AtDoor                       (kept alive: its next request)
//
// Any stage may go to Closed. The door holds AtDoor, Judging, Refused, Draining and Closing, and an
// Answering connection kept alive (its place for the next request); the slots hold ReadingBody,
// Handling and Answering; the line WaitingForSlot.
//
// The rules (docs/task-service.md tells them to the service's users):
// - A newcomer enters while the door has room. At a full door it waits (holding its descriptor, no
//   place) for a place given up to it; how many wait is bounded by the descriptor budget alone,
//   and its address never turns it away; only the server's bound on its wait does.
// - Whose place it takes, one rule, counting places at the door only (never newcomers waiting,
//   never the newcomer itself): one already answered (Refused, Draining, Closing), the oldest,
//   first; else the oldest place not holding a slot of the address that holds the most places,
//   the addresses holding equally many one group, oldest first. A sender spread over many
//   addresses meets plain age; one piled on a few meets its own places first; a lone caller is
//   never taken while an address holds more places than its own. When the address(es) holding
//   the most have no place that may be taken now, the newcomer waits for the first that can be.
// - A place may be taken once its connection's strand has begun to read (ReadBegun): a caller
//   sends its head as it connects, and would otherwise lose its place before its strand had
//   looked at what it sent. A head being judged, or an answer kept alive, is not taken.
// - Taken, a place gives way at its connection's next change (Move answers GiveWay), except
//   that a head which has come whole is judged first: refused, it gives way; let through, it
//   leaves the door for a slot or the line and its place goes to the newcomer.
// - A slot goes to a judged request while one is free and no one is in line; else it waits in
//   line. A peer holding more than `slotsPerPeer` slots gives up one whose body is still coming to
//   a newcomer in line.
// - Move owns the bounds: a move into the door past its room, or into a slot with none free and
//   none promised, fails like a change the life above does not draw.
// - Every connection counts toward the descriptors from its arrival until it is Closed; none is
//   taken past DescriptorBudget(), except to turn a waiting newcomer away for it: when newcomers
//   waiting have spent the budget, one more is taken (its address only known once it is) and the
//   waiting newcomer of the address that stands highest (most places at the door, then most
//   newcomers waiting, then those of them come back early, then the oldest waiting; the
//   newcomer's own address too) is answered 503 at once; the newcomer itself when, counted among
//   those waiting, its address would stand highest and has none waiting. Come back early: arrived
//   less than kRetryAfter after a 503 of the server's to its address (the wait that answer asks
//   for), remembered for the last kRefusalsKept addresses. So none is turned away for one of an
//   address holding more places, and a lone caller waiting only when no address holds more places
//   than its own, none holding as many has more waiting or came back early, and it waited
//   longest. Those being turned away hold at most kTurnAwayRoom descriptors past the budget, for
//   the moment before their strands close them.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Orvena::Common::IO::HTTP {

class HttpAdmission {
public:
    using Id = std::uint64_t;
    // An IPv4 address in its mapped form, or an IPv6 /64.
    using Peer = std::array<unsigned char, 16>;
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Stage {
        // Accepted, not yet admitted.
        New,
        // Came to a full door: holds its descriptor but no place, waiting for one given up to it.
        WaitingForPlace,
        // Reading a request head, or idle between kept-alive requests. At the door.
        AtDoor,
        // Its whole head waits for the head check's verdict. At the door, about to take a slot.
        Judging,
        // Refused by the server itself, the refusal being written. At the door.
        Refused,
        // Refused and answered, what is left of its short body read and thrown away. At the door.
        Draining,
        // Let through, in line for a slot.
        WaitingForSlot,
        // Holding a slot: its body is coming.
        ReadingBody,
        // Holding a slot: its handler runs.
        Handling,
        // Holding a slot: its answer is being written.
        Answering,
        // Answered and about to close, what the client still sends read and thrown away. At the
        // door.
        Closing,
        // Gone.
        Closed,
    };

    struct Limits {
        std::size_t doorPlaces;
        // Descriptors set aside for newcomers waiting for a place (part of the budget; they may
        // use any of it left unused by the door and the slots).
        std::size_t waitingShare;
        std::size_t slots;
        std::size_t slotsPerPeer;
    };

    // What a decision asks of connections, for the server to carry out on their strands.
    struct Moves {
        // Promised a slot that came free (take it with TakePromisedSlot).
        std::vector<Id> slotsGranted;
        // Newcomers now holding a place at the door that was given up.
        std::vector<Id> placesGiven;
        // Asked to give their place at the door up (to a newcomer of that peer).
        std::vector<std::pair<Id, Peer>> askedForPlace;
        // Asked to give their slot up, their body still coming (to a newcomer of that peer).
        std::vector<std::pair<Id, Peer>> askedForSlot;
        // Newcomers waiting for a place, out of the waiting now: answered 503 and closed, so that one
        // arriving at a spent budget is taken in their stead.
        std::vector<Id> turnedAway;
    };

    // Descriptors past the budget that newcomers being turned away may hold until they close.
    static constexpr std::size_t kTurnAwayRoom = 4;
    // How long a 503 of the door asks its client to wait (its Retry-After): a newcomer of the
    // address arriving sooner came back early.
    static constexpr std::chrono::seconds kRetryAfter{1};
    // Addresses whose last 503 is remembered, the latest (past these, the oldest is forgotten).
    static constexpr std::size_t kRefusalsKept = 4096;

    enum class Arrival {
        // Holds a place at the door.
        Place,
        // Waits for a place given up to it.
        Waits,
        // Not admitted, the descriptor budget spent and, counted among those waiting, its address
        // standing highest with none waiting (nothing is kept of it but the refusal): answered 503.
        Busy,
    };

    enum class Moved {
        Done,
        // Asked for its place: instead of the change, it gives its place up (and closes).
        GiveWay,
        // Closed already: the one calling stops.
        Gone,
    };

    enum class SlotAnswer { Slot, Line, Busy, GiveWay, Gone };

    enum class Asked { Nothing, DoorPlace, Slot };

    // The end of a wait in line.
    struct LineWait {
        enum class Outcome { NotInLine, WaitOn, Leave } outcome;
        TimePoint until{};
    };

    explicit HttpAdmission(Limits limits);

    // A connection accepted: a place at the door, a wait for one, or none.
    Arrival Arrive(Id id, const Peer& peer, TimePoint now, Moves& moves);
    // The one change of a connection's stage, every count kept with it; a change the life above
    // does not draw throws std::logic_error.
    Moved Move(Id id, Stage to, TimePoint now, Moves& moves);
    // A head let through asks for a slot, to go on in `holding` (ReadingBody or Handling).
    SlotAnswer AskForSlot(Id id, Stage holding, TimePoint now, Moves& moves);
    // A slot promised to a connection in line is taken.
    Moved TakePromisedSlot(Id id, Stage holding, TimePoint now, Moves& moves);
    // The wait of a connection in line has passed its bound: it waits on while the line before it
    // moves (up to `longest` from its arrival in line), or leaves the line.
    LineWait SlotWaitEnded(Id id, TimePoint now, std::chrono::steady_clock::duration bound,
                           std::chrono::steady_clock::duration longest);
    // The connection's strand has begun to read at the door: from now on its place may be asked
    // for (newcomers waiting ask again).
    void ReadBegun(Id id, Moves& moves);
    // A newcomer's wait for a place has passed its bound: true when it still waited (it leaves the
    // waiting, to be turned away).
    bool LeaveWaiting(Id id, TimePoint now);
    // What was asked of the connection and not yet carried out.
    Asked AskOf(Id id) const;
    // A body asked to give its slot up came whole first: it keeps its slot.
    void KeepSlot(Id id);
    // An Answering connection kept alive keeps a place at the door for its next request, when the
    // door has one free and no newcomer waits for it; false: it closes after its answer.
    bool KeepPlaceAfterAnswer(Id id);
    // Whether a connection answered and ending may linger at the door reading what still comes.
    bool MayLinger(Id id) const;
    // No place free at the door (every place held, or a newcomer waiting for one).
    bool DoorFull() const;
    // Whether the server may take one more connection: within the descriptor budget.
    bool MayAccept() const;
    // A 503 to the address (with Retry-After: kRetryAfter), written for a reason of the server's
    // own: its next newcomer within kRetryAfter came back early. Those the admission decides
    // (Busy, turnedAway, LeaveWaiting) are remembered already.
    void RememberRefusal(const Peer& peer, TimePoint now);
    // Whether the server may take one more connection from its backlog: within the budget, or past
    // it to turn a waiting newcomer away for it (Arrive decides which of the two is answered 503).
    bool MayTakeFromBacklog() const;

    // Whether every count, bound and index agrees with a count made afresh from the connections.
    // Built with ORV_ADMISSION_CHECKS (the sanitizer build), it runs after every call that changes
    // anything, and a disagreement aborts.
    bool Consistent() const;
    // How many places the choices of whose place to take have looked at so far: the choice reads
    // an ordered index, never every place.
    std::size_t PlacesLookedAt() const { return _placesLookedAt; }

    std::optional<Stage> StageOf(Id id) const;
    // Connections held (each a descriptor): from arrival until Closed.
    std::size_t Held() const { return _entries.size(); }
    std::size_t DescriptorBudget() const { return _limits.doorPlaces + _limits.waitingShare + 2 * _limits.slots; }
    std::size_t AtDoor() const { return _atDoor; }
    // Places a newcomer could be given now: those answered and those that may be asked for (a look
    // at every address: for tests that wait until the places they laid may be taken).
    std::size_t TakablePlaces() const;
    std::size_t DoorPlaces() const { return _limits.doorPlaces; }
    std::size_t Waiting() const { return _waiting.size(); }
    std::size_t SlotsHeld() const { return _slotsHeld; }
    std::size_t InLine() const { return _line.size(); }
    std::size_t PlacesOf(const Peer& peer) const;
    std::size_t SlotsOf(const Peer& peer) const { return CountOf(_slotsPerPeer, peer); }
    const Limits& GetLimits() const { return _limits; }
    // Forgets every connection (the server has closed them all).
    void Clear();

    // Whether the life drawn above has `from` go to `to`.
    static bool Allowed(Stage from, Stage to);
    static const char* Name(Stage stage);

private:
    // A place in the index: since when it is in its stage, and whose.
    using Key = std::pair<TimePoint, Id>;

    struct Entry {
        Id id;
        Peer peer;
        Stage stage = Stage::New;
        // When it entered its stage: the oldest gives way first; in line, its wait.
        TimePoint since{};
        Asked asked = Asked::Nothing;
        // Asked for its place: the newcomer waiting for it.
        std::optional<Id> placeAskedFor;
        // Waiting for a place: its turn among the waiting.
        std::uint64_t waitTurn = 0;
        // Answering, kept alive: keeps a place at the door for the next request.
        bool keepsDoorPlace = false;
        // In line: a slot was promised to it and is on its way.
        bool slotPromised = false;
        // At the door since its arrival, its strand has begun to read what it sent.
        bool readBegun = false;
        // Arrived within kRetryAfter of a 503 to its address.
        bool cameBackEarly = false;
        // Where it stands in the index of places that may be taken, while it may be.
        struct Indexed {
            bool answered;
            TimePoint since;
        };
        std::optional<Indexed> indexed;
    };

    // Of one address: the places it holds at the door, and those of them not yet answered that
    // may be taken now, the oldest first.
    struct PeerDoor {
        std::size_t places = 0;
        std::set<Key> takable;
        // Its newcomers waiting for a place, by their turn; how many of them came back early.
        std::set<std::uint64_t> waiting;
        std::size_t earlyWaiting = 0;
    };
    // Where an address with newcomers waiting stands, the highest last: places at the door, then
    // newcomers waiting, then those of them come back early, then its oldest waiting (the earliest
    // turn stands higher).
    using Standing = std::tuple<std::size_t, std::size_t, std::size_t, std::uint64_t, Peer>;
    static Standing StandingOf(const Peer& peer, const PeerDoor& door);

    // A stage held at the door: AtDoor, Judging, Refused, Draining or Closing.
    static bool AtDoorStage(Stage stage);
    static bool HoldsDoorPlace(const Entry& entry);
    static bool HoldsSlot(Stage stage);
    // A place that gives way when taken: one without a slot, not about to take one.
    static bool GivesWay(Stage stage);
    // Whether its place may be taken now: it gives way, is not taken already, and has begun to read.
    static bool MayBeAsked(const Entry& entry);
    // A head come whole goes on while its place is taken: to be judged, or to the line or a slot
    // when let through.
    static bool HeadGoesOn(Stage from, Stage to);
    static bool Answered(Stage stage);
    static std::size_t CountOf(const std::map<Peer, std::size_t>& counts, const Peer& peer);
    static void CountDown(std::map<Peer, std::size_t>& counts, const Peer& peer);

    Entry* Find(Id id);
    const Entry* Find(Id id) const;
    // Throws when a move from the entry's stage to `to` is not drawn, or goes past the room.
    void CheckMove(const Entry& entry, Stage to) const;
    void Change(Entry& entry, Stage to, TimePoint now, Moves& moves);
    void PlaceFreed(Entry& leaving, TimePoint now, Moves& moves);
    // The newcomers waiting that took no place yet take one each, the first come first, while a
    // place may be taken; then, built with the checks, every count is recounted.
    void Settle(Moves& moves);
    void CheckCounts() const;
    void TakePlaceFor(Entry& newcomer, const Entry& taken, Moves& moves);
    const Entry* PlaceToGive() const;
    const Entry* SlotToGive(const Peer& newcomer) const;
    // The waiting newcomer to answer 503 for one from `arriving` at a spent budget, if any.
    const Entry* NewcomerToTurnAway(const Peer& arriving, bool cameBackEarly) const;
    // Whether one of the address arriving now comes within kRetryAfter of its last 503 (those
    // older are forgotten first).
    bool CameBackEarly(const Peer& peer, TimePoint now);
    void GrantFreeSlots(TimePoint now, Moves& moves);
    void DropSlotAsk(Entry& entry);
    // After any change of what MayBeAsked reads (stage, ask, read begun, since): the entry's place
    // in the index follows.
    void Reindex(Entry& entry);
    // The address's standing in the index by places held, out before a change of its places or
    // of its oldest takable place, in after.
    void PeerOut(const Peer& peer);
    void PeerIn(const Peer& peer);
    void CountPlace(const Peer& peer, bool holds);
    void StartWaiting(Entry& entry);
    void StopWaiting(Entry& entry);
    std::size_t SlotsInUse() const { return _slotsHeld + _slotsPromised; }

    Limits _limits;
    std::unordered_map<Id, Entry> _entries;
    // The newcomers waiting for a place, by their turn; and those of them that took none yet.
    std::map<std::uint64_t, Id> _waiting;
    std::map<std::uint64_t, Id> _untaken;
    std::uint64_t _lastWaitTurn = 0;
    // The index of whose place to take: answered places of every address, the oldest first; the
    // addresses by the places they hold (how many hold each count), and of those with a takable
    // place, their oldest. A choice reads the first of each, never every place.
    std::set<Key> _answered;
    std::map<Peer, PeerDoor> _peers;
    std::map<std::size_t, std::size_t> _peersHolding;
    std::map<std::size_t, std::set<std::pair<TimePoint, Peer>>> _takableByPlaces;
    // The addresses with newcomers waiting, by where they stand.
    std::set<Standing> _waitingByStanding;
    // The door's latest 503 to each address, and the same by time (the oldest forgotten first).
    std::map<Peer, TimePoint> _refusedAt;
    std::set<std::pair<TimePoint, Peer>> _refusals;
    mutable std::size_t _placesLookedAt = 0;
    mutable std::size_t _callsSinceRecount = 0;
    std::deque<Id> _line;
    TimePoint _lineMoved{};
    std::size_t _atDoor = 0;
    std::size_t _slotsHeld = 0;
    std::map<Peer, std::size_t> _slotsPerPeer;
    std::size_t _slotsPromised = 0;
    std::size_t _slotsAsked = 0;
    std::size_t _placesAsked = 0;
};

}  // namespace Orvena::Common::IO::HTTP
