#include "CORE/ActionSystem/Scheduler/Scheduler.h"

#include <limits>
#include <stdexcept>

#include <boost/format.hpp>

#include "CORE/ActionSystem/ActionSystemConstants.h"
#include "CORE/ActionSystem/ActionSystemLog.h"

namespace Orvena::CORE {

using ActionSystemConstants::kTicksPerSecond;

namespace {

const char* const kAlreadyExists = "Scheduler::AddSchedule Schedule already exists";
const char* const kNotInFuture = "FATAL ERROR Scheduler::ReschedulePeriodicSchedule: NextExecution MUST in the future";

}  // namespace

Scheduler::Scheduler(std::weak_ptr<IWorkerInputQueue> worker) : _worker(std::move(worker)) {}

Scheduler::~Scheduler() {
    AS_DBG(">>");
    try {
        std::lock_guard<std::mutex> guard(_listMutex);
        _byId.clear();
        _list.clear();
    } catch (...) {
        AS_ERR("!");
    }
    AS_DBG("<<");
}

int Scheduler::GetSchedulesCount() {
    std::lock_guard<std::mutex> guard(_listMutex);
    return static_cast<int>(_list.size());
}

std::int64_t Scheduler::NextOnGrid(std::int64_t next, std::int64_t periodSeconds, std::int64_t passTime) {
    // 128-bit arithmetic: a schedule stored long ago (or far off) must not wrap around.
    using Wide = __int128;
    if (periodSeconds <= 0) throw std::logic_error(kNotInFuture);
    const Wide step = static_cast<Wide>(periodSeconds) * kTicksPerSecond;
    const Wide elapsed = (static_cast<Wide>(passTime) - next) / kTicksPerSecond;
    const Wide k = elapsed / periodSeconds;
    Wide candidate = next + k * step;
    if (candidate <= passTime) candidate += step;
    if (candidate <= passTime || candidate > std::numeric_limits<std::int64_t>::max()) {
        throw std::logic_error(kNotInFuture);
    }
    return static_cast<std::int64_t>(candidate);
}

bool Scheduler::IsExpired(std::int64_t next, std::int64_t expirationSeconds, std::int64_t passTime) {
    if (expirationSeconds <= 0) return false;
    return static_cast<__int128>(next) + static_cast<__int128>(expirationSeconds) * kTicksPerSecond < passTime;
}

void Scheduler::Insert(Common::Schedule&& schedule) {
    const std::uint32_t actionId = schedule.actionId;
    const std::int64_t next = schedule.nextExecution.time_since_epoch().count();
    auto position = _list.emplace(next, std::move(schedule));
    _byId.emplace(actionId, position);
}

void Scheduler::AddSchedule(Common::Schedule schedule) {
    if (schedule.period < 0 || schedule.period > ActionSystemConstants::kMaxScheduleSeconds) {
        throw std::invalid_argument((boost::format("Scheduler::AddSchedule period %1% of ActionId %2% cannot be fired") %
                                     schedule.period % schedule.actionId)
                                        .str());
    }
    std::lock_guard<std::mutex> guard(_listMutex);
    if (_byId.count(schedule.actionId) != 0) {
        AS_ERR(kAlreadyExists);
        throw std::runtime_error(kAlreadyExists);
    }
    const std::uint32_t actionId = schedule.actionId;
    Insert(std::move(schedule));
    // The clock waits for the earliest schedule only: a later one changes nothing for it.
    if (_newScheduleCallback && _list.begin()->second.actionId == actionId) _newScheduleCallback();
}

bool Scheduler::DeleteSchedule(std::uint32_t actionId) {
    std::lock_guard<std::mutex> guard(_listMutex);
    auto entry = _byId.find(actionId);
    if (entry == _byId.end()) return false;
    _list.erase(entry->second);
    _byId.erase(entry);
    AS_VER("Scheduler has been deleted");
    return true;
}

std::int64_t Scheduler::GetNextExecutionTime() {
    std::lock_guard<std::mutex> guard(_listMutex);
    if (_list.empty()) {
        return (Common::Now() + std::chrono::duration_cast<Common::Ticks>(ActionSystemConstants::kIdleSchedulerLookAhead))
            .time_since_epoch()
            .count();
    }
    return _list.begin()->first;
}

void Scheduler::SetNewScheduleCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(_listMutex);
    _newScheduleCallback = std::move(callback);
}

void Scheduler::ClearNewScheduleCallback() {
    std::lock_guard<std::mutex> guard(_listMutex);
    _newScheduleCallback = nullptr;
}

std::shared_ptr<Common::Schedule> Scheduler::GetSchedule(std::uint32_t actionId) {
    std::lock_guard<std::mutex> guard(_listMutex);
    auto entry = _byId.find(actionId);
    if (entry == _byId.end()) return nullptr;
    return std::make_shared<Common::Schedule>(entry->second->second);
}

Scheduler::List::node_type Scheduler::NextReadyForExecution(std::int64_t passTime) {
    AS_SYS("!");
    if (_list.empty() || _list.begin()->first > passTime) return {};
    auto node = _list.extract(_list.begin());
    _byId.erase(node.mapped().actionId);
    AS_SYS(boost::format("new ready for execution ActionCode %d ActionId %d") % node.mapped().actionCode %
           node.mapped().actionId);
    return node;
}

void Scheduler::ReschedulePeriodicSchedule(List::node_type node, std::int64_t next) {
    node.key() = next;
    node.mapped().nextExecution = Common::TimePoint(Common::Ticks(next));
    const std::uint32_t actionId = node.mapped().actionId;
    auto position = _list.insert(std::move(node));
    _byId.emplace(actionId, position);
}

void Scheduler::SendActionToRunner(const Common::Schedule& schedule) {
    if (auto worker = _worker.lock()) {
        AS_DBG(boost::format("ActionId %1%, ActionCode %2%") % schedule.actionId % schedule.actionCode);
        worker->PushAction(schedule);
    } else {
        AS_ERR("Output queue does not exist");
    }
}

void Scheduler::Refresh(std::int64_t now) {
    std::unique_lock<std::mutex> refresh(_refreshMutex, std::try_to_lock);
    if (!refresh.owns_lock()) {
        AS_SYS("Busy");
        return;
    }
    AS_VER(boost::format("pending schedules %d") % GetSchedulesCount());
    for (;;) {
        // Each due schedule is taken out, moved on and fired in one hold of the list mutex, so
        // a periodic schedule is never missing from the list while its response is looked up,
        // and a delete finds it either before the pass or at its new time.
        std::lock_guard<std::mutex> guard(_listMutex);
        List::node_type node = NextReadyForExecution(now);
        if (node.empty()) break;
        const Common::Schedule& schedule = node.mapped();
        // One failing schedule must not stop the others from firing.
        try {
            const bool expired = IsExpired(schedule.nextExecution.time_since_epoch().count(), schedule.expiration, now);
            if (schedule.expiration > 0) {
                AS_SYS(boost::format("ActionCode %d ActionId %d is expired %s") % schedule.actionCode %
                       schedule.actionId % (expired ? "1" : "0"));
            }
            // A periodic schedule whose next point cannot be found, or whose id came back in the
            // meantime, is neither fired nor kept.
            std::optional<std::int64_t> next;
            if (schedule.period != 0) {
                next = NextOnGrid(schedule.nextExecution.time_since_epoch().count(), schedule.period, now);
                if (_byId.count(schedule.actionId) != 0) {
                    AS_ERR(kAlreadyExists);
                    throw std::runtime_error(kAlreadyExists);
                }
            }
            // Back in the list before it is fired, so that a failing hand-over does not lose it;
            // the schedule stays where it is, only its node moves.
            if (next) ReschedulePeriodicSchedule(std::move(node), *next);
            if (!expired) SendActionToRunner(schedule);
        } catch (const std::exception& e) {
            AS_ERR(boost::format("Schedule ActionCode %1% ActionId %2% failed in this pass: %3%") %
                   schedule.actionCode % schedule.actionId % e.what());
        }
    }
}

}  // namespace Orvena::CORE
