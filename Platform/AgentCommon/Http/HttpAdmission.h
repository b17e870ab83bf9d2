#pragma once
// Who holds the HTTP server's connections, and who gives way: the door, the slots, the line for
// them, and every connection's stage. Pure policy: no sockets, no threads, no clock of its own. The
// server holds one under its table lock, calls it for every decision and carries out what it
// answers (the Moves) on the connections' strands.
//
// A connection's life, the only changes Move makes (any other throws std::logic_error):
//
//   New             -> AtDoor | HeadCome
//   AtDoor          -> Judging | Refused | WaitingForSlot | ReadingBody | Handling | Closing
//   HeadCome        -> Judging | Refused | WaitingForSlot | ReadingBody | Handling | Closing
//   Judging         -> Refused | WaitingForSlot | ReadingBody | Handling | Closing
//   Refused         -> Draining | AtDoor | Closing
//   Draining        -> AtDoor | Closing
//   WaitingForSlot  -> ReadingBody | Handling | Closing
//   ReadingBody     -> Handling | Closing
//   Handling        -> Answering
//   Answering       -> AtDoor                       (kept alive: its next request)
//
// Any stage may go to Closed. The door's places hold AtDoor (a head not yet whole, or a kept-alive
// connection between requests) and an Answering connection kept alive (its place for the next
// request); the slots hold ReadingBody, Handling and Answering; the line WaitingForSlot. HeadCome,
// Judging, Refused, Draining and Closing hold a descriptor and no place.
//
// The rule (docs/task-service.md tells it to the service's users): what a connection has sent
// decides, never its address.
// - A connection whose whole head had come when it was taken (HeadCome) holds no place: it is read
//   and judged at once. It needs only a descriptor. Whole heads being read or judged hold at most
//   Limits::wholeHeadShare of them unless let through: past that, or with no room (NoRoom), a whole
//   head is judged where it arrives, before it counts for anything (Arrive answers JudgeFirst), and
//   only one let through there comes in. So heads that will be refused never hold the descriptors
//   a valid caller's whole head needs: every descriptor of the budget beyond the share is at the
//   door, answered (both may be taken), or a request let through (in a slot, in line, or on its
//   way to them).
// - One whose head has not come whole takes a place at the door while the door has room.
// - What a newcomer lacks (a place, a descriptor or both) it takes from others: a descriptor from
//   the oldest answered connection (Refused, Draining, Closing), else from the oldest place; a
//   place from the oldest place. Only a place AtDoor not asked already is taken (plain age, from any
//   address, the newcomer's own included); a head being judged, a slot, the line and an answer being
//   written are never taken. The one taken closes at once (Move answers GiveWay), except that a
//   head which has come whole meanwhile is judged first: refused, it gives way; let through, it
//   leaves the door.
// - When nothing it lacks can be taken, the newcomer is answered 503 at once (Busy): nothing waits
//   for a place.
// - A slot goes to a judged request while one is free and no one is in line; else it waits in
//   line. A peer holding more than `slotsPerPeer` slots gives up one whose body is still coming to
//   a newcomer in line.
// - Move owns the bounds: a move into the door past its room, or into a slot with none free and
//   none promised, fails like a change the life above does not draw (a refused connection kept
//   alive that finds the door full gives way instead of coming back to it).
// - Every connection counts toward the descriptors from its arrival until it is Closed. Those not
//   asked to give way never pass DescriptorBudget(); those asked and not yet closed add at most
//   Limits::takingRoom (past that, MayTakeFromBacklog is false until they close, which they do at
//   once).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Orvena::Common::IO::HTTP {

class HttpAdmission {
public:
    using Id = std::uint64_t;
    // An IPv4 address in its mapped form, or an IPv6 /64: counted for the slots only.
    using Peer = std::array<unsigned char, 16>;
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Stage {
        // Accepted, not yet admitted.
        New,
        // Its head not yet whole, or idle between kept-alive requests: holds a place at the door.
        AtDoor,
        // Its whole head had come when it was taken: being read, holds no place.
        HeadCome,
        // Its whole head waits for the head check's verdict. Holds no place.
        Judging,
        // Refused by the server itself, the refusal being written.
        Refused,
        // Refused and answered, what is left of its short body read and thrown away.
        Draining,
        // Let through, in line for a slot.
        WaitingForSlot,
        // Holding a slot: its body is coming.
        ReadingBody,
        // Holding a slot: its handler runs.
        Handling,
        // Holding a slot: its answer is being written.
        Answering,
        // Answered and about to close, what the client still sends read and thrown away.
        Closing,
        // Gone.
        Closed,
    };

    // Descriptors past the budget that connections asked to give way may hold until they close
    // (Limits::takingRoom): the server keeps them outside the budget, within its half of the
    // process's descriptors. Each is closed on its own strand, a thread's turn away; with a
    // newcomer taken for each, those in flight bound how fast the backlog is taken under a flood
    // that connects again at once. On a machine loaded past its cores (1,432 kept-alive connections
    // without the token), 4 in flight kept a caller behind 900 of them in the backlog for 3-15 s;
    // 64 for at most 1.5 s.
    static constexpr std::size_t kTakingRoomLeast = 4;
    static constexpr std::size_t kTakingRoomMost = 64;

    struct Limits {
        // Places for heads not yet whole (and kept-alive connections between requests).
        std::size_t doorPlaces;
        // Descriptors for whole heads being read or judged and connections answered (part of the
        // budget; they may use any of it left unused by the door and the slots).
        std::size_t wholeHeadShare;
        std::size_t slots;
        std::size_t slotsPerPeer;
        // Descriptors past the budget those asked to give way may hold until they close.
        std::size_t takingRoom = kTakingRoomLeast;
        // Threads taking connections from the backlog side by side, each of which may have looked
        // at MayTakeFromBacklog before another's newcomer arrived: each keeps one descriptor of the
        // room for the others' (the room is at least that many).
        std::size_t takers = 1;
    };

    // What a decision asks of connections, for the server to carry out on their strands.
    struct Moves {
        // Promised a slot that came free (take it with TakePromisedSlot).
        std::vector<Id> slotsGranted;
        // Asked to give their place (or their descriptor) up, to a newcomer of that peer.
        std::vector<std::pair<Id, Peer>> askedForPlace;
        // Asked to give their slot up, their body still coming (to a newcomer of that peer).
        std::vector<std::pair<Id, Peer>> askedForSlot;
    };

    enum class Arrival {
        // Holds a place at the door (its head not yet whole).
        Place,
        // Its whole head had come: read and judged at once, holding no place.
        Judged,
        // Nothing it lacks could be taken: answered 503 (nothing is kept of it).
        Busy,
        // A whole head not yet judged, with no room or the whole heads' share spent: judged where
        // it arrived first (nothing is kept of it), and arriving again only when let through.
        JudgeFirst,
    };

    enum class Moved {
        Done,
        // Asked for its place: instead of the change, it gives its place up (and closes).
        GiveWay,
        // Closed already: the one calling stops.
        Gone,
    };

    enum class SlotAnswer { Slot, Line, Busy, Gone };

    enum class Asked { Nothing, DoorPlace, Slot };

    // The end of a wait in line.
    struct LineWait {
        enum class Outcome { NotInLine, WaitOn, Leave } outcome;
        TimePoint until{};
    };

    explicit HttpAdmission(Limits limits);

    // A connection accepted, `headCome` when its whole head was in what it had sent already
    // (`judged`: and let through where it arrived, or one that cannot be judged there): judged at
    // once, a place at the door, 503, or judged where it arrived first (JudgeOnArrival).
    Arrival Arrive(Id id, const Peer& peer, bool headCome, TimePoint now, Moves& moves, bool judged = true);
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
    // What was asked of the connection and not yet carried out.
    Asked AskOf(Id id) const;
    // A body asked to give its slot up came whole first: it keeps its slot.
    void KeepSlot(Id id);
    // An Answering connection kept alive keeps a place at the door for its next request, when the
    // door has one free; false: it closes after its answer.
    bool KeepPlaceAfterAnswer(Id id);
    // No place free at the door.
    bool DoorFull() const;
    // No place free at the door, or every descriptor of the budget held by one staying: a newcomer
    // would have to take what it needs from another.
    bool NoRoom() const { return DoorFull() || Staying() >= DescriptorBudget(); }
    // Whether a whole head not yet judged is judged where it arrives (the accepting thread) before
    // it counts for anything: no room, or the whole heads being read or judged hold their share.
    bool JudgeOnArrival() const { return NoRoom() || _headsCome >= _limits.wholeHeadShare; }
    // Whether the server may take one more connection from its backlog: those asked to give way
    // and not yet closed hold fewer than Limits::takingRoom descriptors past the budget, with one
    // kept for each other thread that takes (Limits::takers). A newcomer arriving past the room
    // itself is answered 503 (Arrive).
    bool MayTakeFromBacklog() const;
    // JudgeOnArrival and MayTakeFromBacklog as of the last change, for a reader that does not hold
    // the lock the admission is kept under (the accepting thread, judging a whole head on arrival):
    // either may be a change behind, which costs that reader no more than a look under the lock
    // later (Arrive answers JudgeFirst where it must).
    bool JudgeOnArrivalSeen() const { return _judgeOnArrivalSeen.load(std::memory_order_relaxed); }
    bool MayTakeFromBacklogSeen() const { return _mayTakeSeen.load(std::memory_order_relaxed); }

    // Whether every count, bound and index agrees with a count made afresh from the connections.
    // Built with ORV_ADMISSION_CHECKS (the sanitizer build), it runs after every call that changes
    // anything, and a disagreement aborts.
    bool Consistent() const;

    std::optional<Stage> StageOf(Id id) const;
    // Connections held (each a descriptor): from arrival until Closed.
    std::size_t Held() const { return _entries.size(); }
    // Those of them not asked to give way.
    std::size_t Staying() const { return _entries.size() - _placesAsked; }
    std::size_t DescriptorBudget() const { return _limits.doorPlaces + _limits.wholeHeadShare + 2 * _limits.slots; }
    // Places held at the door, but those given up (their connections closing).
    std::size_t AtDoor() const { return _atDoor - _placesAskedAtDoor; }
    // Places and descriptors a newcomer could take now.
    std::size_t TakablePlaces() const { return _open.size() + _answered.size(); }
    std::size_t DoorPlaces() const { return _limits.doorPlaces; }
    std::size_t SlotsHeld() const { return _slotsHeld; }
    std::size_t InLine() const { return _line.size(); }
    std::size_t SlotsOf(const Peer& peer) const { return CountOf(_slotsPerPeer, peer); }
    const Limits& GetLimits() const { return _limits; }
    // Forgets every connection (the server has closed them all).
    void Clear();

    // Whether the life drawn above has `from` go to `to`.
    static bool Allowed(Stage from, Stage to);
    static const char* Name(Stage stage);

private:
    // A place in an index: since when it is in its stage, and whose.
    using Key = std::pair<TimePoint, Id>;

    struct Entry {
        Id id;
        Peer peer;
        Stage stage = Stage::New;
        // When it entered its stage: the oldest gives way first; in line, its wait.
        TimePoint since{};
        Asked asked = Asked::Nothing;
        // Answering, kept alive: keeps a place at the door for the next request.
        bool keepsDoorPlace = false;
        // In line: a slot was promised to it and is on its way.
        bool slotPromised = false;
        // Where it stands in the index of what may be taken, while it may be: answered or at the
        // door, since when.
        std::optional<Key> indexed;
        bool indexedAnswered = false;
    };

    static bool HoldsDoorPlace(const Entry& entry);
    static bool HoldsSlot(Stage stage);
    static bool Answered(Stage stage);
    // Whether it may be taken now: at the door or answered, not asked already.
    static bool Takable(const Entry& entry);
    // A head come whole goes on while its place is taken: to be judged, or to the line or a slot
    // when let through.
    static bool HeadGoesOn(Stage from, Stage to);
    static std::size_t CountOf(const std::map<Peer, std::size_t>& counts, const Peer& peer);
    static void CountDown(std::map<Peer, std::size_t>& counts, const Peer& peer);

    Entry* Find(Id id);
    const Entry* Find(Id id) const;
    // Places held and not asked for.
    std::size_t PlacesStaying() const { return _atDoor - _placesAskedAtDoor; }
    // Throws when a move from the entry's stage to `to` is not drawn, or goes past the room.
    void CheckMove(const Entry& entry, Stage to) const;
    // `keepDoorPlace`: an Answering connection kept alive keeps a place at the door.
    void Change(Entry& entry, Stage to, TimePoint now, Moves& moves, bool keepDoorPlace = false);
    bool HasRoomAtDoor(const Entry& entry) const;
    // What a newcomer takes: the oldest place, or for a descriptor alone the oldest answered first.
    const Entry* ToTake(bool needPlace) const;
    void Take(const Entry& taken, const Peer& newcomer, Moves& moves);
    void CheckCounts() const;
    // After any change of a count that JudgeOnArrival or MayTakeFromBacklog reads.
    void Publish();
    const Entry* SlotToGive(const Peer& newcomer) const;
    void GrantFreeSlots(TimePoint now, Moves& moves);
    void DropSlotAsk(Entry& entry);
    // After any change of what Takable reads (stage, ask, since): the entry's place in the index
    // follows.
    void Reindex(Entry& entry);
    std::size_t SlotsInUse() const { return _slotsHeld + _slotsPromised; }

    Limits _limits;
    std::unordered_map<Id, Entry> _entries;
    // What may be taken, the oldest first: places at the door, and connections answered.
    std::set<Key> _open;
    std::set<Key> _answered;
    mutable std::size_t _callsSinceRecount = 0;
    std::deque<Id> _line;
    TimePoint _lineMoved{};
    std::size_t _atDoor = 0;
    // Whole heads being read or judged (HeadCome, Judging).
    std::size_t _headsCome = 0;
    std::size_t _slotsHeld = 0;
    std::map<Peer, std::size_t> _slotsPerPeer;
    std::size_t _slotsPromised = 0;
    std::size_t _slotsAsked = 0;
    // Connections asked to give way and not yet closed; those of them holding a place.
    std::size_t _placesAsked = 0;
    std::size_t _placesAskedAtDoor = 0;
    std::atomic<bool> _judgeOnArrivalSeen{false};
    std::atomic<bool> _mayTakeSeen{false};
};

}  // namespace Orvena::Common::IO::HTTP
