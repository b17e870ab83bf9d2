/*
 * Gives each action an id and sends it on its way: synchronous ones through the
 * ActionSynchronizer, asynchronous ones straight to the worker queue, schedules to the database
 * and then the scheduler. Responses without a waiting caller return on the synchronizer's reader
 * thread to OnNewActionResponseFromWorker, which updates or removes the stored row. Three mutexes
 * guard the synchronizer pointer, the id sets and the database steps; the code here takes them one
 * after another and never nests them. Stored ids are reserved at construction, before any new id
 * is given out, and LoadSchedulesInScheduler later turns them into registered ones.
 */
#include "CORE/ActionSystem/ActionHandler.h"

#include <limits>
#include <stdexcept>

#include <boost/format.hpp>

#include "CORE/ActionSystem/ActionSystemConstants.h"
#include "CORE/ActionSystem/ActionSystemLog.h"

namespace Orvena::CORE {

using Common::Logger;

namespace {

// Both ends are allowed: 0 passes and so does exactly kMaxScheduleSeconds. New and stored
// schedules go through the same test.
bool PeriodCanBeFired(std::int64_t period) {
    return period >= 0 && period <= ActionSystemConstants::kMaxScheduleSeconds;
}

}  // namespace

ActionHandler::ActionHandler(std::weak_ptr<ActionSystemDependencies> dependencies)
    : _dependencies(std::move(dependencies)) {
    AS_TRACE(Logger::Debug);
    auto locked = _dependencies.lock();
    if (!locked) throw std::runtime_error("Dependencies cannnot be null");
    _workerInputQueue = locked->GetWorkerInputQueue();
    if (_workerInputQueue.expired()) throw std::runtime_error("WorkerInputQueue cannnot be null");
    auto worker = locked->GetWorker().lock();
    if (!worker) throw std::runtime_error("lockedWorker cannnot be null");
    _workerOutputQueue = worker->GetWorkerOutputQueue();
    if (_workerOutputQueue.expired()) throw std::runtime_error("WorkerOutputQueue cannnot be null");
    _scheduler = locked->GetScheduler();
    if (_scheduler.expired()) throw std::runtime_error("_scheduler cannnot be null");
    _dataSource = locked->GetDataSource();
    if (_dataSource.expired()) throw std::runtime_error("_dataSource cannnot be null");
    // Must come before Start and before any caller can ask for an id, or a new action could
    // receive the id of a schedule still waiting in the database.
    ReserveStoredActionIds();
    Start();
}

ActionHandler::~ActionHandler() {
    std::shared_ptr<ActionSynchronizer> synchronizer;
    {
        std::lock_guard<std::mutex> guard(_synchronizerMutex);
        // Only the pointer is taken under the mutex. Stop joins the reader thread and may take a
        // while; a RunAction arriving meanwhile finds no synchronizer and returns the exit
        // response instead of blocking.
        synchronizer.swap(_synchronizer);
    }
    // The reader calls back into this handler: it must have ended before the handler goes.
    if (synchronizer) synchronizer->Stop();
}

void ActionHandler::Start() {
    AS_TRACE(Logger::Detail);
    // The constructor already starts the reader thread, so responses can reach the callback before
    // this function returns. The callback holds a bare pointer to this handler, which is why the
    // destructor has to stop the synchronizer.
    auto synchronizer = std::make_shared<ActionSynchronizer>(
        _workerInputQueue, _workerOutputQueue,
        [this](Common::ActionResponse response) { OnNewActionResponseFromWorker(std::move(response)); });
    std::shared_ptr<ActionSynchronizer> previous;
    {
        std::lock_guard<std::mutex> guard(_synchronizerMutex);
        previous = std::exchange(_synchronizer, std::move(synchronizer));
    }
    if (previous) previous->Stop();
    AS_INF("ActionHandler has been started");
}

void ActionHandler::Stop() {
    AS_TRACE(Logger::Detail);
    AS_INF("About to stop ActionSynchronizer");
    std::shared_ptr<ActionSynchronizer> synchronizer;
    {
        std::lock_guard<std::mutex> guard(_synchronizerMutex);
        synchronizer.swap(_synchronizer);
    }
    if (synchronizer) synchronizer->Stop();
    synchronizer.reset();
    AS_INF("ActionSynchronizer has been stopped");
}

void ActionHandler::ReserveStoredActionIds() {
    std::vector<std::uint32_t> stored;
    {
        std::lock_guard<std::mutex> guard(_dbMutex);
        // A missing or failing database leaves nothing reserved and does not prevent construction.
        auto dataSource = _dataSource.lock();
        if (!dataSource) return;
        try {
            stored = dataSource->LoadStoredActionIds();
        } catch (const std::exception& e) {
            AS_ERR(boost::format("DataSource throws %1%") % e.what());
            return;
        }
    }
    std::lock_guard<std::mutex> guard(_idMutex);
    for (const std::uint32_t id : stored) {
        // Rows with id 0 are not reserved; InsertActionId deletes them when the schedules are
        // loaded.
        if (id == 0) continue;
        _reservedActionIds.insert(id);
        RaiseLastActionId(id);
    }
}

// Lifts the counter to at least actionId and never lowers it. A failed exchange reloads last, so
// the loop also ends when another thread has gone higher: with the counter at 5, id 9 makes it 9,
// while id 3 changes nothing.
void ActionHandler::RaiseLastActionId(std::uint32_t actionId) {
    std::uint64_t last = _lastActionId.load();
    while (last < actionId && !_lastActionId.compare_exchange_weak(last, actionId)) {
    }
}

std::uint32_t ActionHandler::NewActionId(IdUse use) {
    // fetch_add returns the old value, hence the + 1: a fresh counter gives id 1, and after a
    // stored id of 40 the next one is 41. Id 0 is never produced, as it means "refused" to callers
    // and "wake-up" to the reader.
    const std::uint64_t next = _lastActionId.fetch_add(1) + 1;
    if (next <= std::numeric_limits<std::uint32_t>::max()) {
        const auto id = static_cast<std::uint32_t>(next);
        if (use != IdUse::Asynchronous) {
            std::lock_guard<std::mutex> guard(_idMutex);
            _actionIds.insert(id);
            if (use == IdUse::Scheduled) _scheduledActionIds.insert(id);
        }
        return id;
    }
    // After four billion ids in one run: the lowest id that is neither registered nor reserved.
    std::lock_guard<std::mutex> guard(_idMutex);
    // With 1 and 2 registered and 3 reserved this gives 4. Search and insertion share one lock, so
    // two threads cannot find the same id. Asynchronous ids are registered here as well, since the
    // counter no longer keeps them apart; their response removes them again.
    std::uint32_t id = 1;
    while (_actionIds.count(id) != 0 || _reservedActionIds.count(id) != 0) ++id;
    _actionIds.insert(id);
    if (use == IdUse::Scheduled) _scheduledActionIds.insert(id);
    return id;
}

// Registers the id of a stored schedule; false means that the schedule must not be given to the
// scheduler. The caller must not hold the database mutex, because the branch for id 0 locks it and
// std::mutex is not recursive.
bool ActionHandler::InsertActionId(std::uint32_t actionId) {
    AS_TRACE(Logger::Verbose);
    if (actionId == 0) {
        AS_WRN("ActionId cannot be 0 This will be delete it from db");
        std::lock_guard<std::mutex> guard(_dbMutex);
        DeleteScheduleByActionIdInDb(0);
        return false;
    }
    std::lock_guard<std::mutex> guard(_idMutex);
    // The insertion is itself the duplicate test: a second row with the same id, or a second load
    // of the same row, is turned away before the other sets are touched.
    if (!_actionIds.insert(actionId).second) return false;
    _reservedActionIds.erase(actionId);
    _scheduledActionIds.insert(actionId);
    RaiseLastActionId(actionId);
    AS_DET(boost::format("ActionId %d has been inserted") % actionId);
    return true;
}

void ActionHandler::UnregisterActionId(std::uint32_t actionId) {
    std::lock_guard<std::mutex> guard(_idMutex);
    _actionIds.erase(actionId);
    _scheduledActionIds.erase(actionId);
}

// Saves the schedule and hands it to the scheduler under a new id. Both refusals come before
// NewActionId, so they use up no id. A failed save is only logged by SaveScheduleInDb: the
// schedule is still handed over, but it has no stored row.
std::uint32_t ActionHandler::AddScheduledAction(Common::Schedule schedule) {
    AS_TRACE(Logger::Detail);
    auto scheduler = _scheduler.lock();
    if (!scheduler) {
        AS_ERR("error there is no scheduler");
        return 0;
    }
    if (!PeriodCanBeFired(schedule.period)) {
        AS_ERR(boost::format("Schedule of ActionCode %1% refused: a period of %2% seconds cannot be fired") %
               schedule.actionCode % schedule.period);
        return 0;
    }
    // The caller's flag is overridden, since no thread waits for a schedule's response; it has to
    // reach the bookkeeping callback.
    schedule.synchronous = false;
    const std::uint32_t actionId = NewActionId(IdUse::Scheduled);
    schedule.actionId = actionId;
    {
        // Held across both steps: the response of a schedule that is due at once must not be
        // booked before its row exists, or the row of a one-shot schedule would outlive it.
        // The row is written first, so that the scheduler can then take the schedule over.
        std::lock_guard<std::mutex> guard(_dbMutex);
        SaveScheduleInDb(schedule);
        try {
            scheduler->AddSchedule(std::move(schedule));
        } catch (...) {
            // Takes the row back, otherwise the next load would bring up a schedule whose caller
            // was told by the exception that it failed.
            DeleteScheduleByActionIdInDb(actionId);
            throw;
        }
    }
    return actionId;
}

// False for an id that is not registered; otherwise the scheduler's answer, or true when only the
// row could be dealt with. The id stays registered here: a response still on its way is then
// recognised as a schedule's, finds no schedule and unregisters it.
bool ActionHandler::DeleteScheduledAction(std::uint32_t actionId) {
    AS_TRACE(Logger::Debug);
    {
        std::lock_guard<std::mutex> guard(_idMutex);
        if (_actionIds.count(actionId) == 0) return false;
    }
    // Held across both steps, so the bookkeeping of a late response cannot store the schedule
    // again between them.
    std::lock_guard<std::mutex> guard(_dbMutex);
    DeleteScheduleByActionIdInDb(actionId);
    auto scheduler = _scheduler.lock();
    if (!scheduler) {
        AS_ERR("error there is no scheduler");
        return true;
    }
    const bool deleted = scheduler->DeleteSchedule(actionId);
    return deleted;
}

Common::ActionResponse ActionHandler::RunAction(const Common::ModuleAction& action) {
    // The dereference is valid because Run returns an empty optional only when a limit has
    // expired, and none is given here.
    return *Run(action, std::nullopt);
}

std::optional<Common::ActionResponse> ActionHandler::RunActionWithin(Common::ModuleAction action,
                                                                     std::chrono::milliseconds limit) {
    return Run(std::move(action), limit);
}

std::optional<Common::ActionResponse> ActionHandler::Run(Common::ModuleAction copy,
                                                         std::optional<std::chrono::milliseconds> limit) {
    AS_TRACE(Logger::Detail);
    // Flag and id are set here whatever the caller filled in, so callers can reuse one
    // ModuleAction for several runs.
    copy.synchronous = true;
    copy.actionId = NewActionId(IdUse::Synchronous);
    std::shared_ptr<ActionSynchronizer> synchronizer;
    {
        std::lock_guard<std::mutex> guard(_synchronizerMutex);
        // The copied pointer keeps the synchronizer alive during the call, and the mutex is free
        // while the action runs; holding it would make Stop wait for the very callers it is meant
        // to release.
        synchronizer = _synchronizer;
    }
    if (!synchronizer) {
        AS_ERR(boost::format("ActionSynchronizer Stoping. Aborting action %d") % copy.actionId);
        return ActionSynchronizer::ExitResponse();
    }
    if (limit) return synchronizer->RunActionWithin(std::move(copy), *limit);
    return synchronizer->RunAction(std::move(copy));
}

void ActionHandler::RunActionAsync(const Common::ModuleAction& action) {
    AS_TRACE(Logger::Detail);
    auto worker = _workerInputQueue.lock();
    if (!worker) {
        AS_ERR("error there is no worker");
        return;
    }
    Common::ModuleAction copy(action);
    copy.synchronous = false;
    // The id is not entered in any set while the counter still fits 32 bits, so the response is
    // later recognised only by lying within the range already given out.
    copy.actionId = NewActionId(IdUse::Asynchronous);
    worker->PushAction(std::move(copy));
}

// Reads the stored schedules, lets the resolver supply each one's function and passes them to the
// scheduler. True means that the load was carried out, not that every row was accepted: refused
// rows are only logged, and an unreadable database counts as zero schedules.
bool ActionHandler::LoadSchedulesInScheduler(const Common::ActionResolver& resolver) {
    AS_TRACE(Logger::Detail);
    auto scheduler = _scheduler.lock();
    if (!resolver) {
        AS_ERR("no resolver");
        return false;
    }
    if (!scheduler) {
        AS_WRN("ActionHandler working without db");
        return false;
    }
    std::vector<Common::Schedule> schedules;
    {
        // Released before the schedules are inserted, because InsertActionId takes the same mutex
        // to delete a row with id 0.
        std::lock_guard<std::mutex> guard(_dbMutex);
        schedules = LoadSchedulesDb();
    }
    AS_DBG(">>> ======================= loading schedules=======================");
    AS_INF(boost::format("schedules count=%d") % schedules.size());
    for (auto& schedule : schedules) {
        AS_DBG(boost::format("resolving function for actionCode=%d") % schedule.actionCode);
        try {
            schedule.function = resolver(schedule.actionCode, schedule.parameters);
        } catch (const std::exception& e) {
            AS_ERR(boost::format("error %s") % e.what());
        }
    }
    AS_DBG("<<< ==============================================");
    InsertSchedulesIntoScheduler(schedules, scheduler);
    return true;
}

void ActionHandler::InsertSchedulesIntoScheduler(std::vector<Common::Schedule>& schedules,
                                                 const std::shared_ptr<IScheduler>& scheduler) {
    for (auto& schedule : schedules) {
        schedule.synchronous = false;
        try {
            // Tested before the id is registered. The id of a refused row therefore stays
            // reserved, and as its row stays in the database, no new action may take that id.
            if (!PeriodCanBeFired(schedule.period)) {
                AS_ERR(boost::format("Stored schedule ActionId %1% of ActionCode %2% refused: a period of %3% seconds "
                                     "cannot be fired") %
                       schedule.actionId % schedule.actionCode % schedule.period);
                continue;
            }
            // The id is registered first, so that a schedule due at once finds its id known when
            // its response arrives.
            if (InsertActionId(schedule.actionId)) {
                scheduler->AddSchedule(std::move(schedule));
            } else if (schedule.actionId != 0) {
                AS_ERR("There is duplicated ActionId in DB :/ :/ :/ :/");
            }
        } catch (const std::exception& e) {
            AS_ERR(boost::format("error %s") % e.what());
        }
    }
}

// Runs on the synchronizer's reader thread and sorts responses by id. A scheduled id goes on to
// the scheduler and the database; a registered id that is no schedule is simply removed; any other
// id within the given range belongs to an asynchronous action and needs nothing.
void ActionHandler::OnNewActionResponseFromWorker(Common::ActionResponse response) {
    AS_TRACE(Logger::Verbose);
    const std::uint32_t actionId = response.actionId;
    {
        std::lock_guard<std::mutex> guard(_idMutex);
        if (_scheduledActionIds.count(actionId) == 0) {
            // Not a schedule: nothing is scheduled or stored for it.
            if (_actionIds.erase(actionId) != 0) return;
            // With the counter at 12, a response for 7 passes silently as an asynchronous action,
            // while one for 15 is logged, since that id was never given out.
            if (actionId == 0 || actionId > _lastActionId) {
                AS_ERR(boost::format("error where is this ActionId: %d from? It hasn't been registered before!!") %
                       actionId);
            }
            return;  // an asynchronous action
        }
    }
    auto scheduler = _scheduler.lock();
    if (!scheduler) {
        AS_WRN("working without db?");
        UnregisterActionId(actionId);
        return;
    }
    bool stillScheduled = false;
    {
        // Looking up the schedule and writing its row form one step under this mutex; otherwise
        // DeleteScheduledAction could remove both in between and the update would work from a
        // schedule already deleted.
        std::lock_guard<std::mutex> guard(_dbMutex);
        if (auto schedule = scheduler->GetSchedule(actionId)) {
            // A periodic schedule, already at its next execution: the stored row follows it.
            stillScheduled = true;
            UpdateScheduleInDb(*schedule);
        } else {
            // A one-shot schedule that has run, or one deleted since.
            DeleteScheduleByActionIdInDb(actionId);
        }
    }
    // Done last and without the database mutex, so the id stays known as a schedule's until its
    // row has been dealt with.
    if (!stillScheduled) UnregisterActionId(actionId);
}

// The database steps turn a missing data source and a std::exception into a log entry, so
// schedules go on running in memory without a database. This one then returns an empty list, which
// callers cannot tell from an empty table.
std::vector<Common::Schedule> ActionHandler::LoadSchedulesDb() {
    auto dataSource = _dataSource.lock();
    if (!dataSource) {
        AS_WRN("ActionHandler working without db");
        return {};
    }
    try {
        return dataSource->LoadSchedules();
    } catch (const std::exception& e) {
        AS_ERR(boost::format("DataSource throws %1%") % e.what());
        return {};
    }
}

void ActionHandler::SaveScheduleInDb(const Common::Schedule& schedule) {
    auto dataSource = _dataSource.lock();
    if (!dataSource) {
        AS_WRN("ActionHandler working without db");
        return;
    }
    try {
        dataSource->SaveSchedule(schedule);
    } catch (const std::exception& e) {
        AS_ERR(boost::format("DataSource throws %1%") % e.what());
    }
}

void ActionHandler::UpdateScheduleInDb(const Common::Schedule& schedule) {
    auto dataSource = _dataSource.lock();
    if (!dataSource) {
        AS_WRN("ActionHandler working without db");
        return;
    }
    try {
        dataSource->UpdateSchedule(schedule);
    } catch (const std::exception& e) {
        AS_ERR(boost::format("DataSource throws %1%") % e.what());
    }
}

// Also used for id 0, to clear rows that could never be registered.
void ActionHandler::DeleteScheduleByActionIdInDb(std::uint32_t actionId) {
    auto dataSource = _dataSource.lock();
    if (!dataSource) {
        AS_WRN("ActionHandler working without db");
        return;
    }
    try {
        dataSource->DeleteScheduleByActionId(actionId);
    } catch (const std::exception& e) {
        AS_ERR(boost::format("DataSource throws %1%") % e.what());
    }
}

}  // namespace Orvena::CORE
