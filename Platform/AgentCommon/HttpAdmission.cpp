#include "Platform/AgentCommon/HttpAdmission.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Orvena::Common::IO::HTTP {

HttpAdmission::HttpAdmission(Limits limits) : _limits(limits) {
    _limits.doorPlaces = std::max<std::size_t>(1, _limits.doorPlaces);
    _limits.waitingMax = std::max<std::size_t>(1, _limits.waitingMax);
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

bool HttpAdmission::MayAccept() const {
    return _entries.size() < DescriptorBudget() && _waiting.size() < _limits.waitingMax;
}

HttpAdmission::Arrival HttpAdmission::Arrive(Id id, const Peer& peer, TimePoint now, Moves& moves) {
    if (Find(id) != nullptr) throw std::logic_error("HTTP admission: connection " + std::to_string(id) + " arrived twice");
    const bool room = _atDoor < _limits.doorPlaces && _waiting.empty();
    if (!room && _waiting.size() >= _limits.waitingMax) return Arrival::Busy;
    Entry& entry = _entries[id];
    entry.id = id;
    entry.peer = peer;
    if (room) {
        Change(entry, Stage::AtDoor, now, moves);
        return Arrival::Place;
    }
    Change(entry, Stage::WaitingForPlace, now, moves);
    StartWaiting(entry);
    AskForPlace(entry, moves);
    return Arrival::Waits;
}

HttpAdmission::Moved HttpAdmission::Move(Id id, Stage to, TimePoint now, Moves& moves) {
    Entry* entry = Find(id);
    // A completion queued before the connection closed finds it gone.
    if (entry == nullptr) return Moved::Gone;
    if (!Allowed(entry->stage, to)) {
        throw std::logic_error(std::string("HTTP admission: a connection cannot go from ") + Name(entry->stage) + " to " +
                               Name(to));
    }
    // Asked for its place, it gives it up rather than go on, whatever it was about to do; but a
    // head that has come whole is judged first (refused, it gives way then; let through, it
    // leaves the door and its place goes to the newcomer that asked).
    if (entry->asked == Asked::DoorPlace && to != Stage::Closed && !HeadGoesOn(entry->stage, to)) return Moved::GiveWay;
    Change(*entry, to, now, moves);
    return Moved::Done;
}

// Every count follows the stage here, and only here.
void HttpAdmission::Change(Entry& entry, Stage to, TimePoint now, Moves& moves) {
    const bool placeBefore = HoldsDoorPlace(entry);
    const Stage from = entry.stage;
    entry.stage = to;
    if (to != Stage::Answering) entry.keepsDoorPlace = false;
    const bool placeAfter = HoldsDoorPlace(entry);
    if (placeBefore && !placeAfter) {
        --_atDoor;
        CountDown(_placesPerPeer, entry.peer);
    } else if (!placeBefore && placeAfter) {
        ++_atDoor;
        ++_placesPerPeer[entry.peer];
    }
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
    if (from == Stage::WaitingForPlace) {
        // Closed while waiting, or let in other than by a place given up (which has taken it out
        // of the waiting already).
        const auto waiting = std::find(_waiting.begin(), _waiting.end(), entry.id);
        if (waiting != _waiting.end()) StopWaiting(waiting, entry.peer);
    }
    const Id id = entry.id;
    Reindex(entry);
    if (placeBefore && !placeAfter) PlaceFreed(entry, now, moves);
    if (slotFreed) GrantFreeSlots(now, moves);
    if (GivesWay(to) && to != Stage::AtDoor) AskForWaiting(moves);
    if (to == Stage::AtDoor && entry.readBegun) AskForWaiting(moves);
    if (to == Stage::Closed) _entries.erase(id);
}

// The place `leaving` held goes to the newcomer it was asked for, else to the first waiting; with
// none waiting, it is room.
void HttpAdmission::PlaceFreed(Entry& leaving, TimePoint now, Moves& moves) {
    const std::optional<Id> askedFor = leaving.placeAskedFor;
    leaving.placeAskedFor.reset();
    if (leaving.asked == Asked::DoorPlace) {
        leaving.asked = Asked::Nothing;
        --_placesAsked;
        Reindex(leaving);
    }
    auto waiting = askedFor ? std::find(_waiting.begin(), _waiting.end(), *askedFor) : _waiting.end();
    if (waiting == _waiting.end()) waiting = _waiting.begin();
    if (waiting == _waiting.end()) return;
    Entry* given = Find(*waiting);
    if (given == nullptr) {
        _waiting.erase(waiting);
        return;
    }
    StopWaiting(waiting, given->peer);
    Change(*given, Stage::AtDoor, now, moves);
    moves.placesGiven.push_back(given->id);
}

// A newcomer waiting for a place asks a connection at the door to give its place up. When none can
// be asked (each is asked already for a newcomer before it, or about to take a slot), it waits
// without asking: a place asked for comes within a turn of its strand, and a head being judged
// within moments either leaves the door for a slot (its place then goes to the first waiting) or
// is refused and gives way (AskForWaiting). So a newcomer never waits on a place that cannot come.
void HttpAdmission::AskForPlace(Entry& newcomer, Moves& moves) {
    const Entry* givesWay = PlaceToGive(newcomer.peer);
    newcomer.placeAsked = givesWay != nullptr;
    if (givesWay == nullptr) return;
    Entry& asked = _entries.at(givesWay->id);
    asked.asked = Asked::DoorPlace;
    asked.placeAskedFor = newcomer.id;
    ++_placesAsked;
    Reindex(asked);
    moves.askedForPlace.emplace_back(asked.id, newcomer.peer);
}

// When a connection has come to a stage where it gives way: the newcomers waiting without having
// asked anyone ask now, the first come first.
void HttpAdmission::AskForWaiting(Moves& moves) {
    std::vector<Id> unasked;
    for (const Id id : _waiting) {
        const Entry* newcomer = Find(id);
        if (newcomer != nullptr && !newcomer->placeAsked) unasked.push_back(id);
    }
    for (const Id id : unasked) {
        if (std::find(_waiting.begin(), _waiting.end(), id) == _waiting.end()) continue;
        if (Entry* newcomer = Find(id)) AskForPlace(*newcomer, moves);
    }
}

// One answered already goes first; then one of the peer with the most places and newcomers
// waiting (the newcomer among its own peer's, so that a newcomer whose peer counts the most takes
// its own peer's place); among those, the oldest in its stage. So with peers of one place each,
// the oldest of all goes. A request not yet answered is never taken for a newcomer whose peer
// counts more than its own: while a flood's places are all being judged, or its connections all
// wait, its newcomers wait for places of their own rather than take a lone caller's.
std::size_t HttpAdmission::DemandOf(const Peer& peer) const {
    return CountOf(_placesPerPeer, peer) + CountOf(_waitingPerPeer, peer);
}

// Of each peer only its oldest answered place and its oldest other place can be chosen (its
// demand is the same for all of its places): a look at each peer holding a place that may be
// asked for, not at every connection.
const HttpAdmission::Entry* HttpAdmission::PlaceToGive(const Peer& newcomer) const {
    const std::size_t newcomerDemand = std::max<std::size_t>(1, DemandOf(newcomer));
    std::optional<Id> chosen;
    bool chosenAnswered = false;
    std::size_t chosenDemand = 0;
    TimePoint chosenSince{};
    const auto consider = [&](const std::set<std::pair<TimePoint, Id>>& places, bool answered, std::size_t peerDemand) {
        if (places.empty()) return;
        const auto& [since, id] = *places.begin();
        bool better = !chosen;
        if (!better && answered != chosenAnswered) {
            better = answered;
        } else if (!better && peerDemand != chosenDemand) {
            better = peerDemand > chosenDemand;
        } else if (!better && since != chosenSince) {
            better = since < chosenSince;
        } else if (!better) {
            better = id < *chosen;
        }
        if (better) {
            chosen = id;
            chosenAnswered = answered;
            chosenDemand = peerDemand;
            chosenSince = since;
        }
    };
    for (const auto& [peer, askable] : _askable) {
        const std::size_t peerDemand = DemandOf(peer);
        consider(askable.answered, true, peerDemand);
        if (peerDemand >= newcomerDemand) consider(askable.unanswered, false, peerDemand);
    }
    return chosen ? Find(*chosen) : nullptr;
}

void HttpAdmission::Unindex(Entry& entry) {
    if (!entry.indexed) return;
    const auto peer = _askable.find(entry.peer);
    if (peer != _askable.end()) {
        auto& places = entry.indexed->answered ? peer->second.answered : peer->second.unanswered;
        places.erase({entry.indexed->since, entry.id});
        if (peer->second.answered.empty() && peer->second.unanswered.empty()) _askable.erase(peer);
    }
    entry.indexed.reset();
}

void HttpAdmission::Reindex(Entry& entry) {
    const bool askable = entry.stage != Stage::Closed && MayBeAsked(entry);
    const bool answered = Answered(entry.stage);
    if (askable && entry.indexed && entry.indexed->answered == answered && entry.indexed->since == entry.since) return;
    Unindex(entry);
    if (!askable) return;
    Askable& places = _askable[entry.peer];
    (answered ? places.answered : places.unanswered).insert({entry.since, entry.id});
    entry.indexed = Entry::Indexed{answered, entry.since};
}

void HttpAdmission::StartWaiting(const Entry& entry) {
    _waiting.push_back(entry.id);
    ++_waitingPerPeer[entry.peer];
}

void HttpAdmission::StopWaiting(std::deque<Id>::iterator waiting, const Peer& peer) {
    _waiting.erase(waiting);
    CountDown(_waitingPerPeer, peer);
}

bool HttpAdmission::Consistent() const {
    std::size_t atDoor = 0;
    std::size_t slotsHeld = 0;
    std::map<Peer, std::size_t> places;
    std::map<Peer, std::size_t> slots;
    std::map<Peer, std::size_t> waiting;
    std::map<Peer, Askable> askable;
    for (const auto& [id, entry] : _entries) {
        if (HoldsDoorPlace(entry)) {
            ++atDoor;
            ++places[entry.peer];
        }
        if (HoldsSlot(entry.stage)) {
            ++slotsHeld;
            ++slots[entry.peer];
        }
        const bool mayBeAsked = MayBeAsked(entry);
        if (mayBeAsked != entry.indexed.has_value()) return false;
        if (!mayBeAsked) continue;
        if (entry.indexed->answered != Answered(entry.stage) || entry.indexed->since != entry.since) return false;
        auto& of = askable[entry.peer];
        (Answered(entry.stage) ? of.answered : of.unanswered).insert({entry.since, id});
    }
    for (const Id id : _waiting) {
        const Entry* entry = Find(id);
        if (entry == nullptr || entry->stage != Stage::WaitingForPlace) return false;
        ++waiting[entry->peer];
    }
    const auto sameAskable = [&] {
        if (askable.size() != _askable.size()) return false;
        for (const auto& [peer, of] : askable) {
            const auto found = _askable.find(peer);
            if (found == _askable.end() || found->second.answered != of.answered || found->second.unanswered != of.unanswered) {
                return false;
            }
        }
        return true;
    };
    return atDoor == _atDoor && slotsHeld == _slotsHeld && places == _placesPerPeer && slots == _slotsPerPeer &&
           waiting == _waitingPerPeer && sameAskable();
}

HttpAdmission::SlotAnswer HttpAdmission::AskForSlot(Id id, Stage holding, TimePoint now, Moves& moves) {
    Entry* entry = Find(id);
    if (entry == nullptr) return SlotAnswer::Gone;
    if (SlotsInUse() < _limits.slots && _line.empty()) {
        return Move(id, holding, now, moves) == Moved::Done ? SlotAnswer::Slot : SlotAnswer::Gone;
    }
    if (_line.size() >= _limits.slots) return SlotAnswer::Busy;
    Move(id, Stage::WaitingForSlot, now, moves);
    _line.push_back(id);
    if (const Entry* givesWay = SlotToGive(entry->peer)) {
        Entry& asked = _entries.at(givesWay->id);
        asked.asked = Asked::Slot;
        ++_slotsAsked;
        Reindex(asked);
        moves.askedForSlot.emplace_back(asked.id, entry->peer);
    }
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
    if (entry == nullptr) return Moved::Gone;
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
    return {LineWait::Outcome::Leave};
}

void HttpAdmission::ReadBegun(Id id, Moves& moves) {
    Entry* entry = Find(id);
    if (entry == nullptr || entry->readBegun) return;
    entry->readBegun = true;
    Reindex(*entry);
    if (entry->stage == Stage::AtDoor) AskForWaiting(moves);
}

bool HttpAdmission::LeaveWaiting(Id id) {
    const auto waiting = std::find(_waiting.begin(), _waiting.end(), id);
    if (waiting == _waiting.end()) return false;
    if (const Entry* entry = Find(id)) {
        StopWaiting(waiting, entry->peer);
    } else {
        _waiting.erase(waiting);
    }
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
}

bool HttpAdmission::KeepPlaceAfterAnswer(Id id) {
    Entry* entry = Find(id);
    if (entry == nullptr || entry->stage != Stage::Answering) return false;
    if (entry->keepsDoorPlace) return true;
    if (DoorFull()) return false;
    entry->keepsDoorPlace = true;
    ++_atDoor;
    ++_placesPerPeer[entry->peer];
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
    _waitingPerPeer.clear();
    _askable.clear();
    _placesPerPeer.clear();
    _slotsPerPeer.clear();
    _atDoor = _slotsHeld = _slotsPromised = _slotsAsked = _placesAsked = 0;
}

}  // namespace Orvena::Common::IO::HTTP
