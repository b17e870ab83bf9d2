#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/AgentCommon/Http/HttpAdmission.h"

namespace Orvena::Common::IO::HTTP {
namespace {

using Stage = HttpAdmission::Stage;
using Arrival = HttpAdmission::Arrival;
using Moved = HttpAdmission::Moved;
using Id = HttpAdmission::Id;
using Peer = HttpAdmission::Peer;

// 127.0.0.n in its mapped form.
Peer Address(unsigned char n) {
    return Peer{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, n};
}

// 127.1.x.y: one address of many, for doors held from more addresses than 127.0.0.0/24 has.
Peer Spread(unsigned n) {
    return Peer{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 1, static_cast<unsigned char>(n >> 8),
                static_cast<unsigned char>(n)};
}

// What the server holds at the usual descriptor limit (1,024): a door of 360, 16 descriptors set
// aside for newcomers waiting, 64 slots, 16 a peer.
constexpr HttpAdmission::Limits kAtTheUsualLimit{360, 16, 64, 16};

// Drives an admission the way the server does, without sockets: each event a moment after the
// one before; what a decision asks of connections is carried out at once, as their strands do
// within a turn: a connection asked for its place closes, a newcomer turned away closes.
class Door {
public:
    explicit Door(HttpAdmission::Limits limits) : admission(limits) {}

    // A connection from `peer` arrives; the asks its arrival makes are carried out.
    Arrival Arrive(const Peer& peer, Id* id = nullptr) {
        const Id arriving = ++_next;
        if (id != nullptr) *id = arriving;
        HttpAdmission::Moves moves;
        const Arrival arrival = admission.Arrive(arriving, peer, Tick(), moves);
        if (arrival != Arrival::Busy) _peers[arriving] = peer;
        _arrived[arriving] = peer;
        Carry(moves);
        if (arrival == Arrival::Place && !strandsLag) BeginReading(arriving);
        return arrival;
    }

    // Its strand moves it on; a connection asked for its place gives it up instead (and closes).
    Moved Move(Id id, Stage to) {
        HttpAdmission::Moves moves;
        const Moved moved = admission.Move(id, to, Tick(), moves);
        Carry(moves);
        if (moved == Moved::GiveWay) Close(id);
        return moved;
    }

    // A head let through: a slot, a place in line, or 503.
    HttpAdmission::SlotAnswer AskForSlot(Id id, Stage holding = Stage::Handling) {
        HttpAdmission::Moves moves;
        const auto answer = admission.AskForSlot(id, holding, Tick(), moves);
        Carry(moves);
        return answer;
    }

    // Its strand begins to read what it sent: from now on its place may be asked for.
    void BeginReading(Id id) {
        HttpAdmission::Moves moves;
        admission.ReadBegun(id, moves);
        Carry(moves);
    }

    // The server answers a connection of `peer` 503 for a reason of its own (a place taken from
    // it, no slot free).
    void AnsweredBusy(const Peer& peer) { admission.RememberRefusal(peer, _now); }

    // Time passes with nothing happening.
    void Pass(std::chrono::milliseconds time) { _now += time; }

    // Every strand with a place whose read has not begun turns and begins it.
    void TurnStrands() {
        std::vector<Id> unread;
        for (const auto& [id, peer] : _peers) {
            if (admission.StageOf(id) == Stage::AtDoor) unread.push_back(id);
        }
        for (const Id id : unread) BeginReading(id);
    }

    void Close(Id id) {
        HttpAdmission::Moves moves;
        admission.Move(id, Stage::Closed, Tick(), moves);
        _peers.erase(id);
        Carry(moves);
    }

    // Arrives and, when let in at once or given a place, moves on through `stages`.
    std::optional<Id> Enter(const Peer& peer, std::initializer_list<Stage> stages = {}) {
        Id id = 0;
        if (Arrive(peer, &id) == Arrival::Busy) return std::nullopt;
        if (admission.StageOf(id) != Stage::AtDoor) return id;
        for (const Stage stage : stages) {
            if (Move(id, stage) != Moved::Done) return std::nullopt;
        }
        return id;
    }

    // When set, a connection given a place does not begin to read until BeginReading: the moment
    // between a place's giving and its strand's turn.
    bool strandsLag = false;
    // Whom the decisions so far asked to give their place up, in order.
    std::vector<Id> gaveWay;
    // Newcomers given a place given up, in order.
    std::vector<Id> placesGiven;
    // Newcomers waiting turned away for one arriving at a spent budget, in order.
    std::vector<Id> turnedAway;
    HttpAdmission admission;

    // Also of one closed since.
    Peer PeerOf(Id id) const { return _arrived.at(id); }
    bool Open(Id id) const { return admission.StageOf(id).has_value(); }

    // Every count against the stages of the connections held.
    void ExpectCountsKept() const {
        std::size_t atDoor = 0;
        std::size_t slots = 0;
        for (const auto& [id, peer] : _peers) {
            const auto stage = admission.StageOf(id);
            if (!stage) continue;
            if (*stage == Stage::AtDoor || *stage == Stage::Judging || *stage == Stage::Refused ||
                *stage == Stage::Draining || *stage == Stage::Closing) {
                ++atDoor;
            }
            if (*stage == Stage::ReadingBody || *stage == Stage::Handling || *stage == Stage::Answering) ++slots;
        }
        EXPECT_LE(admission.AtDoor(), admission.DoorPlaces());
        EXPECT_GE(admission.AtDoor(), atDoor) << "a kept-alive answer may hold a place beside its slot";
        EXPECT_EQ(admission.SlotsHeld(), slots);
        EXPECT_LE(admission.Held(), admission.DescriptorBudget());
        EXPECT_TRUE(admission.Consistent()) << "a count or the index of places to ask differs from a count made afresh";
    }

private:
    HttpAdmission::TimePoint Tick() {
        _now += std::chrono::milliseconds(1);
        return _now;
    }

    void Carry(const HttpAdmission::Moves& moves) {
        for (const Id id : moves.placesGiven) {
            placesGiven.push_back(id);
            if (!strandsLag) BeginReading(id);
        }
        for (const auto& [id, newcomer] : moves.askedForPlace) {
            gaveWay.push_back(id);
            Close(id);
        }
        for (const Id id : moves.turnedAway) {
            turnedAway.push_back(id);
            Close(id);
        }
    }

    HttpAdmission::TimePoint _now{};
    Id _next = 0;
    std::map<Id, Peer> _peers;
    std::map<Id, Peer> _arrived;
};

// A connection pipelining heads without the token, its answers never read: its first refusal is
// being written for as long as the peer does not read.
constexpr std::initializer_list<Stage> kPipelinedUnread = {Stage::Judging, Stage::Refused};

TEST(HttpAdmissionTest, OnlyTheChangesOfAConnectionsLifeAreMade) {
    struct Case {
        std::initializer_list<Stage> path;
        Stage wrong;
    };
    const Case cases[] = {
        {{}, Stage::Answering},
        {{}, Stage::Draining},
        {{Stage::Judging}, Stage::AtDoor},
        {{Stage::Judging, Stage::Handling}, Stage::AtDoor},
        {{Stage::Judging, Stage::Handling}, Stage::Closing},
        {{Stage::Refused, Stage::Closing}, Stage::AtDoor},
        {{Stage::Judging, Stage::ReadingBody}, Stage::Refused},
    };
    for (const auto& test : cases) {
        Door door({4, 1, 2, 1});
        const auto id = door.Enter(Address(2), test.path);
        ASSERT_TRUE(id);
        const auto before = door.admission.StageOf(*id);
        HttpAdmission::Moves moves;
        EXPECT_THROW(door.admission.Move(*id, test.wrong, {}, moves), std::logic_error)
            << HttpAdmission::Name(*before) << " -> " << HttpAdmission::Name(test.wrong);
        EXPECT_EQ(door.admission.StageOf(*id), before) << "a refused change changes nothing";
        door.ExpectCountsKept();
    }
    // A completion that comes after its connection closed finds it gone, without harm.
    Door door({4, 1, 2, 1});
    const auto id = door.Enter(Address(2));
    door.Close(*id);
    HttpAdmission::Moves moves;
    EXPECT_EQ(door.admission.Move(*id, Stage::Judging, {}, moves), Moved::Gone);
    EXPECT_EQ(door.admission.Held(), 0u);
}

// Whatever a place without a slot is doing when asked, it gives way: its next change becomes its
// giving way, and the newcomer holds its place (a head that came whole is judged first:
// AWholeHeadIsJudgedBeforeItsPlaceIsGivenUp). A head being judged, or an answer kept alive, is
// about to take a slot: with only those at the door a newcomer waits for the first of them.
TEST(HttpAdmissionTest, EveryPlaceWithoutASlotGivesWayWhateverItDoesNext) {
    struct Case {
        const char* name;
        std::initializer_list<Stage> before;
        Stage next;
    };
    const Case cases[] = {
        {"its head found too large", {}, Stage::Closing},
        {"its refusal written, a short body to drain", {Stage::Refused}, Stage::Draining},
        {"its refusal written, kept alive", {Stage::Refused}, Stage::AtDoor},
        {"its body drained, kept alive", {Stage::Refused, Stage::Draining}, Stage::AtDoor},
        {"its refusal written, lingering", {Stage::Refused}, Stage::Closing},
    };
    for (const auto& test : cases) {
        Door door({2, 4, 2, 1});
        const auto judged = door.Enter(Address(2), {Stage::Judging});
        const auto asked = door.Enter(Address(3), test.before);
        ASSERT_TRUE(judged && asked) << test.name;
        Id newcomer = 0;
        HttpAdmission::Moves moves;
        ASSERT_EQ(door.admission.Arrive(100, Address(4), {}, moves), Arrival::Waits) << test.name;
        newcomer = 100;
        ASSERT_EQ(moves.askedForPlace.size(), 1u) << test.name;
        EXPECT_EQ(moves.askedForPlace.front().first, *asked) << test.name;
        // The asked connection's strand moves on before the ask reaches it: it gives way instead.
        HttpAdmission::Moves next;
        EXPECT_EQ(door.admission.Move(*asked, test.next, {}, next), Moved::GiveWay) << test.name;
        EXPECT_EQ(door.admission.Move(*asked, Stage::Closed, {}, next), Moved::Done) << test.name;
        EXPECT_EQ(next.placesGiven, std::vector<Id>{newcomer}) << test.name;
        EXPECT_EQ(door.admission.StageOf(newcomer), Stage::AtDoor) << test.name;
        EXPECT_EQ(door.admission.AtDoor(), 2u) << test.name;
    }

    // Both places about to take a slot: the newcomer waits, asking no one, and has the first place
    // that leaves the door (a head let through) or comes to give way (a head refused).
    for (const Stage judged : {Stage::Handling, Stage::Refused}) {
        Door door({2, 4, 2, 1});
        const auto first = door.Enter(Address(2), {Stage::Judging});
        ASSERT_TRUE(door.Enter(Address(3), {Stage::Judging}));
        Id newcomer = 0;
        EXPECT_EQ(door.Arrive(Address(4), &newcomer), Arrival::Waits);
        EXPECT_TRUE(door.gaveWay.empty());
        EXPECT_EQ(door.admission.Held(), 3u) << "a newcomer waiting counts";
        if (judged == Stage::Handling) {
            EXPECT_EQ(door.AskForSlot(*first), HttpAdmission::SlotAnswer::Slot);
        } else {
            EXPECT_EQ(door.Move(*first, Stage::Refused), Moved::Done);
            EXPECT_EQ(door.gaveWay, std::vector<Id>{*first});
        }
        EXPECT_EQ(door.admission.StageOf(newcomer), Stage::AtDoor) << HttpAdmission::Name(judged);
        EXPECT_EQ(door.admission.Waiting(), 0u);
    }
}

// Asked for its place while the head it reads has come whole, a connection is judged first, within
// moments: refused, it gives way; let through, it leaves the door for a slot or the line, and its
// place goes to the newcomer that asked. Its caller is not answered 503 for a place it was about
// to leave.
TEST(HttpAdmissionTest, AWholeHeadIsJudgedBeforeItsPlaceIsGivenUp) {
    struct Case {
        const char* name;
        // Whether a head check runs (else the head goes straight on to its slot).
        bool judged;
        // Whether another holds the one slot, so that a head let through waits in line.
        bool slotTaken;
        bool letThrough;
        HttpAdmission::SlotAnswer answer;
    };
    const Case cases[] = {
        {"let through, a slot free", true, false, true, HttpAdmission::SlotAnswer::Slot},
        {"let through, in line", true, true, true, HttpAdmission::SlotAnswer::Line},
        {"no head check, a slot free", false, false, true, HttpAdmission::SlotAnswer::Slot},
        {"refused", true, false, false, HttpAdmission::SlotAnswer::Slot},
    };
    for (const auto& test : cases) {
        Door door({2, 4, 1, 1});
        if (test.slotTaken) {
            const auto holder = door.Enter(Address(5), {Stage::Judging});
            ASSERT_EQ(door.AskForSlot(*holder), HttpAdmission::SlotAnswer::Slot) << test.name;
        }
        const auto judged = door.Enter(Address(2), {Stage::Judging});
        const auto caller = door.Enter(Address(3));
        ASSERT_TRUE(judged && caller) << test.name;
        HttpAdmission::Moves moves;
        ASSERT_EQ(door.admission.Arrive(100, Address(4), {}, moves), Arrival::Waits) << test.name;
        ASSERT_EQ(moves.askedForPlace.size(), 1u) << test.name;
        ASSERT_EQ(moves.askedForPlace.front().first, *caller) << test.name;
        // Its head comes whole before the ask reaches its strand.
        HttpAdmission::Moves next;
        if (test.judged) {
            ASSERT_EQ(door.admission.Move(*caller, Stage::Judging, {}, next), Moved::Done) << test.name;
        }
        if (test.letThrough) {
            EXPECT_EQ(door.admission.AskForSlot(*caller, Stage::Handling, {}, next), test.answer) << test.name;
            EXPECT_EQ(next.placesGiven, std::vector<Id>{100}) << test.name << ": its place went to the newcomer";
        } else {
            EXPECT_EQ(door.admission.Move(*caller, Stage::Refused, {}, next), Moved::GiveWay) << test.name;
            EXPECT_EQ(door.admission.Move(*caller, Stage::Closed, {}, next), Moved::Done) << test.name;
            EXPECT_EQ(next.placesGiven, std::vector<Id>{100}) << test.name;
        }
        EXPECT_EQ(door.admission.StageOf(100), Stage::AtDoor) << test.name;
        EXPECT_EQ(door.admission.AtDoor(), 2u) << test.name;
        EXPECT_EQ(door.admission.Waiting(), 0u) << test.name;
    }
}

// A caller sends its head as it connects, and waits for a place with it. A place given up to it
// is not asked for again before its strand has begun to read that head, however the next newcomer
// counts: one of its own flooding address (whose other places are all being judged) and one of an
// address whose connections all wait at that moment.
TEST(HttpAdmissionTest, APlaceJustGivenIsNotAskedForBeforeItsHeadIsRead) {
    struct Case {
        const char* name;
        unsigned char callerFrom;
    };
    for (const Case& test : {Case{"the caller on the flooding address", 2}, Case{"the caller from a third address", 9}}) {
        Door door({4, 16, 2, 1});
        door.strandsLag = true;
        // Two addresses flooding; every place's head is being judged.
        std::vector<Id> flood;
        for (const unsigned char from : {2, 2, 4, 4}) {
            const auto id = door.Enter(Address(from));
            ASSERT_TRUE(id);
            door.BeginReading(*id);
            ASSERT_EQ(door.Move(*id, Stage::Judging), Moved::Done);
            flood.push_back(*id);
        }
        Id caller = 0;
        ASSERT_EQ(door.Arrive(Address(test.callerFrom), &caller), Arrival::Waits) << test.name;
        // One of the flood is refused: its place goes to the caller.
        ASSERT_EQ(door.Move(flood[2], Stage::Refused), Moved::Done) << test.name;
        ASSERT_EQ(door.admission.StageOf(caller), Stage::AtDoor) << test.name;
        // The flood's next newcomer comes before the caller's strand turns.
        Id next = 0;
        ASSERT_EQ(door.Arrive(Address(2), &next), Arrival::Waits) << test.name;
        EXPECT_EQ(door.admission.AskOf(caller), HttpAdmission::Asked::Nothing) << test.name;
        // Its strand begins to read its head, whole already: the newcomer may ask for the place now
        // (on the flooding address it does), and has it once the caller's head, judged first,
        // takes its slot.
        HttpAdmission::Moves moves;
        door.admission.ReadBegun(caller, moves);
        ASSERT_EQ(door.admission.Move(caller, Stage::Judging, {}, moves), Moved::Done) << test.name;
        EXPECT_EQ(door.admission.AskForSlot(caller, Stage::Handling, {}, moves), HttpAdmission::SlotAnswer::Slot)
            << test.name;
        EXPECT_EQ(door.admission.StageOf(next), Stage::AtDoor) << test.name;
        door.ExpectCountsKept();
    }
}

// Kept-alive floods from two addresses: at a moment one flooding address holds no place, its
// connections all waiting for one, and a caller from a third address has just taken a place. Its
// address holds as few as any: the flood's newcomers take none of its place, even once it reads,
// while the other flood holds more; each takes a place of the flood's as it is refused.
TEST(HttpAdmissionTest, AFloodingAddressWhoseConnectionsAllWaitTakesNoCallersPlace) {
    Door door({4, 16, 2, 1});
    std::vector<Id> other;
    for (int i = 0; i < 4; ++i) other.push_back(*door.Enter(Address(4), {Stage::Judging}));
    Id caller = 0;
    ASSERT_EQ(door.Arrive(Address(3), &caller), Arrival::Waits);
    std::vector<Id> waiting(2);
    for (Id& id : waiting) ASSERT_EQ(door.Arrive(Address(2), &id), Arrival::Waits);
    // One of the other address's is refused: its place goes to the first waiting, the caller.
    ASSERT_EQ(door.Move(other[0], Stage::Refused), Moved::Done);
    ASSERT_EQ(door.admission.StageOf(caller), Stage::AtDoor);
    EXPECT_EQ(door.admission.AskOf(caller), HttpAdmission::Asked::Nothing);
    EXPECT_EQ(door.admission.StageOf(waiting[0]), Stage::WaitingForPlace) << "the address's newcomers wait";
    // The next refused goes to the flood's first newcomer; the second waits for the next refused,
    // the other address still holding the most.
    ASSERT_EQ(door.Move(other[1], Stage::Refused), Moved::Done);
    EXPECT_EQ(door.admission.PlacesOf(Address(2)), 1u);
    EXPECT_EQ(door.admission.StageOf(waiting[1]), Stage::WaitingForPlace);
    EXPECT_EQ(door.admission.AskOf(caller), HttpAdmission::Asked::Nothing);
    ASSERT_EQ(door.Move(other[2], Stage::Refused), Moved::Done);
    EXPECT_EQ(door.admission.StageOf(waiting[1]), Stage::AtDoor);
    EXPECT_EQ(door.admission.Waiting(), 0u);
    EXPECT_EQ(door.admission.AskOf(caller), HttpAdmission::Asked::Nothing);
    ASSERT_EQ(door.Move(caller, Stage::Judging), Moved::Done);
    EXPECT_EQ(door.AskForSlot(caller), HttpAdmission::SlotAnswer::Slot);
    door.ExpectCountsKept();
}

// Whose place a newcomer at a full door takes, counting places only: the newcomer's own address
// with the places it holds (not with its newcomers waiting, not with itself), equal counts one
// group, oldest first. Each row a door held one place per address, one holder being the caller
// (the newest), then the newcomers; the one taken for each is asserted.
TEST(HttpAdmissionTest, ANewcomerTakesTheOldestPlaceOfTheAddressesHoldingTheMost) {
    struct Case {
        const char* name;
        // The caller's address, and the newcomers' (one each).
        Peer caller;
        std::vector<Peer> newcomers;
        // Besides one place per address, the places an address holds more (older than the caller).
        Peer piledOn;
        int piled;
        // Whom the first newcomer takes: a holder by age (0 the oldest), or the pile's oldest.
        bool takesThePile;
    };
    const Case cases[] = {
        {"one more from the caller's own address, its head not yet whole", Address(1), {Address(1)}, Address(9), 0, false},
        {"one more from a third address", Address(1), {Address(10)}, Address(9), 0, false},
        {"a burst of 40 from one address", Address(1), std::vector<Peer>(40, Address(2)), Address(9), 0, false},
        {"an address holding three", Address(1), {Address(1)}, Address(9), 2, true},
    };
    for (const auto& test : cases) {
        constexpr int kAddresses = 12;
        Door door({kAddresses + 3, 64, 4, 2});
        std::vector<Id> holders;
        for (int a = 0; a < kAddresses - 1; ++a) {
            holders.push_back(*door.Enter(a == 8 ? test.piledOn : Address(static_cast<unsigned char>(100 + a))));
        }
        std::vector<Id> pile;
        for (int i = 0; i < test.piled; ++i) pile.push_back(*door.Enter(test.piledOn));
        for (int i = 0; i < 3 - test.piled; ++i) holders.push_back(*door.Enter(Address(static_cast<unsigned char>(200 + i))));
        // The caller: the newest place, its head read in part.
        const auto caller = door.Enter(test.caller);
        ASSERT_TRUE(caller) << test.name;
        ASSERT_TRUE(door.admission.DoorFull()) << test.name;
        for (std::size_t n = 0; n < test.newcomers.size(); ++n) {
            const std::size_t before = door.gaveWay.size();
            Id id = 0;
            ASSERT_EQ(door.Arrive(test.newcomers[n], &id), Arrival::Waits) << test.name << ", newcomer " << n;
            ASSERT_EQ(door.gaveWay.size(), before + 1) << test.name << ": a place is taken at once for newcomer " << n;
            EXPECT_EQ(door.admission.StageOf(id), Stage::AtDoor) << test.name;
            if (n == 0) {
                EXPECT_EQ(door.gaveWay.back(), test.takesThePile ? holders[8] : holders.front()) << test.name;
            }
        }
        EXPECT_EQ(door.admission.StageOf(*caller), Stage::AtDoor) << test.name << ": the caller keeps its place";
        EXPECT_EQ(door.admission.AskOf(*caller), HttpAdmission::Asked::Nothing) << test.name;
        EXPECT_EQ(door.admission.Waiting(), 0u) << test.name;
        ASSERT_EQ(door.Move(*caller, Stage::Judging), Moved::Done) << test.name;
        EXPECT_EQ(door.AskForSlot(*caller), HttpAdmission::SlotAnswer::Slot) << test.name;
        door.ExpectCountsKept();
    }
}

// A door held one place per address while one address churns (its strands slow to turn, so that
// its newest places are not yet read when the next of it comes, and some close at once): its
// newcomers wait for its own places, as many as the descriptors allow, never on a count they fill
// themselves; a caller from a third address is not turned away, has a place as the strands turn,
// and keeps it to its slot; the churn then takes its own address's places, not the holders'.
TEST(HttpAdmissionTest, OnePlacePerAddressAndAChurnFromOneAddressLetACallerIn) {
    Door door(kAtTheUsualLimit);
    for (unsigned a = 0; a < 360; ++a) ASSERT_TRUE(door.Enter(Spread(a)));
    door.strandsLag = true;
    std::vector<Id> churn;
    for (int i = 0; i < 100; ++i) {
        Id id = 0;
        ASSERT_NE(door.Arrive(Address(2), &id), Arrival::Busy) << "churn " << i;
        churn.push_back(id);
        if (i % 5 == 4) door.Close(churn[static_cast<std::size_t>(i) - 2]);
    }
    Id caller = 0;
    ASSERT_EQ(door.Arrive(Address(3), &caller), Arrival::Waits);
    for (int turn = 0; turn < 200 && door.admission.StageOf(caller) != Stage::AtDoor; ++turn) door.TurnStrands();
    ASSERT_EQ(door.admission.StageOf(caller), Stage::AtDoor);
    door.TurnStrands();
    std::size_t holdersLeft = 0;
    for (unsigned a = 0; a < 360; ++a) holdersLeft += door.admission.PlacesOf(Spread(a));
    EXPECT_GE(holdersLeft, 357u) << "the churn took its own places, not the holders'";
    // More of the churn: while its address holds the most, each takes its own address's place.
    for (int i = 0; i < 20; ++i) {
        const bool holdsTheMost = door.admission.PlacesOf(Address(2)) > 1;
        const std::size_t before = door.gaveWay.size();
        Id id = 0;
        ASSERT_EQ(door.Arrive(Address(2), &id), Arrival::Waits) << "churn " << i;
        ASSERT_EQ(door.gaveWay.size(), before + 1) << "churn " << i;
        EXPECT_NE(door.gaveWay.back(), caller);
        if (holdsTheMost) {
            EXPECT_EQ(door.PeerOf(door.gaveWay.back()), Address(2)) << "churn " << i;
        }
        door.TurnStrands();
    }
    EXPECT_EQ(door.admission.AskOf(caller), HttpAdmission::Asked::Nothing);
    ASSERT_EQ(door.Move(caller, Stage::Judging), Moved::Done);
    EXPECT_EQ(door.AskForSlot(caller), HttpAdmission::SlotAnswer::Slot);
    door.ExpectCountsKept();
}

// Whose place to take is read from an ordered index: at a door of 1,024 held from 1,024
// addresses, a choice looks at one or two places, not at each address; and still takes the
// right one (the oldest, or the oldest of an address holding more).
TEST(HttpAdmissionTest, AChoiceAtADoorOfManyAddressesLooksAtAFewPlaces) {
    for (const bool oneHoldsTwo : {false, true}) {
        SCOPED_TRACE(oneHoldsTwo ? "one address holds two" : "one place per address");
        Door door({1024, 64, 64, 16});
        std::vector<Id> holders;
        for (unsigned a = 0; a < 1024; ++a) holders.push_back(*door.Enter(Spread(oneHoldsTwo && a == 1023 ? 500 : a)));
        ASSERT_EQ(door.admission.AtDoor(), 1024u);
        const std::size_t lookedBefore = door.admission.PlacesLookedAt();
        Id newcomer = 0;
        ASSERT_EQ(door.Arrive(Spread(2000), &newcomer), Arrival::Waits);
        EXPECT_LE(door.admission.PlacesLookedAt() - lookedBefore, 2u) << "places looked at for one choice";
        ASSERT_FALSE(door.gaveWay.empty());
        EXPECT_EQ(door.gaveWay.back(), oneHoldsTwo ? holders[500] : holders[0]);
        EXPECT_EQ(door.admission.StageOf(newcomer), Stage::AtDoor);
        door.ExpectCountsKept();
    }
}

// Move owns the bounds: into the door past its room, or into a slot with none free or none
// promised, fails like a change the life does not draw, and changes nothing.
TEST(HttpAdmissionTest, AMovePastTheRoomFailsLikeAWrongChange) {
    Door door({2, 1, 1, 1});
    const auto holder = door.Enter(Address(2), {Stage::Judging});
    ASSERT_EQ(door.AskForSlot(*holder), HttpAdmission::SlotAnswer::Slot);
    ASSERT_EQ(door.Move(*holder, Stage::Answering), Moved::Done);
    const auto inLine = door.Enter(Address(3), {Stage::Judging});
    ASSERT_EQ(door.AskForSlot(*inLine), HttpAdmission::SlotAnswer::Line);
    const auto atDoor = door.Enter(Address(4));
    ASSERT_TRUE(door.Enter(Address(5)));
    ASSERT_TRUE(door.admission.DoorFull());
    struct Case {
        const char* name;
        Id id;
        Stage to;
    };
    const Case cases[] = {
        {"an answer kept alive into a full door", *holder, Stage::AtDoor},
        {"a slot taken with none free", *atDoor, Stage::Handling},
        {"a slot taken from the line with none promised", *inLine, Stage::ReadingBody},
    };
    for (const auto& test : cases) {
        const auto before = door.admission.StageOf(test.id);
        HttpAdmission::Moves moves;
        EXPECT_THROW(door.admission.Move(test.id, test.to, {}, moves), std::logic_error) << test.name;
        EXPECT_EQ(door.admission.StageOf(test.id), before) << test.name;
        HttpAdmission::Moves taken;
        EXPECT_EQ(door.admission.TakePromisedSlot(*inLine, Stage::Handling, {}, taken), Moved::Gone) << "none promised";
        door.ExpectCountsKept();
    }
}

// The shape that held the door for good: two addresses, 180 connections each, pipelining heads
// without the token and never reading the answers, fill a door of 360 with refusals being written.
// A caller from a third address, then one from a flooding address, each takes a flooder's place
// and a slot; and the flood's reconnects keep taking places of their own kind.
TEST(HttpAdmissionTest, TwoAddressesPipeliningUnreadGiveWayToEveryCaller) {
    Door door(kAtTheUsualLimit);
    for (int i = 0; i < 180; ++i) {
        for (const unsigned char flooder : {2, 3}) ASSERT_TRUE(door.Enter(Address(flooder), kPipelinedUnread));
    }
    ASSERT_EQ(door.admission.AtDoor(), 360u);
    ASSERT_TRUE(door.admission.DoorFull());

    struct Caller {
        const char* name;
        unsigned char from;
        // The peer whose place it takes.
        unsigned char takes;
    };
    // The flooders hold as many: the oldest of both goes. A caller on a flooding address counts
    // for it, which then holds the most.
    const Caller callers[] = {{"another address", 9, 2}, {"the flooder's address", 3, 3}, {"another address again", 9, 2}};
    for (const auto& caller : callers) {
        const std::size_t gaveWayBefore = door.gaveWay.size();
        Id id = 0;
        ASSERT_EQ(door.Arrive(Address(caller.from), &id), Arrival::Waits) << caller.name;
        ASSERT_EQ(door.gaveWay.size(), gaveWayBefore + 1) << caller.name;
        EXPECT_EQ(door.admission.StageOf(id), Stage::AtDoor) << caller.name << ": a place was given up to it at once";
        EXPECT_EQ(door.Move(id, Stage::Judging), Moved::Done) << caller.name;
        EXPECT_EQ(door.AskForSlot(id), HttpAdmission::SlotAnswer::Slot) << caller.name;
        door.Close(id);
        door.ExpectCountsKept();
        // The flood reconnects into the place the caller left.
        ASSERT_TRUE(door.Enter(Address(caller.takes), kPipelinedUnread)) << caller.name;
    }
    EXPECT_EQ(door.admission.PlacesOf(Address(2)) + door.admission.PlacesOf(Address(3)), 360u);
}

// Three and eight addresses of 179 connections each, pipelining unread, more than the door holds:
// every newcomer enters into a place given up (none waits on a place that does not come, none is
// turned away), the door stays at its room, the addresses share it evenly, and a caller from
// another address and from a flooding one is let through.
TEST(HttpAdmissionTest, ManyAddressesPipeliningUnreadShareTheDoorAndLetCallersIn) {
    for (const unsigned char addresses : {3, 8}) {
        Door door(kAtTheUsualLimit);
        for (int i = 0; i < 179; ++i) {
            for (unsigned char a = 0; a < addresses; ++a) {
                const auto id = door.Enter(Address(static_cast<unsigned char>(10 + a)));
                ASSERT_TRUE(id) << int(addresses) << " addresses, connection " << i;
                ASSERT_EQ(door.admission.StageOf(*id), Stage::AtDoor);
                for (const Stage stage : kPipelinedUnread) ASSERT_EQ(door.Move(*id, stage), Moved::Done);
            }
            ASSERT_LE(door.admission.Held(), door.admission.DescriptorBudget());
        }
        EXPECT_EQ(door.admission.AtDoor(), 360u);
        EXPECT_EQ(door.admission.Waiting(), 0u);
        for (unsigned char a = 0; a < addresses; ++a) {
            const std::size_t places = door.admission.PlacesOf(Address(static_cast<unsigned char>(10 + a)));
            EXPECT_NEAR(static_cast<double>(places), 360.0 / addresses, 1.0) << int(addresses) << " addresses";
        }
        for (const unsigned char from : {9, 10}) {
            Id id = 0;
            ASSERT_EQ(door.Arrive(Address(from), &id), Arrival::Waits) << "from 127.0.0." << int(from);
            ASSERT_EQ(door.admission.StageOf(id), Stage::AtDoor) << "from 127.0.0." << int(from);
            EXPECT_EQ(door.Move(id, Stage::Judging), Moved::Done);
            EXPECT_EQ(door.AskForSlot(id), HttpAdmission::SlotAnswer::Slot);
            // Its place at the door went back with its slot: the flood fills it again.
            ASSERT_TRUE(door.Enter(Address(10), kPipelinedUnread));
        }
        door.ExpectCountsKept();
    }
}

// Local callers all come from 127.0.0.1: idle connections from there, half the door or all of it
// (and more coming), never keep a caller from there out.
TEST(HttpAdmissionTest, ACallerOnTheFloodersOwnAddressGetsIn) {
    struct Case {
        const char* name;
        int idle;
        Arrival callerArrives;
    };
    const Case cases[] = {
        {"180 idle, the door half full", 180, Arrival::Place},
        {"1,000 idle, the door full", 1000, Arrival::Waits},
    };
    for (const auto& test : cases) {
        Door door(kAtTheUsualLimit);
        for (int i = 0; i < test.idle; ++i) ASSERT_TRUE(door.Enter(Address(1))) << test.name << ", connection " << i;
        EXPECT_EQ(door.admission.AtDoor(), std::min<std::size_t>(test.idle, 360)) << test.name;
        const std::size_t gaveWayBefore = door.gaveWay.size();
        Id caller = 0;
        ASSERT_EQ(door.Arrive(Address(1), &caller), test.callerArrives) << test.name;
        EXPECT_EQ(door.admission.StageOf(caller), Stage::AtDoor) << test.name;
        if (test.callerArrives == Arrival::Waits) {
            // Its own peer's oldest idle connection went.
            ASSERT_EQ(door.gaveWay.size(), gaveWayBefore + 1);
            EXPECT_LT(door.gaveWay.back(), caller);
        }
        EXPECT_EQ(door.Move(caller, Stage::Judging), Moved::Done) << test.name;
        EXPECT_EQ(door.AskForSlot(caller), HttpAdmission::SlotAnswer::Slot) << test.name;
    }
}

// A flood whose places are all being judged: its newcomers wait for them rather than take the
// place of a caller from an address holding fewer, and each takes the first of the flood's that
// is refused. A caller's newcomer from an address holding as few takes the flood's.
TEST(HttpAdmissionTest, AFloodsNewcomersNeverTakeACallersPlace) {
    Door door({4, 4, 2, 1});
    const auto caller = door.Enter(Address(3));
    std::vector<Id> flood;
    for (int i = 0; i < 3; ++i) flood.push_back(*door.Enter(Address(2), {Stage::Judging}));
    Id newcomer = 0;
    ASSERT_EQ(door.Arrive(Address(2), &newcomer), Arrival::Waits);
    EXPECT_TRUE(door.gaveWay.empty()) << "the caller's place is not asked for";
    EXPECT_EQ(door.Move(flood[0], Stage::Refused), Moved::Done);
    EXPECT_EQ(door.gaveWay, std::vector<Id>{flood[0]});
    EXPECT_EQ(door.admission.StageOf(newcomer), Stage::AtDoor);
    EXPECT_EQ(door.admission.StageOf(*caller), Stage::AtDoor);
    // Another caller's newcomer: the flood, reading its next head, gives way to it.
    Id second = 0;
    ASSERT_EQ(door.Arrive(Address(4), &second), Arrival::Waits);
    EXPECT_EQ(door.gaveWay.back(), newcomer) << "the flood's oldest reading its head";
    EXPECT_EQ(door.admission.StageOf(second), Stage::AtDoor);
    EXPECT_EQ(door.admission.StageOf(*caller), Stage::AtDoor);
}

// Kept-alive connections sending heads without the token back to back, answers read, from three
// addresses past the door: at any moment some are judged, some refused, some reading their next
// head. A caller takes the place of one already answered; every asked connection gives way at its
// next change however fast it moves on, so no newcomer waits long.
TEST(HttpAdmissionTest, KeptAliveFloodsGiveWayToACallerWithoutDelay) {
    Door door(kAtTheUsualLimit);
    std::vector<Id> flood;
    for (int i = 0; i < 120; ++i) {
        for (const unsigned char from : {2, 3, 4}) {
            const auto id = door.Enter(Address(from));
            ASSERT_TRUE(id);
            flood.push_back(*id);
        }
    }
    ASSERT_EQ(door.admission.AtDoor(), 360u);
    // A third judged, a third refused, a third back reading their next head.
    for (std::size_t i = 0; i < flood.size(); ++i) {
        ASSERT_EQ(door.Move(flood[i], Stage::Judging), Moved::Done);
        if (i % 3 == 0) continue;
        ASSERT_EQ(door.Move(flood[i], Stage::Refused), Moved::Done);
        if (i % 3 == 2) {
            ASSERT_EQ(door.Move(flood[i], Stage::AtDoor), Moved::Done);
        }
    }
    // The flood's 537 connections come in behind: each newcomer takes an answered place.
    for (int i = 0; i < 177; ++i) {
        const auto id = door.Enter(Address(static_cast<unsigned char>(2 + i % 3)));
        ASSERT_TRUE(id);
        EXPECT_EQ(door.admission.StageOf(*id), Stage::AtDoor);
    }
    Id caller = 0;
    ASSERT_EQ(door.Arrive(Address(9), &caller), Arrival::Waits);
    ASSERT_EQ(door.admission.StageOf(caller), Stage::AtDoor);
    EXPECT_EQ(door.Move(caller, Stage::Judging), Moved::Done);
    EXPECT_EQ(door.AskForSlot(caller), HttpAdmission::SlotAnswer::Slot);
    door.ExpectCountsKept();
}

// A refusal answered while the door is full ends its connection (its answer says so), and a
// kept-alive answer takes no place for its next request at a full door.
TEST(HttpAdmissionTest, AFullDoorKeepsNoConnectionAliveAfterItsAnswer) {
    Door door({3, 2, 2, 1});
    const auto admitted = door.Enter(Address(2), {Stage::Judging});
    const auto refused = door.Enter(Address(3), {Stage::Judging, Stage::Refused});
    ASSERT_TRUE(admitted && refused);
    EXPECT_FALSE(door.admission.DoorFull()) << "one place free: a refusal may keep its connection";
    const auto third = door.Enter(Address(4));
    ASSERT_TRUE(third);
    EXPECT_TRUE(door.admission.DoorFull());
    EXPECT_EQ(door.AskForSlot(*admitted), HttpAdmission::SlotAnswer::Slot);
    ASSERT_EQ(door.Move(*admitted, Stage::Answering), Moved::Done);
    // Its door place went back when it took its slot, and a newcomer took it.
    ASSERT_TRUE(door.Enter(Address(5)));
    EXPECT_FALSE(door.admission.KeepPlaceAfterAnswer(*admitted)) << "the door is full";
    EXPECT_FALSE(door.admission.MayLinger(*admitted));
    door.ExpectCountsKept();
}

// When newcomers waiting have spent the descriptor budget, the next taken from the backlog is not
// left there: the oldest waiting newcomer of the address standing highest (places at the door, then
// newcomers waiting, then the oldest) is answered 503 at once for it, the newcomer's own address
// too; the newcomer itself only when its address holds more places than that one. Each row a door
// of 4 whose heads are being judged (no place may be taken, so newcomers wait) and 4 newcomers
// waiting: the budget of 8 spent.
TEST(HttpAdmissionTest, NewcomersWaitingThatSpentTheBudgetGiveWayToTheNextExceptToOneOfAnAddressHoldingMore) {
    struct Case {
        const char* name;
        std::vector<Peer> holders;
        std::vector<Peer> waiting;
        Peer arriving;
        // Which of `waiting` is turned away for it; none: it is answered 503 itself.
        std::optional<std::size_t> turnedAway;
    };
    const std::vector<Peer> onePerAddress = {Address(100), Address(101), Address(102), Address(103)};
    const std::vector<Peer> twoOnNine = {Address(9), Address(9), Address(101), Address(102)};
    const Case cases[] = {
        {"one address's newcomers spent it, a caller from a third", onePerAddress,
         {Address(2), Address(2), Address(2), Address(2)}, Address(3), 0},
        {"the flooding address's next: its own oldest", onePerAddress, {Address(2), Address(2), Address(2), Address(2)},
         Address(2), 0},
        {"places before newcomers waiting, before age", twoOnNine, {Address(2), Address(2), Address(9), Address(2)},
         Address(3), 2},
        {"never one of an address holding fewer places than the newcomer's", twoOnNine,
         {Address(2), Address(2), Address(2), Address(2)}, Address(9), std::nullopt},
        {"equal standing: the oldest waiting", onePerAddress, {Address(2), Address(3), Address(4), Address(5)},
         Address(6), 0},
        {"a lone caller waiting beside an address with more waiting", onePerAddress,
         {Address(3), Address(2), Address(2), Address(2)}, Address(7), 1},
        {"the address with more waiting arriving again: its own oldest, not the lone caller", onePerAddress,
         {Address(3), Address(2), Address(2), Address(2)}, Address(2), 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Door door({4, 2, 1, 1});
        ASSERT_EQ(door.admission.DescriptorBudget(), 8u);
        for (const Peer& holder : test.holders) ASSERT_TRUE(door.Enter(holder, {Stage::Judging}));
        std::vector<Id> waiting(test.waiting.size());
        for (std::size_t n = 0; n < waiting.size(); ++n) {
            ASSERT_EQ(door.Arrive(test.waiting[n], &waiting[n]), Arrival::Waits);
        }
        ASSERT_FALSE(door.admission.MayAccept()) << "the budget is spent";
        ASSERT_TRUE(door.admission.MayTakeFromBacklog()) << "newcomers wait: the backlog is not left to hold the next";
        Id arriving = 0;
        const Arrival arrival = door.Arrive(test.arriving, &arriving);
        if (!test.turnedAway) {
            EXPECT_EQ(arrival, Arrival::Busy);
            EXPECT_TRUE(door.turnedAway.empty());
            EXPECT_EQ(door.admission.Waiting(), 4u);
        } else {
            EXPECT_EQ(arrival, Arrival::Waits);
            ASSERT_EQ(door.turnedAway.size(), 1u);
            EXPECT_EQ(door.turnedAway.front(), waiting[*test.turnedAway]);
            EXPECT_EQ(door.admission.StageOf(arriving), Stage::WaitingForPlace);
            EXPECT_EQ(door.admission.Waiting(), 4u);
            EXPECT_EQ(door.admission.Held(), 8u) << "the one turned away closed";
        }
        door.ExpectCountsKept();
    }
}

// A 503 asks its client to come back after a second (Retry-After). A newcomer of an address
// answered 503 less than that ago came back early, and stands above those of as many places and
// newcomers waiting that did not: of a flood from many addresses that comes back at once, one is
// turned away before a lone caller that came once and has waited longest, and one such is answered
// 503 itself on arrival rather than turn away one waiting. Each row the door of the row above (a
// budget of 8 spent by 4 heads being judged and 4 newcomers waiting).
TEST(HttpAdmissionTest, ANewcomerBackBeforeItsRetryAfterGivesWayBeforeOneThatWaitedItOut) {
    struct Case {
        const char* name;
        std::vector<Peer> holders;
        // Answered 503 before those waiting arrive; then `pass` goes by.
        std::vector<Peer> answeredBusy;
        std::chrono::milliseconds pass;
        std::vector<Peer> waiting;
        Peer arriving;
        // Which of `waiting` is turned away for it; none: it is answered 503 itself.
        std::optional<std::size_t> turnedAway;
    };
    const std::vector<Peer> onePerAddress = {Address(100), Address(101), Address(102), Address(103)};
    const std::vector<Peer> twoOnNine = {Address(9), Address(9), Address(101), Address(102)};
    const Peer caller = Address(1);
    using std::chrono::milliseconds;
    const Case cases[] = {
        {"the caller has waited longest, the others came back early: the oldest of those", onePerAddress,
         {Address(2), Address(3), Address(4)}, milliseconds(0), {caller, Address(2), Address(3), Address(4)}, Address(5), 1},
        {"the arriving one came back early, none of those waiting did: it is answered itself", onePerAddress,
         {Address(5)}, milliseconds(0), {caller, Address(2), Address(3), Address(4)}, Address(5), std::nullopt},
        {"the arriving one and others came back early: the oldest of those waiting", onePerAddress,
         {Address(3), Address(4), Address(5)}, milliseconds(0), {caller, Address(2), Address(3), Address(4)}, Address(5), 2},
        {"a second after its 503, an address stands level again: the oldest waiting", onePerAddress,
         {Address(2), Address(3), Address(4), Address(5)}, HttpAdmission::kRetryAfter,
         {caller, Address(2), Address(3), Address(4)}, Address(5), 0},
        {"places at the door before coming back early", twoOnNine, {Address(2), Address(3)}, milliseconds(0),
         {caller, Address(2), Address(9), Address(3)}, Address(5), 2},
        {"more newcomers waiting before coming back early", onePerAddress, {Address(2)}, milliseconds(0),
         {caller, Address(2), Address(6), Address(6)}, Address(5), 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Door door({4, 2, 1, 1});
        for (const Peer& holder : test.holders) ASSERT_TRUE(door.Enter(holder, {Stage::Judging}));
        for (const Peer& peer : test.answeredBusy) door.AnsweredBusy(peer);
        door.Pass(test.pass);
        std::vector<Id> waiting(test.waiting.size());
        for (std::size_t n = 0; n < waiting.size(); ++n) {
            ASSERT_EQ(door.Arrive(test.waiting[n], &waiting[n]), Arrival::Waits);
        }
        ASSERT_FALSE(door.admission.MayAccept()) << "the budget is spent";
        Id arriving = 0;
        const Arrival arrival = door.Arrive(test.arriving, &arriving);
        if (!test.turnedAway) {
            EXPECT_EQ(arrival, Arrival::Busy);
            EXPECT_TRUE(door.turnedAway.empty());
        } else {
            EXPECT_EQ(arrival, Arrival::Waits);
            EXPECT_EQ(door.turnedAway, std::vector<Id>{waiting[*test.turnedAway]});
        }
        EXPECT_EQ(door.admission.Waiting(), 4u);
        door.ExpectCountsKept();
    }
}

// The door's own 503s count as the server's others do: a newcomer turned away, or answered 503 on
// arrival, that comes back at once stands above the caller that waited; and the latest
// kRefusalsKept addresses are what is remembered.
TEST(HttpAdmissionTest, TheDoorsOwn503sAndOnlyTheLatestAddressesAreRemembered) {
    Door door({4, 2, 1, 1});
    for (unsigned char n = 100; n < 104; ++n) ASSERT_TRUE(door.Enter(Address(n), {Stage::Judging}));
    std::vector<Id> waiting(4);
    const Peer waitingPeers[] = {Address(1), Address(2), Address(3), Address(4)};
    for (std::size_t n = 0; n < 4; ++n) ASSERT_EQ(door.Arrive(waitingPeers[n], &waiting[n]), Arrival::Waits);
    // All level: the oldest, 127.0.0.1, is turned away for a newcomer of 127.0.0.5.
    ASSERT_EQ(door.Arrive(Address(5)), Arrival::Waits);
    ASSERT_EQ(door.turnedAway, std::vector<Id>{waiting[0]});
    // Back at once: answered itself, and again, its 503 on arrival remembered too.
    EXPECT_EQ(door.Arrive(Address(1)), Arrival::Busy);
    EXPECT_EQ(door.Arrive(Address(1)), Arrival::Busy);
    // Those the server answered 503 for a reason of its own, past what is kept: the first is
    // forgotten (level again: the oldest waiting is turned away), the next is not.
    for (unsigned n = 0; n <= HttpAdmission::kRefusalsKept; ++n) door.AnsweredBusy(Spread(n));
    EXPECT_EQ(door.Arrive(Spread(1)), Arrival::Busy);
    EXPECT_EQ(door.Arrive(Spread(0)), Arrival::Waits);
    EXPECT_EQ(door.turnedAway, (std::vector<Id>{waiting[0], waiting[1]}));
    door.ExpectCountsKept();
}

// Those being turned away hold their descriptors until their strands close them, a few past the
// budget at most: past those, the next is answered 503 itself, whoever waits.
TEST(HttpAdmissionTest, NewcomersBeingTurnedAwayHoldAFewDescriptorsPastTheBudgetAtMost) {
    // A door of 4, 8 descriptors for newcomers waiting, 1 slot: a budget of 14.
    HttpAdmission admission({4, 8, 1, 1});
    HttpAdmission::TimePoint now{};
    HttpAdmission::Moves moves;
    Id next = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(admission.Arrive(++next, Address(static_cast<unsigned char>(100 + i)), now, moves), Arrival::Place);
        ASSERT_EQ(admission.Move(next, Stage::Judging, now, moves), Moved::Done);
    }
    for (int i = 0; i < 10; ++i) ASSERT_EQ(admission.Arrive(++next, Address(2), now, moves), Arrival::Waits);
    ASSERT_FALSE(admission.MayAccept());
    // Each caller turns one of the flood's away; none of those closes yet.
    for (std::size_t i = 0; i < HttpAdmission::kTurnAwayRoom; ++i) {
        ASSERT_TRUE(admission.MayTakeFromBacklog());
        ASSERT_EQ(admission.Arrive(++next, Address(static_cast<unsigned char>(10 + i)), now, moves), Arrival::Waits);
    }
    EXPECT_EQ(moves.turnedAway.size(), HttpAdmission::kTurnAwayRoom);
    EXPECT_EQ(admission.Held(), admission.DescriptorBudget() + HttpAdmission::kTurnAwayRoom);
    EXPECT_FALSE(admission.MayTakeFromBacklog());
    EXPECT_EQ(admission.Arrive(++next, Address(50), now, moves), Arrival::Busy);
    EXPECT_TRUE(admission.Consistent());
    // One closes: room for one more past the budget again.
    admission.Move(moves.turnedAway.front(), Stage::Closed, now, moves);
    EXPECT_TRUE(admission.MayTakeFromBacklog());
    EXPECT_TRUE(admission.Consistent());
}

// Every connection counts toward the descriptors from its arrival until it is closed: at the door,
// waiting, in a slot, in line, turned away or out of line and not yet closed. No newcomer is taken
// past the budget but one that a waiting newcomer is turned away for.
TEST(HttpAdmissionTest, EveryConnectionHeldCountsTowardTheDescriptorsUntilClosed) {
    // A door of 2, 1 waiting, 1 slot: 2 + 1 + 2 * 1 descriptors.
    Door door({2, 1, 1, 1});
    ASSERT_EQ(door.admission.DescriptorBudget(), 5u);
    const auto handled = door.Enter(Address(2), {Stage::Judging});
    ASSERT_EQ(door.AskForSlot(*handled), HttpAdmission::SlotAnswer::Slot);
    const auto inLine = door.Enter(Address(3), {Stage::Judging});
    ASSERT_EQ(door.AskForSlot(*inLine), HttpAdmission::SlotAnswer::Line);
    const auto judgedFirst = door.Enter(Address(4), {Stage::Judging});
    const auto judgedSecond = door.Enter(Address(5), {Stage::Judging});
    ASSERT_TRUE(judgedFirst && judgedSecond);
    EXPECT_EQ(door.admission.Held(), 4u);
    EXPECT_TRUE(door.admission.MayAccept());
    // Every place about to take a slot: the next waits (counted), and the one after finds the
    // budget spent: the one waiting is turned away for it (and closes), holding as many places.
    Id first = 0;
    EXPECT_EQ(door.Arrive(Address(6), &first), Arrival::Waits);
    EXPECT_EQ(door.admission.Held(), 5u);
    EXPECT_FALSE(door.admission.MayAccept()) << "the budget is spent";
    EXPECT_EQ(door.Arrive(Address(7)), Arrival::Waits);
    EXPECT_EQ(door.turnedAway, std::vector<Id>{first});
    EXPECT_EQ(door.admission.Held(), 5u);
    // The one in line waits past its bound and leaves the line: still held until closed.
    const auto wait = door.admission.SlotWaitEnded(*inLine, HttpAdmission::TimePoint{} + std::chrono::minutes(5),
                                                   std::chrono::seconds(5), std::chrono::seconds(30));
    EXPECT_EQ(wait.outcome, HttpAdmission::LineWait::Outcome::Leave);
    EXPECT_EQ(door.admission.InLine(), 0u);
    EXPECT_EQ(door.admission.Held(), 5u);
    EXPECT_FALSE(door.admission.MayLinger(*inLine)) << "the door is full: it closes after its 503";
    door.Close(*inLine);
    EXPECT_EQ(door.admission.Held(), 4u);
    door.ExpectCountsKept();
}

// Whom to ask is chosen from an index of the places that may be asked for, kept beside the stages:
// whatever the events and their order (asks left pending, heads judged while asked, kept-alive
// answers, the line, waits ended), every count and that index agree with a count made afresh, and
// the one asked is a place that may be asked for.
TEST(HttpAdmissionTest, AnyOrderOfEventsKeepsEveryCountAndTheIndexOfPlacesToAsk) {
    constexpr Stage kStages[] = {Stage::AtDoor,      Stage::Judging,  Stage::Refused,   Stage::Draining,
                                 Stage::WaitingForSlot, Stage::ReadingBody, Stage::Handling, Stage::Answering,
                                 Stage::Closing,     Stage::Closed};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        HttpAdmission admission({12, 4, 3, 2});
        HttpAdmission::TimePoint now{};
        std::vector<Id> open;
        Id next = 0;
        const auto check = [&](const HttpAdmission::Moves& moves) {
            for (const auto& [asked, newcomer] : moves.askedForPlace) {
                const auto stage = admission.StageOf(asked);
                ASSERT_TRUE(stage == Stage::AtDoor || stage == Stage::Refused || stage == Stage::Draining ||
                            stage == Stage::Closing)
                    << "asked a place in " << (stage ? HttpAdmission::Name(*stage) : "none");
                EXPECT_EQ(admission.AskOf(asked), HttpAdmission::Asked::DoorPlace);
            }
            ASSERT_TRUE(admission.Consistent());
        };
        for (int step = 0; step < 1500; ++step) {
            now += std::chrono::milliseconds(below(3));
            std::erase_if(open, [&](Id id) { return !admission.StageOf(id); });
            HttpAdmission::Moves moves;
            const std::size_t what = open.empty() ? 0 : below(8);
            if (what <= 1) {
                const Id id = ++next;
                if (admission.MayTakeFromBacklog() && admission.Arrive(id, Address(static_cast<unsigned char>(1 + below(4))), now, moves) !=
                                                 Arrival::Busy) {
                    open.push_back(id);
                }
            } else {
                const Id id = open[below(open.size())];
                const Stage from = *admission.StageOf(id);
                if (what == 2) {
                    admission.ReadBegun(id, moves);
                } else if (what == 3 && (from == Stage::AtDoor || from == Stage::Judging)) {
                    const auto answer = admission.AskForSlot(id, below(2) ? Stage::ReadingBody : Stage::Handling, now, moves);
                    if (answer == HttpAdmission::SlotAnswer::GiveWay) admission.Move(id, Stage::Closed, now, moves);
                } else if (what == 4 && from == Stage::WaitingForSlot) {
                    admission.TakePromisedSlot(id, Stage::ReadingBody, now, moves);
                    admission.SlotWaitEnded(id, now + std::chrono::seconds(below(2) * 60), std::chrono::seconds(5),
                                            std::chrono::seconds(30));
                } else if (what == 5) {
                    admission.KeepSlot(id);
                    if (below(2) == 0) admission.LeaveWaiting(id, now);
                    if (from == Stage::Answering) admission.KeepPlaceAfterAnswer(id);
                } else {
                    const Stage to = kStages[below(std::size(kStages))];
                    if (!HttpAdmission::Allowed(from, to)) continue;
                    try {
                        if (admission.Move(id, to, now, moves) == Moved::GiveWay) admission.Move(id, Stage::Closed, now, moves);
                    } catch (const std::logic_error&) {
                        // Past the door's room or the slots': refused whole.
                        ASSERT_EQ(admission.StageOf(id), from);
                    }
                }
            }
            check(moves);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace Orvena::Common::IO::HTTP

