#pragma once
// The runtime behind the action system's facade: hands out action ids, gives scheduled actions
// to the scheduler and the database, runs synchronous actions through the synchronizer and
// asynchronous ones straight through the worker, and keeps the stored schedules in step with
// the responses that come back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "CORE/ActionSystem/ActionSynchronizer.h"
#include "CORE/ActionSystem/ActionSystemDependencies.h"

namespace Orvena::CORE {

class ActionHandler {
public:
    // std::runtime_error ("... cannnot be null") when a runtime object is missing.
    explicit ActionHandler(std::weak_ptr<ActionSystemDependencies> dependencies);
    ~ActionHandler();
    ActionHandler(const ActionHandler&) = delete;
    ActionHandler& operator=(const ActionHandler&) = delete;

    void Start();
    void Stop();

    // The new action id; 0 when refused. The handler keeps the schedule it is given: callers
    // that need theirs copy it, the others move it in.
    std::uint32_t AddScheduledAction(Common::Schedule schedule);
    bool DeleteScheduledAction(std::uint32_t actionId);
    Common::ActionResponse RunAction(const Common::ModuleAction& action);
    // Nothing when the response has not come within `limit` (ActionSynchronizer::RunActionWithin).
    // The action is taken over: callers that keep theirs pass a copy.
    std::optional<Common::ActionResponse> RunActionWithin(Common::ModuleAction action, std::chrono::milliseconds limit);
    void RunActionAsync(const Common::ModuleAction& action);
    bool LoadSchedulesInScheduler(const Common::ActionResolver& resolver);

    // Bookkeeping of every response that no synchronous caller waits for.
    void OnNewActionResponseFromWorker(Common::ActionResponse response);

private:
    std::optional<Common::ActionResponse> Run(Common::ModuleAction action, std::optional<std::chrono::milliseconds> limit);
    // What an id is given to: asynchronous actions are not registered, their ids only count.
    enum class IdUse { Asynchronous, Synchronous, Scheduled };
    std::uint32_t NewActionId(IdUse use);
    void RaiseLastActionId(std::uint32_t actionId);
    bool InsertActionId(std::uint32_t actionId);
    void UnregisterActionId(std::uint32_t actionId);
    void InsertSchedulesIntoScheduler(std::vector<Common::Schedule>& schedules,
                                      const std::shared_ptr<IScheduler>& scheduler);
    void ReserveStoredActionIds();

    // The database steps; the callers hold the database mutex.
    std::vector<Common::Schedule> LoadSchedulesDb();
    void SaveScheduleInDb(const Common::Schedule& schedule);
    void UpdateScheduleInDb(const Common::Schedule& schedule);
    void DeleteScheduleByActionIdInDb(std::uint32_t actionId);

    std::weak_ptr<ActionSystemDependencies> _dependencies;
    std::weak_ptr<IDataSource> _dataSource;
    std::weak_ptr<IScheduler> _scheduler;
    std::weak_ptr<IWorkerInputQueue> _workerInputQueue;
    std::weak_ptr<ThreadPool::OutputQueue> _workerOutputQueue;
    // Shared with the callers inside RunAction, so that Stop never destroys it under them.
    std::shared_ptr<ActionSynchronizer> _synchronizer;
    std::mutex _synchronizerMutex;

    // Guarded by the id mutex: the ids of synchronous actions and schedules. Asynchronous
    // actions are not registered: their ids come from the counter alone, which keeps the id
    // mutex off their way.
    std::set<std::uint32_t> _actionIds;
    // Ids of stored schedules not loaded yet: never handed out, so that an action run before
    // the load cannot take the id of a stored schedule.
    std::set<std::uint32_t> _reservedActionIds;
    // Ids of schedules (added or loaded) in this run. The responses of other actions need
    // neither the scheduler nor the database.
    std::set<std::uint32_t> _scheduledActionIds;
    // The largest id given or seen in this run; new ids lie above it, so none is reused. Wider
    // than an id: once it has passed the 32 bits of an id, every id is searched for and
    // registered under the id mutex.
    std::atomic<std::uint64_t> _lastActionId{0};
    std::mutex _idMutex;

    std::mutex _dbMutex;
};

}  // namespace Orvena::CORE
