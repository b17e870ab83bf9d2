#pragma once
// An adversary at the HTTP server's door, without sockets: for the admission's randomized test and
// its fuzz target (fuzz/HttpAdmissionFuzz.cpp). Every choice comes from `Choose` (a seeded random
// source, or the fuzzer's bytes): what arrives (idle connections, heads in pieces, whole heads
// without the token, pipelining unread, kept-alive callers, connect-and-close, reconnect-at-once,
// valid callers with their whole head at once), from which address (many, and the caller's own),
// which strand turns next (a connection asked to give way closes only when its strand turns), and
// which of the threads taking from the backlog (Limits::takers) takes the next newcomer, on the look
// at the room it took after its own last newcomer, however many arrived meanwhile through the others.
// The head check never waits, as the agent's: a whole head is judged in place, on its strand or
// where it arrives. After every event it checks the door's promises, and returns the first broken:
// - a newcomer is answered 503 only when nothing it lacks may be taken (nothing waits);
// - what a newcomer takes is the oldest: a place the oldest place without a whole head, whatever
//   its address; a descriptor alone the oldest answered connection first;
// - a valid caller whose whole head had come is never asked to give way, and is answered 503 by
//   the door only for the slots: when valid requests (heads let through, in line, in a slot) hold
//   every descriptor of the budget but the whole heads' share;
// - a whole head with no room, or with the whole heads' share spent, is judged where it arrives
//   (refused there unless valid), and whole heads not let through never hold more than the share;
// - the acceptor pauses only while connections asked to give way are closing;
// - the descriptor bound, the door's room and every count (Consistent).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AgentCommon/Http/HttpAdmission.h"

namespace Orvena::Common::IO::HTTP::Testing {

class AdmissionAdversary {
public:
    using Stage = HttpAdmission::Stage;
    using Id = HttpAdmission::Id;
    using Peer = HttpAdmission::Peer;
    // A number below `n` (n > 0).
    using Choose = std::function<std::size_t(std::size_t n)>;

    enum class Kind { Idle, Pieces, WholeNoToken, PipelinedUnread, KeptAlive, ConnectAndClose, Caller };

    struct Totals {
        std::size_t callers = 0;
        std::size_t callersServed = 0;
        // Callers the door answered 503 (nothing could be taken), and those the slots did.
        std::size_t callersRefusedAtDoor = 0;
        std::size_t callersRefusedForSlot = 0;
        std::size_t arrivals = 0;
        std::size_t taken = 0;
        // Whole heads refused where they arrived.
        std::size_t refusedOnArrival = 0;
    };

    AdmissionAdversary(HttpAdmission::Limits limits, Choose choose)
        : _admission(limits), _choose(std::move(choose)), _looks(_admission.GetLimits().takers) {}

    // Runs `events` events, or until `more` says the choices are spent; empty when every promise
    // held, else what broke.
    std::string Run(std::size_t events, const std::function<bool()>& more = {}) {
        for (std::size_t event = 0; event < events && _failure.empty() && (!more || more()); ++event) Step();
        return _failure;
    }

    const Totals& GetTotals() const { return _totals; }
    const HttpAdmission& Admission() const { return _admission; }

private:
    struct Connection {
        Kind kind;
        Peer peer;
        // When it entered its stage, as the driver saw it.
        std::uint64_t since = 0;
        bool tellsGiveWay = false;
        bool slotGranted = false;
    };

    static Peer Address(std::uint32_t n) {
        return Peer{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, static_cast<unsigned char>(n >> 16),
                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    }

    void Fail(const std::string& what) {
        if (_failure.empty()) _failure = "event " + std::to_string(_now) + ": " + what;
    }

    HttpAdmission::TimePoint Now() const { return HttpAdmission::TimePoint{} + std::chrono::milliseconds(_now); }

    void Step() {
        ++_now;
        // Arrivals about half the time (when the taker may take one), strands' turns otherwise; now
        // and then a burst, arrivals of one kind back to back while no strand turns (a flood that
        // connects at once, on a machine whose worker threads lag).
        if (_conns.empty() || _choose(2) == 0) {
            if (_choose(16) == 0) {
                const Kind kind = static_cast<Kind>(_choose(7));
                const std::size_t burst = 1 + _choose(2 * _admission.DescriptorBudget());
                for (std::size_t i = 0; i < burst && _failure.empty(); ++i) {
                    const std::size_t taker = _choose(_looks.size());
                    if (!TakerMay(taker)) break;
                    Arrive(taker, kind, Address(2 + static_cast<std::uint32_t>(_choose(5000))));
                    Check();
                }
                return;
            }
            const std::size_t taker = _choose(_looks.size());
            if (TakerMay(taker)) ArriveNew(taker);
        } else {
            auto it = _conns.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(_choose(_conns.size())));
            Turn(it->first);
        }
        Check();
    }

    // Whether the taker may take a newcomer: on the look it kept since its last newcomer when that
    // said yes, else on a fresh one (a "no" sends the acceptor to wait under the lock for a yes).
    bool TakerMay(std::size_t taker) {
        std::optional<bool>& look = _looks[taker];
        if (!look || !*look) look = _admission.MayTakeFromBacklog();
        if (*look) return true;
        look.reset();
        if (_admission.Held() == _admission.Staying()) Fail("the acceptor pauses while nothing is closing");
        // Now and then a taker acts on a look older than the room's last change (the room is
        // published to the accepting threads without the lock): past the room itself, admission's
        // own bound answers it 503 and keeps nothing of it.
        if (_choose(8) == 0 && _admission.Held() >= _admission.DescriptorBudget() + _admission.GetLimits().takingRoom) {
            HttpAdmission::Moves moves;
            const auto arrival = _admission.Arrive(++_lastId, Address(1), true, Now(), moves, true);
            if (arrival != HttpAdmission::Arrival::Busy || !moves.askedForPlace.empty()) {
                Fail("a newcomer past the room itself is admitted");
            }
        }
        return false;
    }

    void ArriveNew(std::size_t taker) {
        const Kind kind = static_cast<Kind>(_choose(7));
        // The caller's own address (127.0.0.1) a third of the time, else one of many.
        const Peer peer = _choose(3) == 0 ? Address(1) : Address(2 + static_cast<std::uint32_t>(_choose(5000)));
        Arrive(taker, kind, peer);
    }

    static bool Valid(Kind kind) { return kind == Kind::Caller || kind == Kind::KeptAlive; }

    // Valid requests held: heads let through, in line, in a slot.
    std::size_t ValidHeld() const {
        std::size_t held = 0;
        for (const auto& [id, conn] : _conns) {
            const auto stage = _admission.StageOf(id);
            if (Valid(conn.kind) && stage != Stage::AtDoor && stage != Stage::Refused && stage != Stage::Draining &&
                stage != Stage::Closing) {
                ++held;
            }
        }
        return held;
    }

    // Whole heads not let through, being read or judged.
    std::size_t OutsidersHeadsHeld() const {
        std::size_t held = 0;
        for (const auto& [id, conn] : _conns) {
            const auto stage = _admission.StageOf(id);
            if (!Valid(conn.kind) && (stage == Stage::HeadCome || stage == Stage::Judging)) ++held;
        }
        return held;
    }

    // What the newcomer lacks, and what it may take, as the driver sees the connections.
    std::optional<Id> Oldest(bool answered) const {
        std::optional<Id> oldest;
        std::uint64_t since = 0;
        for (const auto& [id, conn] : _conns) {
            const auto stage = _admission.StageOf(id);
            const bool fits = answered ? (stage == Stage::Refused || stage == Stage::Draining || stage == Stage::Closing)
                                       : stage == Stage::AtDoor;
            if (!fits || _admission.AskOf(id) != HttpAdmission::Asked::Nothing) continue;
            if (!oldest || conn.since < since || (conn.since == since && id < *oldest)) {
                oldest = id;
                since = conn.since;
            }
        }
        return oldest;
    }

    // A newcomer taken by `taker`, whose look it spends; the taker looks again after it, as the
    // acceptor does once admission has answered.
    void Arrive(std::size_t taker, Kind kind, const Peer& peer) {
        Admit(kind, peer);
        _looks[taker] = _admission.MayTakeFromBacklog();
    }

    void Admit(Kind kind, const Peer& peer) {
        const Id id = ++_lastId;
        const bool headCome = kind == Kind::WholeNoToken || kind == Kind::PipelinedUnread || kind == Kind::KeptAlive ||
                              kind == Kind::Caller;
        // What the newcomer lacks, and what it may take, as the driver sees the connections: the
        // same whether it is judged where it arrives first or not (nothing changes meanwhile).
        const bool needPlace = !headCome && _admission.DoorFull();
        const bool needDescriptor = _admission.Staying() >= _admission.DescriptorBudget();
        const std::optional<Id> oldestPlace = Oldest(false);
        const std::optional<Id> oldestAnswered = Oldest(true);
        std::optional<Id> expected;
        if (needPlace) {
            expected = oldestPlace;
        } else if (needDescriptor) {
            expected = oldestAnswered ? oldestAnswered : oldestPlace;
        }
        const std::size_t validHeld = ValidHeld();
        // A whole head is judged where it arrives when admission's last word says so (read here a
        // change behind now and then, either way); else admission sends it back to be (JudgeFirst).
        bool judged = headCome && (_admission.JudgeOnArrivalSeen() != (_choose(4) == 0));
        HttpAdmission::Moves moves;
        auto arrival = HttpAdmission::Arrival::JudgeFirst;
        if (headCome && !judged) {
            const bool mustJudge = _admission.JudgeOnArrival();
            arrival = _admission.Arrive(id, peer, true, Now(), moves, false);
            if (mustJudge != (arrival == HttpAdmission::Arrival::JudgeFirst)) {
                Fail("a whole head not sent back to be judged where it arrived with no room or the share spent, or "
                     "sent back with both");
            }
            if (arrival == HttpAdmission::Arrival::JudgeFirst && !moves.askedForPlace.empty()) {
                Fail("a head sent back to be judged took a place");
            }
            judged = arrival == HttpAdmission::Arrival::JudgeFirst;
        }
        if (judged && !Valid(kind)) {
            // Refused where it arrived, and closed: nothing of it is kept.
            ++_totals.refusedOnArrival;
            ++_totals.arrivals;
            return;
        }
        if (arrival == HttpAdmission::Arrival::JudgeFirst) arrival = _admission.Arrive(id, peer, headCome, Now(), moves, true);
        Settle(id, kind, peer, arrival, moves, needPlace, needDescriptor, expected, validHeld);
    }

    // What became of a newcomer admission answered.
    void Settle(Id id, Kind kind, const Peer& peer, HttpAdmission::Arrival arrival, const HttpAdmission::Moves& moves,
                bool needPlace, bool needDescriptor, std::optional<Id> expected, std::size_t validHeld) {
        const bool headCome = kind == Kind::WholeNoToken || kind == Kind::PipelinedUnread || kind == Kind::KeptAlive ||
                              kind == Kind::Caller;
        ++_totals.arrivals;
        if (kind == Kind::Caller) ++_totals.callers;
        if (arrival == HttpAdmission::Arrival::Busy) {
            if ((needPlace || needDescriptor) && expected) Fail("a newcomer answered 503 while a place it may take exists");
            if (!needPlace && !needDescriptor) Fail("a newcomer answered 503 with room for it");
            if (kind == Kind::Caller) ++_totals.callersRefusedAtDoor;
            const auto& limits = _admission.GetLimits();
            if (Valid(kind) && validHeld < _admission.DescriptorBudget() - limits.wholeHeadShare) {
                Fail("a valid caller answered 503 by the door with " + std::to_string(validHeld) +
                     " valid requests held, not for the slots");
            }
            if (!moves.askedForPlace.empty()) Fail("a newcomer answered 503 asked for a place");
            return;
        }
        if (arrival != (headCome ? HttpAdmission::Arrival::Judged : HttpAdmission::Arrival::Place)) {
            Fail("a newcomer's arrival does not follow its head");
        }
        if ((needPlace || needDescriptor) != !moves.askedForPlace.empty()) Fail("a newcomer took what it did not lack");
        if (!moves.askedForPlace.empty()) {
            ++_totals.taken;
            if (moves.askedForPlace.size() != 1 || moves.askedForPlace.front().first != *expected) {
                Fail("a newcomer took " + std::to_string(moves.askedForPlace.front().first) + ", not the oldest " +
                     std::to_string(*expected));
            }
        }
        _conns[id] = Connection{kind, peer, _now};
        Carry(moves);
    }

    void Carry(const HttpAdmission::Moves& moves) {
        for (const auto& [asked, newcomer] : moves.askedForPlace) {
            const auto found = _conns.find(asked);
            if (found == _conns.end()) continue;
            if (found->second.kind == Kind::Caller) Fail("a valid caller asked to give way");
            found->second.tellsGiveWay = true;
        }
        for (const Id granted : moves.slotsGranted) {
            if (const auto found = _conns.find(granted); found != _conns.end()) found->second.slotGranted = true;
        }
    }

    // Moves it on as the server would; a connection told to give way closes.
    void Move(Id id, Stage to) {
        HttpAdmission::Moves moves;
        const auto moved = _admission.Move(id, to, Now(), moves);
        Carry(moves);
        if (moved == HttpAdmission::Moved::GiveWay) {
            if (_conns.at(id).kind == Kind::Caller) Fail("a valid caller gave way");
            Close(id);
            return;
        }
        if (moved == HttpAdmission::Moved::Done) _conns.at(id).since = _now;
    }

    void Close(Id id, bool reconnect = true) {
        const Connection conn = _conns.at(id);
        HttpAdmission::Moves moves;
        _admission.Move(id, Stage::Closed, Now(), moves);
        _conns.erase(id);
        Carry(moves);
        // Reconnect at once: the flood's connections come back as soon as they are closed.
        if (reconnect && conn.kind != Kind::Caller && _choose(2) == 0) {
            const std::size_t taker = _choose(_looks.size());
            if (TakerMay(taker)) Arrive(taker, conn.kind, conn.peer);
        }
    }

    void AskForSlot(Id id) {
        HttpAdmission::Moves moves;
        const auto answer = _admission.AskForSlot(id, Stage::Handling, Now(), moves);
        Carry(moves);
        if (answer == HttpAdmission::SlotAnswer::Busy) {
            if (_conns.at(id).kind == Kind::Caller) ++_totals.callersRefusedForSlot;
            Close(id, false);
        } else if (answer != HttpAdmission::SlotAnswer::Gone) {
            _conns.at(id).since = _now;
        }
    }

    // Its strand turns: the one next step of its kind.
    void Turn(Id id) {
        Connection& conn = _conns.at(id);
        const auto stage = *_admission.StageOf(id);
        const bool valid = conn.kind == Kind::Caller || conn.kind == Kind::KeptAlive;
        if (conn.tellsGiveWay && (stage == Stage::AtDoor || _choose(2) == 0)) {
            // The ask reaches its strand: at the door or answered, it closes; a head come whole goes
            // on to its verdict, whose move gives way.
            if (stage == Stage::AtDoor || stage == Stage::Refused || stage == Stage::Draining || stage == Stage::Closing) {
                Close(id);
                return;
            }
        }
        switch (stage) {
            case Stage::AtDoor:
                if (conn.kind == Kind::ConnectAndClose || _choose(8) == 0) {
                    Close(id);
                } else if (conn.kind == Kind::Pieces && _choose(3) == 0) {
                    Move(id, Stage::Refused);  // its last piece came: judged in place, refused
                } else if (conn.kind == Kind::KeptAlive && _choose(2) == 0) {
                    AskForSlot(id);  // its next request, judged in place and let through
                }
                return;
            case Stage::HeadCome:
            case Stage::Judging:
                if (valid) {
                    AskForSlot(id);
                } else {
                    Move(id, Stage::Refused);
                }
                return;
            case Stage::Refused:
                // Pipelining unread: its refusal is never taken, its write stalls.
                if (conn.kind == Kind::PipelinedUnread) return;
                if (_choose(2) == 0) {
                    Move(id, Stage::Closing);
                } else {
                    Move(id, Stage::AtDoor);  // kept alive, into room only
                }
                return;
            case Stage::Draining:
                Move(id, Stage::AtDoor);
                return;
            case Stage::Closing:
                Close(id);
                return;
            case Stage::WaitingForSlot:
                if (conn.slotGranted) {
                    conn.slotGranted = false;
                    HttpAdmission::Moves moves;
                    const auto moved = _admission.TakePromisedSlot(id, Stage::Handling, Now(), moves);
                    Carry(moves);
                    if (moved == HttpAdmission::Moved::Done) conn.since = _now;
                } else if (_choose(16) == 0) {
                    Close(id, false);  // its wait in line ended
                }
                return;
            case Stage::ReadingBody:
                Move(id, Stage::Handling);
                return;
            case Stage::Handling:
                Move(id, Stage::Answering);
                return;
            case Stage::Answering:
                if (conn.kind == Kind::Caller) ++_totals.callersServed;
                if (conn.kind == Kind::KeptAlive && _admission.KeepPlaceAfterAnswer(id)) {
                    Move(id, Stage::AtDoor);
                } else {
                    Close(id, false);
                }
                return;
            case Stage::New:
            case Stage::Closed:
                Fail("a connection held in stage " + std::string(HttpAdmission::Name(stage)));
                return;
        }
    }

    void Check() {
        if (!_admission.Consistent()) Fail("a count or an index disagrees with a recount");
        if (_admission.Held() > _admission.DescriptorBudget() + _admission.GetLimits().takingRoom) {
            Fail("past the descriptor bound");
        }
        if (_admission.Held() != _conns.size()) Fail("held connections differ from those open");
    }

    HttpAdmission _admission;
    Choose _choose;
    // Each taker's look at the room, kept from its last newcomer to its next (none: it looks afresh).
    std::vector<std::optional<bool>> _looks;
    std::map<Id, Connection> _conns;
    Id _lastId = 0;
    std::uint64_t _now = 0;
    Totals _totals;
    std::string _failure;
};

}  // namespace Orvena::Common::IO::HTTP::Testing
