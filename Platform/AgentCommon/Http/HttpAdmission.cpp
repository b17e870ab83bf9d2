/*
 * Keeps a stage for each HTTP connection and decides from it who may stay, who must give way and
 * who gets a slot next. An arrival or a move is checked against the allowed steps and the limits,
 * then applied by Change, which brings the counts, the age-ordered indexes and the published flags
 * into line with the new stage. When that frees a slot, the front of the line is promised it, and
 * a promise counts as use until it is taken or given back. Nothing is carried out here: requests
 * to other connections are collected in the caller's Moves, and a connection asked to give way
 * stays held until it is moved to Closed.
 */
#include "Platform/AgentCommon/Http/HttpAdmission.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace Orvena::Common::IO::HTTP {

HttpAdmission::HttpAdmission(Limits limits) : _limits(limits) {
    _limits.doorPlaces = std::max<std::size_t>(1, _limits.doorPlaces);
    _limits.wholeHeadShare = std::max<std::size_t>(1, _limits.wholeHeadShare);
    _limits.slots = std::max<std::size_t>(1, _limits.slots);
    // The slots must be raised to at least 1 before this, since std::clamp needs a lower bound no
    // higher than the upper one. With 4 slots, a share of 0 becomes 1 and a share of 9 becomes 4.
    _limits.slotsPerPeer = std::clamp<std::size_t>(_limits.slotsPerPeer, 1, _limits.slots);
    _limits.takers = std::max<std::size_t>(1, _limits.takers);
    // With less room than takers, a full budget would stop the taking before a newcomer could
    // displace anyone: budget 16, 3 takers and room 2 give 18 < 18 in MayTakeFromBacklog, while
    // room 3 gives 18 < 19.
    _limits.takingRoom = std::max(_limits.takers, _limits.takingRoom);
    // The flags start false, so without this a reader of MayTakeFromBacklogSeen would be told no
    // until the first change.
    Publish();
}

const char* HttpAdmission::Name(Stage stage) {
    switch (stage) {
        case Stage::New: return "New";
        case Stage::AtDoor: return "AtDoor";
        case Stage::HeadCome: return "HeadCome";
        case Stage::Judging: return "Judging";
        case Stage::Refused: return "Refused";
        case Stage::Draining: return "Draining";
        case Stage::WaitingForSlot: return "WaitingForSlot";
        case Stage::ReadingBody: return "ReadingBody";
        case Stage::Handling: return "Handling";
        case Stage::Answering: return "Answering";
        case Stage::Closing: return "Closing";
        case Stage::Closed: return "Closed";
    }
    return "?";
}

bool HttpAdmission::Allowed(Stage from, Stage to) {
    // Closed is final, even toward itself, so this test has to come before the one that lets the
    // other stages close.
    if (from == Stage::Closed) return false;
    if (to == Stage::Closed) return true;
    switch (from) {
        case Stage::New:
            return to == Stage::AtDoor || to == Stage::HeadCome;
        case Stage::AtDoor:
        case Stage::HeadCome:
        case Stage::Judging:
            // The last clause lets three stages share one list while barring Judging from going to
            // itself.
            return to == Stage::Refused || to == Stage::WaitingForSlot || to == Stage::ReadingBody ||
                   to == Stage::Handling || to == Stage::Closing || (from != Stage::Judging && to == Stage::Judging);
        case Stage::Refused:
            return to == Stage::Draining || to == Stage::AtDoor || to == Stage::Closing;
        case Stage::Draining:
            return to == Stage::AtDoor || to == Stage::Closing;
        case Stage::WaitingForSlot:
            return to == Stage::ReadingBody || to == Stage::Handling || to == Stage::Closing;
        case Stage::ReadingBody:
            return to == Stage::Handling || to == Stage::Closing;
        case Stage::Handling:
            return to == Stage::Answering;
        case Stage::Answering:
            return to == Stage::AtDoor;
        case Stage::Closing:
        case Stage::Closed:
            return false;
    }
    return false;
}

bool HttpAdmission::HoldsDoorPlace(const Entry& entry) {
    // An Answering connection may hold a slot and a place together. Its place is counted already,
    // so its later step to AtDoor leaves _atDoor as it was.
    return entry.stage == Stage::AtDoor || (entry.stage == Stage::Answering && entry.keepsDoorPlace);
}

bool HttpAdmission::HoldsSlot(Stage stage) {
    return stage == Stage::ReadingBody || stage == Stage::Handling || stage == Stage::Answering;
}

bool HttpAdmission::Answered(Stage stage) {
    return stage == Stage::Refused || stage == Stage::Draining || stage == Stage::Closing;
}

bool HttpAdmission::Takable(const Entry& entry) {
    // A place kept while answering fills the door but is not on offer, so a door full of such
    // places leaves a newcomer that needs one with Busy.
    return (entry.stage == Stage::AtDoor || Answered(entry.stage)) && entry.asked == Asked::Nothing;
}

bool HttpAdmission::HeadGoesOn(Stage from, Stage to) {
    const bool toSlotOrLine = to == Stage::WaitingForSlot || to == Stage::ReadingBody || to == Stage::Handling;
    return ((from == Stage::AtDoor || from == Stage::HeadCome) && (to == Stage::Judging || toSlotOrLine)) ||
           (from == Stage::Judging && toSlotOrLine);
}

std::size_t HttpAdmission::CountOf(const std::map<Peer, std::size_t>& counts, const Peer& peer) {
    const auto held = counts.find(peer);
    return held == counts.end() ? 0 : held->second;
}

void HttpAdmission::CountDown(std::map<Peer, std::size_t>& counts, const Peer& peer) {
    const auto held = counts.find(peer);
    // A count that reaches zero is erased, so the map lists only peers holding slots. Consistent
    // compares it with a fresh map, where a leftover zero would show as a difference.
    if (held != counts.end() && --held->second == 0) counts.erase(held);
}

HttpAdmission::Entry* HttpAdmission::Find(Id id) {
    const auto found = _entries.find(id);
    return found == _entries.end() ? nullptr : &found->second;
}

const HttpAdmission::Entry* HttpAdmission::Find(Id id) const {
    const auto found = _entries.find(id);
    return found == _entries.end() ? nullptr : &found->second;
}

std::optional<HttpAdmission::Stage> HttpAdmission::StageOf(Id id) const {
    const Entry* entry = Find(id);
    if (entry == nullptr) return std::nullopt;
    return entry->stage;
}

// Places asked for no longer count, though their holders have not closed yet: with 8 places, 8
// held and 1 of them asked for, 7 stay and one newcomer fits.
bool HttpAdmission::DoorFull() const { return PlacesStaying() >= _limits.doorPlaces; }

// The door's one rule of room: a connection comes to it (or keeps a place there) into a place it
// holds already, or into a free one; a newcomer's arrival has taken the place it needs first.
bool HttpAdmission::HasRoomAtDoor(const Entry& entry) const { return HoldsDoorPlace(entry) || !DoorFull(); }

bool HttpAdmission::MayTakeFromBacklog() const {
    // With budget 16, room 4 and 2 takers, 18 held gives 19 < 20 and one more may be taken; 19
    // held gives 20 < 20 and none may. Two threads that both saw 18 end at 20, the most that
    // Arrive lets in.
    return _entries.size() + (_limits.takers - 1) < DescriptorBudget() + _limits.takingRoom;
}

void HttpAdmission::Publish() {
    // Relaxed order is enough because no other data is reached through these flags. The counts
    // must be up to date before this runs.
    _judgeOnArrivalSeen.store(JudgeOnArrival(), std::memory_order_relaxed);
    _mayTakeSeen.store(MayTakeFromBacklog(), std::memory_order_relaxed);
}

// What it lacks, the newcomer takes; what cannot be taken, it is answered for at once.
HttpAdmission::Arrival HttpAdmission::Arrive(Id id, const Peer& peer, bool headCome, TimePoint now, Moves& moves,
                                             bool judged) {
    // Thrown before anything changes. Going on with a held id would overwrite a live entry below
    // while its old counts and index key remained.
    if (Find(id) != nullptr) throw std::logic_error("HTTP admission: connection " + std::to_string(id) + " arrived twice");
    if (headCome && !judged && JudgeOnArrival()) return Arrival::JudgeFirst;
    // This ceiling covers everything held, those asked to give way included: with budget 16 and
    // room 4, the twentieth connection can come in and the next is Busy.
    if (_entries.size() >= DescriptorBudget() + _limits.takingRoom) return Arrival::Busy;
    const bool needPlace = !headCome && DoorFull();
    const bool needDescriptor = Staying() >= DescriptorBudget();
    // One taken connection meets both needs, since one at the door gives up its descriptor along
    // with its place. An arrival therefore asks at most one other to go.
    if (needPlace || needDescriptor) {
        const Entry* taken = ToTake(needPlace);
        if (taken == nullptr) return Arrival::Busy;
        Take(*taken, peer, moves);
    }
    // The entry is made only after the last Busy answer, so a newcomer turned away leaves nothing
    // behind.
    Entry& entry = _entries[id];
    entry.id = id;
    entry.peer = peer;
    const Stage to = headCome ? Stage::HeadCome : Stage::AtDoor;
    CheckMove(entry, to);
    Change(entry, to, now, moves);
    CheckCounts();
    return headCome ? Arrival::Judged : Arrival::Place;
}

// A place the oldest; a descriptor alone the oldest answered first, since it is done with.
const HttpAdmission::Entry* HttpAdmission::ToTake(bool needPlace) const {
    // The sets are ordered by time and then id, so begin() is the oldest and equal times go to the
    // lower id. When a place is needed, answered connections are passed over even if the door
    // offers none, since they hold no place.
    if (!needPlace && !_answered.empty()) return Find(_answered.begin()->second);
    if (!_open.empty()) return Find(_open.begin()->second);
    return nullptr;
}

// The connection keeps its stage and entry; only the counts shift. Staying drops by one at once,
// which gives the newcomer its room before the other has closed, and Reindex takes it off offer so
// that it is not asked twice.
void HttpAdmission::Take(const Entry& taken, const Peer& newcomer, Moves& moves) {
    Entry& asked = _entries.at(taken.id);
    asked.asked = Asked::DoorPlace;
    ++_placesAsked;
    if (HoldsDoorPlace(asked)) ++_placesAskedAtDoor;
    Reindex(asked);
    Publish();
    moves.askedForPlace.emplace_back(asked.id, newcomer);
}

void HttpAdmission::CheckMove(const Entry& entry, Stage to) const {
    const auto refuse = [&](const char* why) {
        throw std::logic_error(std::string("HTTP admission: a connection cannot go from ") + Name(entry.stage) + " to " +
                               Name(to) + why);
    };
    if (!Allowed(entry.stage, to)) refuse("");
    // Into the door only into room (a newcomer's arrival has taken the place it needs first).
    if (to == Stage::AtDoor && !HasRoomAtDoor(entry)) refuse(": the door is full");
    // Checked only on entry to the slots; ReadingBody to Handling keeps the slot it has. A
    // promised connection passes even at the limit, because its slot is in SlotsInUse already: 3
    // held and 1 promised fill 4 slots, and taking the promise adds nothing.
    if (HoldsSlot(to) && !HoldsSlot(entry.stage)) {
        const bool promised = entry.stage == Stage::WaitingForSlot && entry.slotPromised;
        if (entry.stage == Stage::WaitingForSlot && !promised) refuse(": no slot was promised to it");
        if (!promised && SlotsInUse() >= _limits.slots) refuse(": every slot is taken");
    }
}

// GiveWay changes nothing: the connection keeps its stage, counts and ask until the caller moves
// it to Closed.
HttpAdmission::Moved HttpAdmission::Move(Id id, Stage to, TimePoint now, Moves& moves) {
    Entry* entry = Find(id);
    // A completion queued before the connection closed finds it gone.
    if (entry == nullptr) return Moved::Gone;
    // Refused and kept alive, it comes back to the door only into room; else it ends.
    if (to == Stage::AtDoor && Answered(entry->stage) && !HasRoomAtDoor(*entry)) return Moved::GiveWay;
    // This runs after the full-door case above, which it would turn into a throw, and before the
    // ask below, so a step that is not allowed throws for an asked connection too.
    CheckMove(*entry, to);
    // Taken, it gives way rather than go on, whatever it was about to do; but a head that has come
    // whole is judged first (refused, it gives way then; let through, it goes on).
    if (entry->asked == Asked::DoorPlace && to != Stage::Closed && !HeadGoesOn(entry->stage, to)) return Moved::GiveWay;
    Change(*entry, to, now, moves);
    CheckCounts();
    return Moved::Done;
}

// Every count follows the stage here, and only here.
void HttpAdmission::Change(Entry& entry, Stage to, TimePoint now, Moves& moves, bool keepDoorPlace) {
    // The state before the change is read first, because HoldsDoorPlace and SlotsInUse look at
    // fields that the lines below overwrite.
    const Stage from = entry.stage;
    const bool placeBefore = HoldsDoorPlace(entry);
    const std::size_t slotsInUseBefore = SlotsInUse();
    entry.stage = to;
    // Cleared before placeAfter is worked out: on the way to AtDoor the stage itself then holds
    // the place, and on the way to Closed the place is let go.
    if (to != Stage::Answering) entry.keepsDoorPlace = false;
    if (keepDoorPlace && to == Stage::Answering) entry.keepsDoorPlace = true;
    const bool placeAfter = HoldsDoorPlace(entry);
    const bool headBefore = from == Stage::HeadCome || from == Stage::Judging;
    const bool headAfter = to == Stage::HeadCome || to == Stage::Judging;
    if (headBefore != headAfter) {
        if (headAfter) ++_headsCome; else --_headsCome;
    }
    const bool taken = entry.asked == Asked::DoorPlace;
    if (placeBefore != placeAfter) {
        if (placeAfter) ++_atDoor; else --_atDoor;
        // A taken connection leaving the door to be judged lowers both counters, so the places
        // staying do not move: 8 held less 1 asked is 7, and so is 7 less 0.
        if (taken) {
            if (placeAfter) ++_placesAskedAtDoor; else --_placesAskedAtDoor;
        }
    }
    // Taken, let through to a slot or the line: it goes on there, in the slots' share; or gone.
    if (taken && (to == Stage::Closed || to == Stage::WaitingForSlot || HoldsSlot(to))) {
        // With the ask forgotten, Staying rises by one again. A move to Judging keeps the ask, so
        // that a refusal there still ends in GiveWay.
        entry.asked = Asked::Nothing;
        --_placesAsked;
    }
    if (HoldsSlot(from) && !HoldsSlot(to)) {
        --_slotsHeld;
        CountDown(_slotsPerPeer, entry.peer);
    } else if (!HoldsSlot(from) && HoldsSlot(to)) {
        ++_slotsHeld;
        ++_slotsPerPeer[entry.peer];
    }
    // Set before Reindex, which builds the new key from it; the old key is still in entry.indexed.
    entry.since = now;
    // The ask was for a body still coming. Left standing, it would keep _slotsAsked too high and
    // SlotToGive would ask too few others.
    if (entry.asked == Asked::Slot && to != Stage::ReadingBody) DropSlotAsk(entry);
    if (from == Stage::WaitingForSlot || to == Stage::Closed) {
        // Out of the line, or closed while a slot was on its way to it: the promise goes back.
        const auto inLine = std::find(_line.begin(), _line.end(), entry.id);
        if (inLine != _line.end()) _line.erase(inLine);
        // A promised connection has left _line already, so its promise is undone apart from the
        // search above. Taking the slot swaps the promise for a held slot and use stays equal;
        // closing instead lowers use by one, and the last line of this method passes the slot on.
        if (entry.slotPromised) {
            entry.slotPromised = false;
            --_slotsPromised;
        }
    }
    // Copied because the erase destroys the entry. Reindex has to come before the erase, or a key
    // would stay in the index for an id that Find no longer knows.
    const Id id = entry.id;
    Reindex(entry);
    if (to == Stage::Closed) _entries.erase(id);
    // Publishing before the grants is enough, since a promise alters none of the counts the flags
    // are worked out from.
    Publish();
    if (SlotsInUse() < slotsInUseBefore) GrantFreeSlots(now, moves);
}

void HttpAdmission::Reindex(Entry& entry) {
    const bool takable = entry.stage != Stage::Closed && Takable(entry);
    const bool answered = Answered(entry.stage);
    const Key key{entry.since, entry.id};
    if (takable && entry.indexed == key && entry.indexedAnswered == answered) return;
    // Erased by the stored key, not the one just built: the time may have changed already, and the
    // new key would leave the old one behind.
    if (entry.indexed) {
        (entry.indexedAnswered ? _answered : _open).erase(*entry.indexed);
        entry.indexed.reset();
    }
    if (takable) {
        (answered ? _answered : _open).insert(key);
        entry.indexed = key;
        entry.indexedAnswered = answered;
    }
}

void HttpAdmission::CheckCounts() const {
#ifdef ORV_ADMISSION_CHECKS
    // A recount costs a look at every connection, under the server's table lock: after every call
    // while few are held (every test of the server's behaviour), after one call in kRecountEvery
    // past that, so that the floods of the load tests still meet their time bounds.
    constexpr std::size_t kRecountAlways = 256;
    constexpr std::size_t kRecountEvery = 64;
    // The counter advances only above the threshold, where 63 calls pass and the 64th recounts.
    if (_entries.size() > kRecountAlways && ++_callsSinceRecount < kRecountEvery) return;
    _callsSinceRecount = 0;
    if (!Consistent()) {
        std::fputs("HTTP admission: a count, a bound or the index of what may be taken disagrees with a recount\n", stderr);
        std::abort();
    }
#endif
}

bool HttpAdmission::Consistent() const {
    std::size_t atDoor = 0;
    std::size_t headsCome = 0;
    std::size_t slotsHeld = 0;
    std::size_t slotsPromised = 0;
    std::size_t slotsAsked = 0;
    std::size_t placesAsked = 0;
    std::size_t placesAskedAtDoor = 0;
    std::set<Key> open;
    std::set<Key> answered;
    std::map<Peer, std::size_t> slots;
    for (const auto& [id, entry] : _entries) {
        // New exists only inside Arrive, between making the entry and its first Change, so finding
        // it here is an error.
        if (entry.id != id || entry.stage == Stage::Closed || entry.stage == Stage::New) return false;
        if (HoldsDoorPlace(entry)) ++atDoor;
        if (entry.stage == Stage::HeadCome || entry.stage == Stage::Judging) ++headsCome;
        if (HoldsSlot(entry.stage)) {
            ++slotsHeld;
            ++slots[entry.peer];
        }
        if (entry.slotPromised) {
            if (entry.stage != Stage::WaitingForSlot) return false;
            ++slotsPromised;
        }
        if (entry.asked == Asked::Slot) {
            if (entry.stage != Stage::ReadingBody) return false;
            ++slotsAsked;
        }
        if (entry.asked == Asked::DoorPlace) {
            // Taken: at the door, answered, or its head come whole and being judged.
            if (entry.stage != Stage::AtDoor && entry.stage != Stage::Judging && !Answered(entry.stage)) return false;
            ++placesAsked;
            if (HoldsDoorPlace(entry)) ++placesAskedAtDoor;
        }
        if (entry.keepsDoorPlace && entry.stage != Stage::Answering) return false;
        const bool takable = Takable(entry);
        // Being on offer and being indexed must agree both ways. Keys left behind by erased
        // entries are caught by comparing the whole sets at the end.
        if (takable != entry.indexed.has_value()) return false;
        if (!takable) continue;
        if (entry.indexedAnswered != Answered(entry.stage) || *entry.indexed != Key{entry.since, id}) return false;
        (Answered(entry.stage) ? answered : open).insert({entry.since, id});
    }
    // Checked one way only. A waiting connection may be out of the line without a promise: in
    // AskForSlot between its Move and the push, or after SlotWaitEnded has answered Leave.
    for (const Id id : _line) {
        const Entry* entry = Find(id);
        if (entry == nullptr || entry->stage != Stage::WaitingForSlot || entry->slotPromised) return false;
    }
    // The bounds Move and Arrive keep.
    const bool bounds = _atDoor - _placesAskedAtDoor <= _limits.doorPlaces && SlotsInUse() <= _limits.slots &&
                        _line.size() <= _limits.slots && _entries.size() <= DescriptorBudget() + _limits.takingRoom &&
                        _placesAskedAtDoor <= _atDoor && _placesAskedAtDoor <= _placesAsked && _slotsAsked <= _slotsHeld;
    // Comparing the published flags as well catches a count that was changed with no Publish after
    // it.
    return bounds && atDoor == _atDoor && headsCome == _headsCome && slotsHeld == _slotsHeld && slotsPromised == _slotsPromised &&
           slotsAsked == _slotsAsked && placesAsked == _placesAsked && placesAskedAtDoor == _placesAskedAtDoor &&
           slots == _slotsPerPeer && open == _open && answered == _answered && JudgeOnArrivalSeen() == JudgeOnArrival() &&
           MayTakeFromBacklogSeen() == MayTakeFromBacklog();
}

HttpAdmission::SlotAnswer HttpAdmission::AskForSlot(Id id, Stage holding, TimePoint now, Moves& moves) {
    Entry* entry = Find(id);
    if (entry == nullptr) return SlotAnswer::Gone;
    // A free slot alone is not enough: the line must be empty too, or a new request would overtake
    // those waiting.
    if (SlotsInUse() < _limits.slots && _line.empty()) {
        return Move(id, holding, now, moves) == Moved::Done ? SlotAnswer::Slot : SlotAnswer::Gone;
    }
    // The line holds no more than there are slots, so with 4 slots a fifth waiter is Busy. Its
    // stage is left as it was, for the caller to move on.
    if (_line.size() >= _limits.slots) return SlotAnswer::Busy;
    if (Move(id, Stage::WaitingForSlot, now, moves) != Moved::Done) return SlotAnswer::Gone;
    // Added after the move, so an id that did not reach WaitingForSlot is not left in line, and
    // before SlotToGive, which counts this newcomer in the line's length.
    _line.push_back(id);
    // The slot asked for is not reserved for this request: once free, it goes to the front of the
    // line.
    if (const Entry* givesWay = SlotToGive(entry->peer)) {
        Entry& asked = _entries.at(givesWay->id);
        asked.asked = Asked::Slot;
        ++_slotsAsked;
        Reindex(asked);
        moves.askedForSlot.emplace_back(asked.id, entry->peer);
    }
    CheckCounts();
    return SlotAnswer::Line;
}

// Only a body still on its way, of a peer holding more than its share of the slots (and more than
// the newcomer's), the oldest; and no more of them asked than there are newcomers in line.
const HttpAdmission::Entry* HttpAdmission::SlotToGive(const Peer& newcomer) const {
    // Compared with >= because the line can shrink while asks stand, when a waiter closes or its
    // wait ends.
    if (_slotsAsked >= _line.size()) return nullptr;
    const std::size_t newcomerHolds = CountOf(_slotsPerPeer, newcomer);
    const Entry* chosen = nullptr;
    for (const auto& [id, entry] : _entries) {
        if (entry.stage != Stage::ReadingBody || entry.asked != Asked::Nothing) continue;
        const std::size_t holds = CountOf(_slotsPerPeer, entry.peer);
        // With a share of 2, a peer holding 3 gives one up to a newcomer whose peer holds 1, but
        // not to one of another peer also holding 3. A newcomer's own peer is bound by the share
        // alone.
        if (holds <= _limits.slotsPerPeer || (entry.peer != newcomer && holds <= newcomerHolds)) continue;
        // The map has no order of its own, so the id settles equal times and the choice does not
        // hang on iteration.
        if (chosen == nullptr || entry.since < chosen->since || (entry.since == chosen->since && entry.id < chosen->id)) {
            chosen = &entry;
        }
    }
    return chosen;
}

void HttpAdmission::GrantFreeSlots(TimePoint now, Moves& moves) {
    // The caller's Moves may hold earlier grants, so the size tells whether this call added one.
    // Only then does _lineMoved advance, which lengthens the waits in SlotWaitEnded.
    const std::size_t before = moves.slotsGranted.size();
    // Every promise raises SlotsInUse, which ends the loop: with 4 slots, 3 in use and 2 in line,
    // the first is promised one and the second waits on.
    while (!_line.empty() && SlotsInUse() < _limits.slots) {
        const Id id = _line.front();
        _line.pop_front();
        if (Entry* entry = Find(id)) {
            entry->slotPromised = true;
            ++_slotsPromised;
            moves.slotsGranted.push_back(id);
        }
    }
    if (moves.slotsGranted.size() != before) _lineMoved = now;
}

HttpAdmission::Moved HttpAdmission::TakePromisedSlot(Id id, Stage holding, TimePoint now, Moves& moves) {
    Entry* entry = Find(id);
    // Only a slot promised is taken (its promise went back if it left the line meanwhile).
    if (entry == nullptr || !entry->slotPromised) return Moved::Gone;
    return Move(id, holding, now, moves);
}

HttpAdmission::LineWait HttpAdmission::SlotWaitEnded(Id id, TimePoint now, std::chrono::steady_clock::duration bound,
                                                     std::chrono::steady_clock::duration longest) {
    const auto inLine = std::find(_line.begin(), _line.end(), id);
    const Entry* entry = Find(id);
    // A connection already promised a slot is out of the line and gets this answer too, so it is
    // not sent away while its slot is coming.
    if (inLine == _line.end() || entry == nullptr) return {LineWait::Outcome::NotInLine};
    // In line since second 100, last grant at 112, bound 5 and longest 20: the earlier of 117 and
    // 120 is 117, so a call at 115 waits on and one at 117 leaves. A grant older than its arrival
    // gives no extra time, so the caller must let the first bound pass before asking.
    const TimePoint until = std::min(_lineMoved + bound, entry->since + longest);
    if (until > now) return {LineWait::Outcome::WaitOn, until};
    // Only the line is changed. The stage stays WaitingForSlot until the caller moves the
    // connection on.
    _line.erase(inLine);
    CheckCounts();
    return {LineWait::Outcome::Leave};
}

HttpAdmission::Asked HttpAdmission::AskOf(Id id) const {
    const Entry* entry = Find(id);
    return entry == nullptr ? Asked::Nothing : entry->asked;
}

void HttpAdmission::DropSlotAsk(Entry& entry) {
    if (entry.asked != Asked::Slot) return;
    --_slotsAsked;
    entry.asked = Asked::Nothing;
    Reindex(entry);
}

// Withdrawing the ask picks nobody else in its place; the newcomer stays in line, and a later
// AskForSlot may ask another.
void HttpAdmission::KeepSlot(Id id) {
    if (Entry* entry = Find(id)) DropSlotAsk(*entry);
    CheckCounts();
}

bool HttpAdmission::KeepPlaceAfterAnswer(Id id) {
    Entry* entry = Find(id);
    if (entry == nullptr || entry->stage != Stage::Answering) return false;
    if (entry->keepsDoorPlace) return true;
    // The place is secured now because an Answering connection without one that moves to AtDoor at
    // a full door makes Move throw, not answer GiveWay.
    if (!HasRoomAtDoor(*entry)) return false;
    // Still answering, from when it began, now with a place kept: counted where every count is.
    Moves none;
    // Calls Change directly, as Move does not allow Answering to itself. No slot comes free by it,
    // so the local Moves stays empty.
    Change(*entry, Stage::Answering, entry->since, none, true);
    CheckCounts();
    return true;
}

// Goes past Change, so nobody is promised a slot on the way. A later Move for an id from before
// finds no entry and answers Gone.
void HttpAdmission::Clear() {
    _entries.clear();
    _line.clear();
    _open.clear();
    _answered.clear();
    _slotsPerPeer.clear();
    _atDoor = _headsCome = _slotsHeld = _slotsPromised = _slotsAsked = _placesAsked = _placesAskedAtDoor = 0;
    Publish();
}

}  // namespace Orvena::Common::IO::HTTP
