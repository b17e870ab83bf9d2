#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AgentCommon/Http/HttpAdmission.h"
#include "Platform/AgentCommon/tests/HttpAdmissionAdversary.h"

namespace Orvena::Common::IO::HTTP {
namespace {

using Stage = HttpAdmission::Stage;
using Arrival = HttpAdmission::Arrival;
using Moved = HttpAdmission::Moved;
using SlotAnswer = HttpAdmission::SlotAnswer;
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

const Peer kLocal = Address(1);

// What the server holds at the usual descriptor limit (1,024): a door of 300, 16 descriptors for
// whole heads and answers, 64 slots, 16 a peer, and 64 past the budget for those giving way.
constexpr HttpAdmission::Limits kAtTheUsualLimit{300, 16, 64, 16, 64};

// Drives an admission the way the server does, without sockets: each event a moment after the one
// before. A connection asked to give way closes at once, unless `strandsLag` (then it closes when
// told with CloseAsked).
class Door {
public:
    explicit Door(HttpAdmission::Limits limits) : admission(limits) {}

    Arrival Arrive(const Peer& peer, bool headCome, Id* id = nullptr) {
        const Id arriving = ++_next;
        if (id != nullptr) *id = arriving;
        HttpAdmission::Moves moves;
        const Arrival arrival = admission.Arrive(arriving, peer, headCome, Tick(), moves);
        Carry(moves);
        return arrival;
    }

    // Arrives and, admitted, moves on through `stages`.
    std::optional<Id> Enter(const Peer& peer, bool headCome, std::initializer_list<Stage> stages = {}) {
        Id id = 0;
        if (Arrive(peer, headCome, &id) == Arrival::Busy) return std::nullopt;
        for (const Stage stage : stages) {
            if (Move(id, stage) != Moved::Done) return std::nullopt;
        }
        return id;
    }

    // A connection idle at the door (sent nothing yet, or part of a head).
    Id Holder(const Peer& peer) { return *Enter(peer, false); }

    Moved Move(Id id, Stage to) {
        HttpAdmission::Moves moves;
        const Moved moved = admission.Move(id, to, Tick(), moves);
        Carry(moves);
        if (moved == Moved::GiveWay) Close(id);
        return moved;
    }

    SlotAnswer AskForSlot(Id id, Stage holding = Stage::Handling) {
        HttpAdmission::Moves moves;
        const auto answer = admission.AskForSlot(id, holding, Tick(), moves);
        Carry(moves);
        return answer;
    }

    void Close(Id id) {
        HttpAdmission::Moves moves;
        admission.Move(id, Stage::Closed, Tick(), moves);
        Carry(moves);
    }

    void CloseAsked() {
        const auto asked = std::exchange(_pending, {});
        for (const Id id : asked) Close(id);
    }

    // A valid caller, its whole head come as it connects: judged at once and, with a slot free,
    // served and closed.
    void ExpectCallerServed(const Peer& peer, const std::string& name, bool slotFree = true) {
        Id caller = 0;
        ASSERT_EQ(Arrive(peer, true, &caller), Arrival::Judged) << name;
        EXPECT_EQ(admission.StageOf(caller), Stage::HeadCome) << name;
        ASSERT_EQ(Move(caller, Stage::Judging), Moved::Done) << name;
        if (slotFree) {
            ASSERT_EQ(AskForSlot(caller), SlotAnswer::Slot) << name;
            ASSERT_EQ(Move(caller, Stage::Answering), Moved::Done) << name;
            Close(caller);
        }
        EXPECT_TRUE(admission.Consistent()) << name;
    }

    bool strandsLag = false;
    std::vector<Id> gaveWay;
    HttpAdmission admission;

private:
    HttpAdmission::TimePoint Tick() {
        _now += std::chrono::milliseconds(1);
        return _now;
    }

    void Carry(const HttpAdmission::Moves& moves) {
        for (const auto& [id, newcomer] : moves.askedForPlace) {
            gaveWay.push_back(id);
            if (strandsLag) {
                _pending.push_back(id);
            } else {
                Close(id);
            }
        }
    }

    HttpAdmission::TimePoint _now{};
    Id _next = 0;
    std::vector<Id> _pending;
};

TEST(HttpAdmissionTest, OnlyTheChangesOfAConnectionsLifeAreMade) {
    struct Case {
        bool headCome;
        std::initializer_list<Stage> path;
        Stage wrong;
    };
    const Case cases[] = {
        {false, {}, Stage::Answering},
        {false, {}, Stage::Draining},
        {true, {}, Stage::AtDoor},
        {true, {}, Stage::HeadCome},
        {false, {Stage::Judging}, Stage::AtDoor},
        {false, {Stage::Judging}, Stage::Judging},
        {false, {Stage::Judging, Stage::Handling}, Stage::AtDoor},
        {false, {Stage::Judging, Stage::Handling}, Stage::Closing},
        {false, {Stage::Refused, Stage::Closing}, Stage::AtDoor},
        {false, {Stage::Judging, Stage::ReadingBody}, Stage::Refused},
    };
    for (const auto& test : cases) {
        Door door({4, 1, 2, 1});
        const auto id = door.Enter(Address(2), test.headCome, test.path);
        ASSERT_TRUE(id);
        const auto before = door.admission.StageOf(*id);
        HttpAdmission::Moves moves;
        EXPECT_THROW(door.admission.Move(*id, test.wrong, {}, moves), std::logic_error)
            << HttpAdmission::Name(*before) << " -> " << HttpAdmission::Name(test.wrong);
        EXPECT_EQ(door.admission.StageOf(*id), before) << "a refused change changes nothing";
        EXPECT_TRUE(door.admission.Consistent());
    }
    // A connection arrives once; a completion that comes after it closed finds it gone.
    Door door({4, 1, 2, 1});
    Id id = 0;
    door.Arrive(Address(2), false, &id);
    HttpAdmission::Moves moves;
    EXPECT_THROW(door.admission.Arrive(id, Address(2), true, {}, moves), std::logic_error);
    door.Close(id);
    EXPECT_EQ(door.admission.Move(id, Stage::Judging, {}, moves), Moved::Gone);
    EXPECT_EQ(door.admission.Held(), 0u);
}

// A whole head holds no place: at a full door of any shape it is judged at once, and served, from
// any address, 127.0.0.1 included. Each row is a flood the door's earlier rules ranked by address
// (their tests' shapes, named after them): the caller's whole head is never turned away.
TEST(HttpAdmissionTest, AWholeHeadIsJudgedAtOnceWhateverFillsTheDoor) {
    struct Case {
        const char* name;
        HttpAdmission::Limits limits;
        std::function<void(Door&)> flood;
        Peer caller;
    };
    const auto holders = [](Door& door, std::size_t count, const std::function<Peer(std::size_t)>& from) {
        for (std::size_t i = 0; i < count; ++i) door.Holder(from(i));
    };
    const auto pipelining = [](Door& door, std::size_t count, const std::function<Peer(std::size_t)>& from) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!door.Enter(from(i), true, {Stage::Judging, Stage::Refused})) break;
        }
    };
    const Case cases[] = {
        {"local callers beside 700 idle single-address holders (at the inherited limit's door)",
         {1024, 16, 64, 16},
         [&](Door& door) {
             holders(door, 700, [](std::size_t i) { return Spread(static_cast<unsigned>(i)); });
             door.Holder(kLocal);  // one idle from 127.0.0.1 among them
         },
         kLocal},
        {"a flooding address whose connections all wait (AFloodingAddressWhoseConnectionsAllWaitTakesNoCallersPlace)",
         {4, 16, 2, 1},
         [&](Door& door) {
             for (int i = 0; i < 4; ++i) door.Enter(Address(4), true, {Stage::Judging});
             holders(door, 6, [](std::size_t) { return Address(2); });
         },
         Address(3)},
        {"the door held one place per address, piled on one (ANewcomerTakesTheOldestPlaceOfTheAddressesHoldingTheMost)",
         kAtTheUsualLimit,
         [&](Door& door) {
             holders(door, 300, [](std::size_t i) { return Spread(static_cast<unsigned>(i)); });
             holders(door, 100, [](std::size_t) { return Address(9); });
         },
         kLocal},
        {"one place per address and a churn from one address that sends nothing "
         "(OnePlacePerAddressAndAChurnFromOneAddressLetACallerIn)",
         kAtTheUsualLimit,
         [&](Door& door) {
             holders(door, 300, [](std::size_t i) { return Spread(static_cast<unsigned>(i)); });
             for (int i = 0; i < 400; ++i) {
                 Id id = 0;
                 door.Arrive(Address(2), false, &id);
                 if (i % 3 == 0) door.Close(id);
             }
         },
         Address(7)},
        {"two addresses pipelining unread (TwoAddressesPipeliningUnreadGiveWayToEveryCaller)",
         {8, 4, 2, 1},
         [&](Door& door) { pipelining(door, 40, [](std::size_t i) { return Address(2 + (i % 2)); }); },
         Address(5)},
        {"many addresses pipelining unread (ManyAddressesPipeliningUnreadShareTheDoorAndLetCallersIn)",
         {8, 4, 2, 1},
         [&](Door& door) { pipelining(door, 40, [](std::size_t i) { return Spread(static_cast<unsigned>(i)); }); },
         Address(5)},
        {"a caller on the flooder's own address (ACallerOnTheFloodersOwnAddressGetsIn)",
         {8, 4, 2, 1},
         [&](Door& door) {
             holders(door, 12, [](std::size_t) { return Address(2); });
             pipelining(door, 12, [](std::size_t) { return Address(2); });
         },
         Address(2)},
        {"kept-alive floods from two addresses (KeptAliveFloodsGiveWayToACallerWithoutDelay)",
         {6, 4, 3, 1},
         [&](Door& door) {
             for (int i = 0; i < 6; ++i) {
                 const auto id = door.Enter(Address(2 + (i % 2)), true, {Stage::Judging});
                 if (i < 2) {
                     door.AskForSlot(*id);
                     door.Move(*id, Stage::Answering);
                     door.admission.KeepPlaceAfterAnswer(*id);
                     door.Move(*id, Stage::AtDoor);
                 } else {
                     door.Move(*id, Stage::Refused);
                     door.Move(*id, Stage::AtDoor);
                 }
             }
             holders(door, 6, [](std::size_t i) { return Address(2 + (i % 2)); });
         },
         Address(4)},
        {"newcomers that spent the budget, on 127.0.0.1 too "
         "(NewcomersWaitingThatSpentTheBudgetGiveWayToTheNextExceptToOneOfAnAddressHoldingMore)",
         {4, 2, 1, 1},
         [&](Door& door) { holders(door, 30, [](std::size_t i) { return i % 2 == 0 ? kLocal : Address(2); }); },
         kLocal},
    };
    for (const auto& test : cases) {
        Door door(test.limits);
        test.flood(door);
        EXPECT_TRUE(door.admission.Consistent()) << test.name;
        door.ExpectCallerServed(test.caller, test.name);
        // A second caller, at once, the same.
        door.ExpectCallerServed(test.caller, test.name);
    }
}

// Among connections without a whole head, plain age: at a full door the newcomer takes the oldest
// place, whatever its address (the newcomer's own included). So one whose head comes in pieces
// keeps its place until as many younger connections without a whole head have come as the door
// has places.
TEST(HttpAdmissionTest, ANewcomerWithoutAWholeHeadTakesTheOldestPlaceFromAnyAddress) {
    Door door({4, 8, 2, 1});
    std::vector<Id> holders;
    for (const Peer& from : {Address(2), kLocal, Address(3), Address(2)}) holders.push_back(door.Holder(from));
    ASSERT_TRUE(door.admission.DoorFull());
    // Newcomers from the oldest holder's own address, from 127.0.0.1, from a fresh address.
    Id pieces = 0;
    ASSERT_EQ(door.Arrive(Address(2), false, &pieces), Arrival::Place);
    EXPECT_EQ(door.gaveWay, std::vector<Id>{holders[0]});
    for (std::size_t i = 1; i < 4; ++i) {
        ASSERT_EQ(door.Arrive(i == 1 ? kLocal : Address(9), false), Arrival::Place);
        EXPECT_EQ(door.gaveWay.back(), holders[i]) << "plain age, not the address";
    }
    EXPECT_EQ(door.admission.StageOf(pieces), Stage::AtDoor) << "three younger came: it keeps its place";
    ASSERT_EQ(door.Arrive(Address(10), false), Arrival::Place);
    EXPECT_EQ(door.gaveWay.back(), pieces) << "the fourth younger takes it";
    EXPECT_EQ(door.admission.AtDoor(), 4u);
    EXPECT_TRUE(door.admission.Consistent());
}

// Nothing waits for a place: with nothing a newcomer may take (every descriptor holding a head
// being judged, a slot or the line), it is answered 503 at once; a caller retrying at once is
// served as soon as something may be taken (no memory of its refusal).
TEST(HttpAdmissionTest, NothingToTakeAnswers503AtOnceAndARetryIsServedOnceAPlaceIsFree) {
    // A door of 2, 2 for whole heads, 1 slot: a budget of 6.
    Door door({2, 2, 1, 1});
    const auto handled = door.Enter(Address(2), true, {Stage::Judging});
    ASSERT_EQ(door.AskForSlot(*handled), SlotAnswer::Slot);
    const auto inLine = door.Enter(Address(3), true, {Stage::Judging});
    ASSERT_EQ(door.AskForSlot(*inLine), SlotAnswer::Line);
    std::vector<Id> judged;
    for (int i = 0; i < 4; ++i) judged.push_back(*door.Enter(Address(4), true, {Stage::Judging}));
    ASSERT_EQ(door.admission.Held(), door.admission.DescriptorBudget());
    EXPECT_EQ(door.admission.TakablePlaces(), 0u);
    for (const bool headCome : {true, false}) {
        EXPECT_EQ(door.Arrive(kLocal, headCome), Arrival::Busy);
        EXPECT_TRUE(door.gaveWay.empty());
    }
    EXPECT_EQ(door.admission.Held(), door.admission.DescriptorBudget()) << "nothing is kept of a 503";
    // One head is refused: its descriptor may be taken; the caller retrying at once takes it.
    ASSERT_EQ(door.Move(judged[0], Stage::Refused), Moved::Done);
    door.ExpectCallerServed(kLocal, "a retry at once", false);
    EXPECT_EQ(door.gaveWay, std::vector<Id>{judged[0]});
}

// Asked for its place while the head it reads has come whole, a connection is judged first:
// refused, it gives way; let through, it goes on to a slot or the line. Its caller is not answered
// 503 for a place it was about to leave.
TEST(HttpAdmissionTest, AWholeHeadIsJudgedBeforeItsPlaceIsGivenUp) {
    for (const bool letThrough : {true, false}) {
        Door door({1, 4, 1, 1});
        door.strandsLag = true;
        const Id taken = door.Holder(Address(2));
        ASSERT_EQ(door.Arrive(Address(3), false), Arrival::Place);
        ASSERT_EQ(door.gaveWay, std::vector<Id>{taken});
        // Its head comes whole before the ask reaches its strand.
        ASSERT_EQ(door.Move(taken, Stage::Judging), Moved::Done);
        if (letThrough) {
            EXPECT_EQ(door.AskForSlot(taken), SlotAnswer::Slot);
            EXPECT_EQ(door.admission.AskOf(taken), HttpAdmission::Asked::Nothing) << "it goes on in the slots";
            EXPECT_EQ(door.Move(taken, Stage::Answering), Moved::Done);
        } else {
            HttpAdmission::Moves moves;
            EXPECT_EQ(door.admission.Move(taken, Stage::Refused, {}, moves), Moved::GiveWay);
        }
        EXPECT_TRUE(door.admission.Consistent());
    }
}

// Every place without a whole head, and every connection answered, gives way whatever it does next;
// a refusal kept alive comes back to a full door only into room, else it ends.
TEST(HttpAdmissionTest, EveryTakenConnectionGivesWayWhateverItDoesNext) {
    struct Case {
        const char* name;
        std::initializer_list<Stage> before;
        Stage next;
    };
    const Case cases[] = {
        {"its head found too large", {}, Stage::Closing},
        {"its refusal written, a short body to drain", {Stage::Judging, Stage::Refused}, Stage::Draining},
        {"its refusal written, kept alive", {Stage::Judging, Stage::Refused}, Stage::AtDoor},
        {"its refusal written, lingering", {Stage::Judging, Stage::Refused}, Stage::Closing},
    };
    for (const auto& test : cases) {
        // Budget of 1 + 1 + 2: two slots' worth held by judged heads.
        Door door({1, 1, 1, 1});
        door.strandsLag = true;
        const auto asked = door.Enter(Address(3), false, test.before);
        ASSERT_TRUE(asked) << test.name;
        door.Enter(Address(4), true, {Stage::Judging});
        door.Enter(Address(5), true, {Stage::Judging});
        door.Enter(Address(6), true, {Stage::Judging});
        ASSERT_EQ(door.admission.Staying(), door.admission.DescriptorBudget()) << test.name;
        ASSERT_NE(door.Arrive(Address(7), true), Arrival::Busy) << test.name;
        ASSERT_EQ(door.gaveWay, std::vector<Id>{*asked}) << test.name;
        HttpAdmission::Moves moves;
        EXPECT_EQ(door.admission.Move(*asked, test.next, {}, moves), Moved::GiveWay) << test.name;
        EXPECT_TRUE(door.admission.Consistent()) << test.name;
    }
    // Not taken, a refusal kept alive at a full door ends instead of coming back.
    Door door({1, 4, 1, 1});
    const auto refused = door.Enter(Address(2), true, {Stage::Judging, Stage::Refused});
    door.Holder(Address(3));
    EXPECT_EQ(door.Move(*refused, Stage::AtDoor), Moved::GiveWay);
    EXPECT_FALSE(door.admission.StageOf(*refused));
}

// The descriptor bound: those not asked to give way never pass the budget; those asked and not yet
// closed add their room at most, and past that the acceptor pauses until they close.
TEST(HttpAdmissionTest, ConnectionsGivingWayHoldAFewDescriptorsPastTheBudgetAtMost) {
    Door door({40, 4, 1, 1});
    door.strandsLag = true;
    for (int i = 0; i < 46; ++i) door.Holder(Spread(static_cast<unsigned>(i)));
    ASSERT_EQ(door.admission.Held(), door.admission.DescriptorBudget());
    const std::size_t room = door.admission.GetLimits().takingRoom;
    ASSERT_EQ(room, HttpAdmission::kTakingRoomLeast);
    for (std::size_t i = 0; i < room; ++i) {
        ASSERT_TRUE(door.admission.MayTakeFromBacklog());
        ASSERT_EQ(door.Arrive(kLocal, true), Arrival::Judged);
    }
    EXPECT_EQ(door.admission.Held(), door.admission.DescriptorBudget() + room);
    EXPECT_FALSE(door.admission.MayTakeFromBacklog());
    EXPECT_EQ(door.Arrive(kLocal, true), Arrival::Busy);
    EXPECT_TRUE(door.admission.Consistent());
    door.CloseAsked();
    EXPECT_TRUE(door.admission.MayTakeFromBacklog());
    EXPECT_LE(door.admission.Held(), door.admission.DescriptorBudget());
    EXPECT_TRUE(door.admission.Consistent());
}

// Two threads take from the backlog side by side: each may have looked at the room before the
// other's newcomer arrived. Each keeps one descriptor of the room for the other's, so that two
// newcomers taken on one look each are both admitted, never answered 503 for the other's.
TEST(HttpAdmissionTest, TwoTakersThatLookedAtTheRoomTogetherBothHaveTheirNewcomersAdmitted) {
    HttpAdmission::Limits limits{40, 4, 1, 1};
    limits.takers = 2;
    Door door(limits);
    door.strandsLag = true;
    for (int i = 0; i < 46; ++i) door.Holder(Spread(static_cast<unsigned>(i)));
    ASSERT_EQ(door.admission.Held(), door.admission.DescriptorBudget());
    const std::size_t room = door.admission.GetLimits().takingRoom;
    ASSERT_GE(room, 2u);
    // One took a newcomer alone; then both look, and both take a newcomer on that look, for as
    // long as the room says yes (whether the room left is odd or even).
    ASSERT_EQ(door.Arrive(kLocal, true), Arrival::Judged);
    while (door.admission.MayTakeFromBacklog()) {
        ASSERT_EQ(door.Arrive(kLocal, true), Arrival::Judged) << "the first taker's newcomer";
        ASSERT_EQ(door.Arrive(kLocal, true), Arrival::Judged) << "the second's, taken on the same look";
    }
    EXPECT_LE(door.admission.Held(), door.admission.DescriptorBudget() + room);
    // Past the room itself, a newcomer is answered 503.
    while (door.admission.Held() < door.admission.DescriptorBudget() + room) {
        ASSERT_EQ(door.Arrive(kLocal, true), Arrival::Judged);
    }
    EXPECT_EQ(door.Arrive(kLocal, true), Arrival::Busy);
    EXPECT_TRUE(door.admission.Consistent());
    // A room smaller than the takers would leave them nothing to take at a spent budget.
    HttpAdmission::Limits small{40, 4, 1, 1, 1};
    small.takers = 2;
    EXPECT_EQ(HttpAdmission(small).GetLimits().takingRoom, 2u);
}

// Every connection counts toward the descriptors from its arrival until it is closed: at the door,
// judged, in a slot, in line, out of line and not yet closed.
TEST(HttpAdmissionTest, EveryConnectionHeldCountsTowardTheDescriptorsUntilClosed) {
    Door door({2, 1, 1, 1});
    ASSERT_EQ(door.admission.DescriptorBudget(), 5u);
    const auto handled = door.Enter(Address(2), true, {Stage::Judging});
    ASSERT_EQ(door.AskForSlot(*handled), SlotAnswer::Slot);
    const auto inLine = door.Enter(Address(3), true, {Stage::Judging});
    ASSERT_EQ(door.AskForSlot(*inLine), SlotAnswer::Line);
    door.Holder(Address(4));
    door.Enter(Address(5), true, {Stage::Judging});
    EXPECT_EQ(door.admission.Held(), 4u);
    const auto wait = door.admission.SlotWaitEnded(*inLine, HttpAdmission::TimePoint{} + std::chrono::minutes(5),
                                                   std::chrono::seconds(5), std::chrono::seconds(30));
    EXPECT_EQ(wait.outcome, HttpAdmission::LineWait::Outcome::Leave);
    EXPECT_EQ(door.admission.InLine(), 0u);
    EXPECT_EQ(door.admission.Held(), 4u);
    door.Close(*inLine);
    EXPECT_EQ(door.admission.Held(), 3u);
    EXPECT_TRUE(door.admission.Consistent());
}

// A peer holding more than its share of the slots gives up one whose body is still coming to a
// newcomer in line.
TEST(HttpAdmissionTest, APeerPastItsShareOfTheSlotsGivesOneUpToANewcomerInLine) {
    Door door({8, 4, 2, 1});
    std::vector<Id> bodies;
    for (int i = 0; i < 2; ++i) {
        const auto id = door.Enter(Address(2), true, {Stage::Judging});
        ASSERT_EQ(door.AskForSlot(*id, Stage::ReadingBody), SlotAnswer::Slot);
        bodies.push_back(*id);
    }
    const auto caller = door.Enter(Address(3), true, {Stage::Judging});
    HttpAdmission::Moves moves;
    EXPECT_EQ(door.admission.AskForSlot(*caller, Stage::Handling, {}, moves), SlotAnswer::Line);
    ASSERT_EQ(moves.askedForSlot.size(), 1u);
    EXPECT_EQ(moves.askedForSlot.front().first, bodies[0]);
    HttpAdmission::Moves next;
    door.admission.Move(bodies[0], Stage::Closing, {}, next);
    EXPECT_EQ(next.slotsGranted, std::vector<Id>{*caller});
    EXPECT_TRUE(door.admission.Consistent());
}

// The door's promises against an adversary choosing among idle connections, heads in pieces, whole
// heads without the token, pipelining unread, kept-alive callers, connect-and-close and
// reconnect-at-once, from many addresses and from the caller's own, with valid callers among
// them, taken by two threads each on its own look at the room; each seed a run
// (HttpAdmissionAdversary.h says what it checks after every event). No valid caller is answered 503
// by the door but for the slots.
TEST(HttpAdmissionTest, TheDoorsPromisesHoldAgainstAnAdversaryOverManySeeds) {
    for (HttpAdmission::Limits limits : {HttpAdmission::Limits{8, 4, 2, 1}, HttpAdmission::Limits{40, 16, 8, 2}}) {
        limits.takers = 2;
        Testing::AdmissionAdversary::Totals all;
        for (unsigned seed = 1; seed <= 120; ++seed) {
            std::mt19937 random(seed);
            Testing::AdmissionAdversary adversary(
                limits, [&](std::size_t n) { return static_cast<std::size_t>(random() % n); });
            const std::string failure = adversary.Run(1500);
            ASSERT_EQ(failure, "") << "seed " << seed << ", door of " << limits.doorPlaces;
            const auto& totals = adversary.GetTotals();
            all.callers += totals.callers;
            all.callersServed += totals.callersServed;
            all.callersRefusedAtDoor += totals.callersRefusedAtDoor;
            all.callersRefusedForSlot += totals.callersRefusedForSlot;
            all.refusedOnArrival += totals.refusedOnArrival;
            all.taken += totals.taken;
        }
        EXPECT_GT(all.taken, 0u) << "the adversary fills the door";
        EXPECT_GT(all.refusedOnArrival, 0u) << "whole heads are refused where they arrive";
        EXPECT_GT(all.callersServed, 0u);
        std::printf("door of %zu: %zu callers, %zu served, %zu answered 503 by the door (for the slots), %zu for a slot, "
                    "%zu heads refused on arrival, %zu taken\n",
                    limits.doorPlaces, all.callers, all.callersServed, all.callersRefusedAtDoor, all.callersRefusedForSlot,
                    all.refusedOnArrival, all.taken);
    }
}

}  // namespace
}  // namespace Orvena::Common::IO::HTTP
