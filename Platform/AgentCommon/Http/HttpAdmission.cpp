#include "Platform/AgentCommon/Http/HttpAdmission.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace Orvena::Common::IO::HTTP {

HttpAdmission::HttpAdmission(Limits limits) : _limits(limits) {
    _limits.doorPlaces = std::max<std::size_t>(1, _limits.doorPlaces);
    _limits.waitingShare = std::max<std::size_t>(1, _limits.waitingShare);
    _limits.slots = std::max<std::size_t>(1, _limits.slots);
    _limits.slotsPerPeer = std::clamp<std::size_t>(_limits.slotsPerPeer, 1, _limits.slots);
}

const char* HttpAdmission::Name(Stage stage) {
    switch (stage) {
        case Stage::New: return "New";
        case Stage::WaitingForPlace: return "WaitingForPlace";
        case Stage::AtDoor: return "AtDoor";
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
    if (from == Stage::Closed) return false;
    if (to == Stage::Closed) return true;
    switch (from) {
        case Stage::New:
            return to == Stage::AtDoor || to == Stage::WaitingForPlace;
        case Stage::WaitingForPlace:
            return to == Stage::AtDoor;
        case Stage::AtDoor:
        case Stage::Judging:
            return to == Stage::Refused || to == Stage::WaitingForSlot || to == Stage::ReadingBody ||
                   to == Stage::Handling || to == Stage::Closing || (from == Stage::AtDoor && to == Stage::Judging);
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

bool HttpAdmission::AtDoorStage(Stage stage) {
    return stage == Stage::AtDoor || stage == Stage::Judging || stage == Stage::Refused || stage == Stage::Draining ||
           stage == Stage::Closing;
}

bool HttpAdmission::HoldsDoorPlace(const Entry& entry) {
    return AtDoorStage(entry.stage) || (entry.stage == Stage::Answering && entry.keepsDoorPlace);
}

bool HttpAdmission::HoldsSlot(Stage stage) {
    return stage == Stage::ReadingBody || stage == Stage::Handling || stage == Stage::Answering;
}

bool HttpAdmission::GivesWay(Stage stage) {
    return stage == Stage::AtDoor || Answered(stage);
}

bool HttpAdmission::MayBeAsked(const Entry& entry) {
    return GivesWay(entry.stage) && entry.asked == Asked::Nothing && (entry.stage != Stage::AtDoor || entry.readBegun);
}

bool HttpAdmission::HeadGoesOn(Stage from, Stage to) {
    const bool toSlotOrLine = to == Stage::WaitingForSlot || to == Stage::ReadingBody || to == Stage::Handling;
    return (from == Stage::AtDoor && (to == Stage::Judging || toSlotOrLine)) || (from == Stage::Judging && toSlotOrLine);
}

bool HttpAdmission::Answered(Stage stage) {
    return stage == Stage::Refused || stage == Stage::Draining || stage == Stage::Closing;
}

std::size_t HttpAdmission::CountOf(const std::map<Peer, std::size_t>& counts, const Peer& peer) {
    const auto held = counts.find(peer);
    return held == counts.end() ? 0 : held->second;
}

void HttpAdmission::CountDown(std::map<Peer, std::size_t>& counts, const Peer& peer) {
    const auto held = counts.find(peer);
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

bool HttpAdmission::DoorFull() const { return _atDoor >= _limits.doorPlaces || !_waiting.empty(); }

std::size_t HttpAdmission::TakablePlaces() const {
    std::size_t takable = _answered.size();
    for (const auto& [peer, door] : _peers) takable += door.takable.size();
    return takable;
}

bool HttpAdmission::MayAccept() const { return _entries.size() < DescriptorBudget(); }

bool HttpAdmission::MayTakeFromBacklog() const {
    return MayAccept() || (!_waiting.empty() && _entries.size() < DescriptorBudget() + kTurnAwayRoom);
}

HttpAdmission::Standing HttpAdmission::StandingOf(const Peer& peer, const PeerDoor& door) {
    return {door.places, door.waiting.size(), door.earlyWaiting, ~*door.waiting.begin(), peer};
}

// Read from the index: the oldest waiting of the address standing highest, the arriving one
// counted among those waiting; when that is the arriving one's address and it has none waiting,
// the arriving one itself (answered as it would have been had the backlog kept it).
const HttpAdmission::Entry* HttpAdmission::NewcomerToTurnAway(const Peer& arriving, bool cameBackEarly) const {
    if (_waitingByStanding.empty()) return nullptr;
    const Standing& highest = *_waitingByStanding.rbegin();
    static const PeerDoor kNone;
    const auto found = _peers.find(arriving);
    const PeerDoor& own = found == _peers.end() ? kNone : found->second;
    const std::uint64_t ownOldest = own.waiting.empty() ? _lastWaitTurn + 1 : *own.waiting.begin();
    const Standing counted{own.places, own.waiting.size() + 1, own.earlyWaiting + (cameBackEarly ? 1 : 0), ~ownOldest,
                           arriving};
    if (counted > highest) return own.waiting.empty() ? nullptr : Find(_waiting.at(ownOldest));
    return Find(_waiting.at(~std::get<3>(highest)));
}

void HttpAdmission::RememberRefusal(const Peer& peer, TimePoint now) {
    const auto [at, added] = _refusedAt.try_emplace(peer, now);
    if (!added) {
        _refusals.erase({at->second, peer});
        at->second = now;
    }
    _refusals.emplace(now, peer);
    while (_refusals.size() > kRefusalsKept) {
        _refusedAt.erase(_refusals.begin()->second);
        _refusals.erase(_refusals.begin());
    }
}

bool HttpAdmission::CameBackEarly(const Peer& peer, TimePoint now) {
    while (!_refusals.empty() && now - _refusals.begin()->first >= kRetryAfter) {
        _refusedAt.erase(_refusals.begin()->second);
        _refusals.erase(_refusals.begin());
    }
    const auto found = _refusedAt.find(peer);
    return found != _refusedAt.end() && now - found->second < kRetryAfter;
}

std::size_t HttpAdmission::PlacesOf(const Peer& peer) const {
    const auto found = _peers.find(peer);
    return found == _peers.end() ? 0 : found->second.places;
}

HttpAdmission::Arrival HttpAdmission::Arrive(Id id, const Peer& peer, TimePoint now, Moves& moves) {
    if (Find(id) != nullptr) throw std::logic_error("HTTP admission: connection " + std::to_string(id) + " arrived twice");
    const bool early = CameBackEarly(peer, now);
    if (_entries.size() >= DescriptorBudget()) {
        const Entry* chosen =
            _entries.size() >= DescriptorBudget() + kTurnAwayRoom ? nullptr : NewcomerToTurnAway(peer, early);
        if (chosen == nullptr) {
            RememberRefusal(peer, now);
            return Arrival::Busy;
        }
        // Held, out of the waiting, until its strand closes it (like one whose wait ended).
        Entry& turned = _entries.at(chosen->id);
        RememberRefusal(turned.peer, now);
        StopWaiting(turned);
        moves.turnedAway.push_back(turned.id);
    }
    const bool room = !DoorFull();
    Entry& entry = _entries[id];
    entry.id = id;
    entry.peer = peer;
    entry.cameBackEarly = early;
    if (room) {
        Change(entry, Stage::AtDoor, now, moves);
        Settle(moves);
        return Arrival::Place;
    }
    Change(entry, Stage::WaitingForPlace, now, moves);
    StartWaiting(entry);
    Settle(moves);
    return Arrival::Waits;
}

void HttpAdmission::CheckMove(const Entry& entry, Stage to) const {
    const auto refuse = [&](const char* why) {
        throw std::logic_error(std::string("HTTP admission: a connection cannot go from ") + Name(entry.stage) + " to " +
                               Name(to) + why);
    };
    if (!Allowed(entry.stage, to)) refuse("");
    // Into the door only into room: a newcomer waiting is given its place by PlaceFreed, never
    // by a move of its own.
    if (AtDoorStage(to) && !HoldsDoorPlace(entry) && DoorFull()) refuse(": the door is full");
    if (HoldsSlot(to) && !HoldsSlot(entry.stage)) {
        const bool promised = entry.stage == Stage::WaitingForSlot && entry.slotPromised;
        if (entry.stage == Stage::WaitingForSlot && !promised) refuse(": no slot was promised to it");
        if (!promised && SlotsInUse() >= _limits.slots) refuse(": every slot is taken");
    }
}

HttpAdmission::Moved HttpAdmission::Move(Id id, Stage to, TimePoint now, Moves& moves) {
    Entry* entry = Find(id);
    // A completion queued before the connection closed finds it gone.
    if (entry == nullptr) return Moved::Gone;
    CheckMove(*entry, to);
    // Its place taken, it gives it up rather than go on, whatever it was about to do; but a head
    // that has come whole is judged first (refused, it gives way then; let through, it leaves
    // the door and its place goes to the newcomer that took it).
    if (entry->asked == Asked::DoorPlace && to != Stage::Closed && !HeadGoesOn(entry->stage, to)) return Moved::GiveWay;
    Change(*entry, to, now, moves);
    Settle(moves);
    return Moved::Done;
}

void HttpAdmission::CountPlace(const Peer& peer, bool holds) {
    PeerOut(peer);
    auto& door = _peers[peer];
    if (holds) {
        ++_atDoor;
        ++door.places;
    } else {
        --_atDoor;
        --door.places;
    }
    PeerIn(peer);
}

// Every count follows the stage here, and only here.
void HttpAdmission::Change(Entry& entry, Stage to, TimePoint now, Moves& moves) {
    const bool placeBefore = HoldsDoorPlace(entry);
    const Stage from = entry.stage;
    entry.stage = to;
    if (to != Stage::Answering) entry.keepsDoorPlace = false;
    const bool placeAfter = HoldsDoorPlace(entry);
    if (placeBefore != placeAfter) CountPlace(entry.peer, placeAfter);
    bool slotFreed = false;
    if (HoldsSlot(from) && !HoldsSlot(to)) {
        --_slotsHeld;
        CountDown(_slotsPerPeer, entry.peer);
        slotFreed = true;
    } else if (!HoldsSlot(from) && HoldsSlot(to)) {
        ++_slotsHeld;
        ++_slotsPerPeer[entry.peer];
    }
    entry.since = now;
    // A newcomer coming to the door has not yet read what it sent.
    if (to == Stage::AtDoor && (from == Stage::New || from == Stage::WaitingForPlace)) entry.readBegun = false;
    if (entry.asked == Asked::Slot && to != Stage::ReadingBody) DropSlotAsk(entry);
    if (from == Stage::WaitingForSlot || to == Stage::Closed) {
        // Out of the line, or closed while a slot was on its way to it: the promise goes back.
        const auto inLine = std::find(_line.begin(), _line.end(), entry.id);
        if (inLine != _line.end()) _line.erase(inLine);
        if (entry.slotPromised) {
            entry.slotPromised = false;
            --_slotsPromised;
            slotFreed = to == Stage::Closed || !HoldsSlot(to);
        }
    }
    // Closed while waiting (a place given up to it has taken it out of the waiting already).
    if (from == Stage::WaitingForPlace) StopWaiting(entry);
    const Id id = entry.id;
    Reindex(entry);
    if (placeBefore && !placeAfter) PlaceFreed(entry, now, moves);
    if (slotFreed) GrantFreeSlots(now, moves);
    if (to == Stage::Closed) _entries.erase(id);
}

// The place `leaving` held goes to the newcomer that took it, else to the first waiting; with
// none waiting, it is room.
void HttpAdmission::PlaceFreed(Entry& leaving, TimePoint now, Moves& moves) {
    const std::optional<Id> takenFor = leaving.placeAskedFor;
    leaving.placeAskedFor.reset();
    if (leaving.asked == Asked::DoorPlace) {
        leaving.asked = Asked::Nothing;
        --_placesAsked;
        Reindex(leaving);
    }
    Entry* given = nullptr;
    if (takenFor) {
        given = Find(*takenFor);
        if (given != nullptr && (given->stage != Stage::WaitingForPlace || given->waitTurn == 0)) given = nullptr;
    }
    if (given == nullptr && !_waiting.empty()) given = Find(_waiting.begin()->second);
    if (given == nullptr) return;
    StopWaiting(*given);
    Change(*given, Stage::AtDoor, now, moves);
    moves.placesGiven.push_back(given->id);
}

void HttpAdmission::TakePlaceFor(Entry& newcomer, const Entry& taken, Moves& moves) {
    Entry& asked = _entries.at(taken.id);
    asked.asked = Asked::DoorPlace;
    asked.placeAskedFor = newcomer.id;
    ++_placesAsked;
    Reindex(asked);
    _untaken.erase(newcomer.waitTurn);
    moves.askedForPlace.emplace_back(asked.id, newcomer.peer);
}

void HttpAdmission::Settle(Moves& moves) {
    while (!_untaken.empty()) {
        const Entry* taken = PlaceToGive();
        if (taken == nullptr) break;
        Entry* newcomer = Find(_untaken.begin()->second);
        if (newcomer == nullptr) {
            _untaken.erase(_untaken.begin());
            continue;
        }
        TakePlaceFor(*newcomer, *taken, moves);
    }
    CheckCounts();
}

void HttpAdmission::CheckCounts() const {
#ifdef ORV_ADMISSION_CHECKS
    // A recount costs a look at every connection, under the server's table lock: after every call
    // while few are held (every test of the server's behaviour), after one call in kRecountEvery
    // past that, so that the floods of the load tests still meet their time bounds.
    constexpr std::size_t kRecountAlways = 256;
    constexpr std::size_t kRecountEvery = 64;
    if (_entries.size() > kRecountAlways && ++_callsSinceRecount < kRecountEvery) return;
    _callsSinceRecount = 0;
    if (!Consistent()) {
        std::fputs("HTTP admission: a count, a bound or the index of places disagrees with a recount\n", stderr);
        std::abort();
    }
#endif
}

// One answered already, the oldest; else, of the addresses holding the most places at the door,
// the oldest place that may be taken. None when those addresses have none that may be taken now.
const HttpAdmission::Entry* HttpAdmission::PlaceToGive() const {
    if (!_answered.empty()) {
        ++_placesLookedAt;
        return Find(_answered.begin()->second);
    }
    if (_peersHolding.empty()) return nullptr;
    const auto most = _takableByPlaces.find(_peersHolding.rbegin()->first);
    if (most == _takableByPlaces.end()) return nullptr;
    ++_placesLookedAt;
    return Find(_peers.at(most->second.begin()->second).takable.begin()->second);
}

void HttpAdmission::PeerOut(const Peer& peer) {
    const auto found = _peers.find(peer);
    if (found == _peers.end()) return;
    const PeerDoor& door = found->second;
    if (door.places > 0) {
        const auto holding = _peersHolding.find(door.places);
        if (--holding->second == 0) _peersHolding.erase(holding);
    }
    if (!door.takable.empty()) {
        const auto level = _takableByPlaces.find(door.places);
        level->second.erase({door.takable.begin()->first, peer});
        if (level->second.empty()) _takableByPlaces.erase(level);
    }
    if (!door.waiting.empty()) _waitingByStanding.erase(StandingOf(peer, door));
}

void HttpAdmission::PeerIn(const Peer& peer) {
    const auto found = _peers.find(peer);
    if (found == _peers.end()) return;
    const PeerDoor& door = found->second;
    if (door.places == 0 && door.takable.empty() && door.waiting.empty()) {
        _peers.erase(found);
        return;
    }
    if (door.places > 0) ++_peersHolding[door.places];
    if (!door.takable.empty()) _takableByPlaces[door.places].insert({door.takable.begin()->first, peer});
    if (!door.waiting.empty()) _waitingByStanding.insert(StandingOf(peer, door));
}

void HttpAdmission::Reindex(Entry& entry) {
    const bool takable = entry.stage != Stage::Closed && MayBeAsked(entry);
    const bool answered = Answered(entry.stage);
    if (takable && entry.indexed && entry.indexed->answered == answered && entry.indexed->since == entry.since) return;
    if (!takable && !entry.indexed) return;
    PeerOut(entry.peer);
    if (entry.indexed) {
        if (entry.indexed->answered) {
            _answered.erase({entry.indexed->since, entry.id});
        } else {
            _peers[entry.peer].takable.erase({entry.indexed->since, entry.id});
        }
        entry.indexed.reset();
    }
    if (takable) {
        (answered ? _answered : _peers[entry.peer].takable).insert({entry.since, entry.id});
        entry.indexed = Entry::Indexed{answered, entry.since};
    }
    PeerIn(entry.peer);
}

void HttpAdmission::StartWaiting(Entry& entry) {
    entry.waitTurn = ++_lastWaitTurn;
    _waiting.emplace(entry.waitTurn, entry.id);
    _untaken.emplace(entry.waitTurn, entry.id);
    PeerOut(entry.peer);
    auto& door = _peers[entry.peer];
    door.waiting.insert(entry.waitTurn);
    if (entry.cameBackEarly) ++door.earlyWaiting;
    PeerIn(entry.peer);
}

void HttpAdmission::StopWaiting(Entry& entry) {
    if (entry.waitTurn == 0) return;
    _waiting.erase(entry.waitTurn);
    _untaken.erase(entry.waitTurn);
    PeerOut(entry.peer);
    auto& door = _peers[entry.peer];
    door.waiting.erase(entry.waitTurn);
    if (entry.cameBackEarly) --door.earlyWaiting;
    PeerIn(entry.peer);
    entry.waitTurn = 0;
}

bool HttpAdmission::Consistent() const {
    std::size_t atDoor = 0;
    std::size_t slotsHeld = 0;
    std::size_t slotsPromised = 0;
    std::size_t slotsAsked = 0;
    std::size_t placesAsked = 0;
    std::map<Peer, PeerDoor> peers;
    std::set<Key> answered;
    std::map<std::uint64_t, Id> waiting;
    std::map<Peer, std::size_t> slots;
    for (const auto& [id, entry] : _entries) {
        if (entry.id != id || entry.stage == Stage::Closed) return false;
        if (HoldsDoorPlace(entry)) {
            ++atDoor;
            ++peers[entry.peer].places;
        }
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
            if (!HoldsDoorPlace(entry)) return false;
            ++placesAsked;
        }
        if (entry.keepsDoorPlace && entry.stage != Stage::Answering) return false;
        // Out of the waiting (its wait ended), a newcomer is held until it closes.
        if (entry.waitTurn != 0 && entry.stage != Stage::WaitingForPlace) return false;
        if (entry.waitTurn != 0) {
            waiting.emplace(entry.waitTurn, id);
            peers[entry.peer].waiting.insert(entry.waitTurn);
            if (entry.cameBackEarly) ++peers[entry.peer].earlyWaiting;
        }
        const bool takable = MayBeAsked(entry);
        if (takable != entry.indexed.has_value()) return false;
        if (!takable) continue;
        if (entry.indexed->answered != Answered(entry.stage) || entry.indexed->since != entry.since) return false;
        (Answered(entry.stage) ? answered : peers[entry.peer].takable).insert({entry.since, id});
    }
    for (const auto& [turn, id] : _untaken) {
        const auto found = _waiting.find(turn);
        if (found == _waiting.end() || found->second != id) return false;
    }
    for (const Id id : _line) {
        const Entry* entry = Find(id);
        if (entry == nullptr || entry->stage != Stage::WaitingForSlot || entry->slotPromised) return false;
    }
    std::map<std::size_t, std::size_t> holding;
    std::map<std::size_t, std::set<std::pair<TimePoint, Peer>>> byPlaces;
    std::set<Standing> byStanding;
    for (const auto& [peer, door] : peers) {
        if (door.places > 0) ++holding[door.places];
        if (!door.takable.empty()) byPlaces[door.places].insert({door.takable.begin()->first, peer});
        if (!door.waiting.empty()) byStanding.insert(StandingOf(peer, door));
    }
    const auto samePeers = [&] {
        if (peers.size() != _peers.size()) return false;
        for (const auto& [peer, door] : peers) {
            const auto found = _peers.find(peer);
            if (found == _peers.end() || found->second.places != door.places || found->second.takable != door.takable ||
                found->second.waiting != door.waiting || found->second.earlyWaiting != door.earlyWaiting) {
                return false;
            }
        }
        return true;
    };
    // The bounds Move keeps.
    const bool bounds = _atDoor <= _limits.doorPlaces && SlotsInUse() <= _limits.slots && _line.size() <= _limits.slots &&
                        _entries.size() <= DescriptorBudget() + kTurnAwayRoom && _placesAsked <= _atDoor &&
                        _slotsAsked <= _slotsHeld;
    // The refusals remembered: both indexes alike (each entry looked at while there are few, so that
    // a recount under a flood from many addresses costs no more than the connections' own).
    const auto refusals = [&] {
        if (_refusals.size() != _refusedAt.size() || _refusals.size() > kRefusalsKept) return false;
        if (_refusals.size() > 256) return true;
        for (const auto& [at, peer] : _refusals) {
            const auto found = _refusedAt.find(peer);
            if (found == _refusedAt.end() || found->second != at) return false;
        }
        return true;
    };
    return bounds && refusals() && atDoor == _atDoor && slotsHeld == _slotsHeld && slotsPromised == _slotsPromised &&
           slotsAsked == _slotsAsked && placesAsked == _placesAsked && slots == _slotsPerPeer && waiting == _waiting &&
           answered == _answered && samePeers() && holding == _peersHolding && byPlaces == _takableByPlaces &&
           byStanding == _waitingByStanding;
}

HttpAdmission::SlotAnswer HttpAdmission::AskForSlot(Id id, Stage holding, TimePoint now, Moves& moves) {
    Entry* entry = Find(id);
    if (entry == nullptr) return SlotAnswer::Gone;
    if (SlotsInUse() < _limits.slots && _line.empty()) {
        return Move(id, holding, now, moves) == Moved::Done ? SlotAnswer::Slot : SlotAnswer::Gone;
    }
    if (_line.size() >= _limits.slots) return SlotAnswer::Busy;
    if (Move(id, Stage::WaitingForSlot, now, moves) != Moved::Done) return SlotAnswer::Gone;
    _line.push_back(id);
    if (const Entry* givesWay = SlotToGive(entry->peer)) {
        Entry& asked = _entries.at(givesWay->id);
        asked.asked = Asked::Slot;
        ++_slotsAsked;
        Reindex(asked);
        moves.askedForSlot.emplace_back(asked.id, entry->peer);
    }
    Settle(moves);
    return SlotAnswer::Line;
}

// Only a body still on its way, of a peer holding more than its share of the slots (and more than
// the newcomer's), the oldest; and no more of them asked than there are newcomers in line.
const HttpAdmission::Entry* HttpAdmission::SlotToGive(const Peer& newcomer) const {
    if (_slotsAsked >= _line.size()) return nullptr;
    const std::size_t newcomerHolds = CountOf(_slotsPerPeer, newcomer);
    const Entry* chosen = nullptr;
    for (const auto& [id, entry] : _entries) {
        if (entry.stage != Stage::ReadingBody || entry.asked != Asked::Nothing) continue;
        const std::size_t holds = CountOf(_slotsPerPeer, entry.peer);
        if (holds <= _limits.slotsPerPeer || (entry.peer != newcomer && holds <= newcomerHolds)) continue;
        if (chosen == nullptr || entry.since < chosen->since || (entry.since == chosen->since && entry.id < chosen->id)) {
            chosen = &entry;
        }
    }
    return chosen;
}

void HttpAdmission::GrantFreeSlots(TimePoint now, Moves& moves) {
    const std::size_t before = moves.slotsGranted.size();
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
    if (inLine == _line.end() || entry == nullptr) return {LineWait::Outcome::NotInLine};
    const TimePoint until = std::min(_lineMoved + bound, entry->since + longest);
    if (until > now) return {LineWait::Outcome::WaitOn, until};
    _line.erase(inLine);
    CheckCounts();
    return {LineWait::Outcome::Leave};
}

void HttpAdmission::ReadBegun(Id id, Moves& moves) {
    Entry* entry = Find(id);
    if (entry == nullptr || entry->readBegun) return;
    entry->readBegun = true;
    Reindex(*entry);
    Settle(moves);
}

bool HttpAdmission::LeaveWaiting(Id id, TimePoint now) {
    Entry* entry = Find(id);
    if (entry == nullptr || entry->waitTurn == 0) return false;
    RememberRefusal(entry->peer, now);
    StopWaiting(*entry);
    CheckCounts();
    return true;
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

void HttpAdmission::KeepSlot(Id id) {
    if (Entry* entry = Find(id)) DropSlotAsk(*entry);
    CheckCounts();
}

bool HttpAdmission::KeepPlaceAfterAnswer(Id id) {
    Entry* entry = Find(id);
    if (entry == nullptr || entry->stage != Stage::Answering) return false;
    if (entry->keepsDoorPlace) return true;
    if (DoorFull()) return false;
    entry->keepsDoorPlace = true;
    CountPlace(entry->peer, true);
    CheckCounts();
    return true;
}

bool HttpAdmission::MayLinger(Id id) const {
    const Entry* entry = Find(id);
    if (entry == nullptr) return false;
    return HoldsDoorPlace(*entry) || !DoorFull();
}

void HttpAdmission::Clear() {
    _entries.clear();
    _waiting.clear();
    _line.clear();
    _untaken.clear();
    _answered.clear();
    _peers.clear();
    _peersHolding.clear();
    _takableByPlaces.clear();
    _waitingByStanding.clear();
    _refusedAt.clear();
    _refusals.clear();
    _slotsPerPeer.clear();
    _atDoor = _slotsHeld = _slotsPromised = _slotsAsked = _placesAsked = 0;
}

}  // namespace Orvena::Common::IO::HTTP
