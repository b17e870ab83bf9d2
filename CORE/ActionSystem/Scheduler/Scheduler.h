#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "CORE/ActionSystem/Scheduler/IScheduler.h"
#include "CORE/ActionSystem/Worker/IWorkerInputQueue.h"

namespace Orvena::CORE {

// Holds the schedules ordered by next execution and, on each pass, takes out the due ones,
// drops the expired, moves periodic ones to their next point on the period grid and pushes the
// action of every one that has not expired into the worker.
class Scheduler : public IScheduler {
public:
    explicit Scheduler(std::weak_ptr<IWorkerInputQueue> worker);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int GetSchedulesCount() override;
    void Refresh(std::int64_t now) override;
    void AddSchedule(Common::Schedule schedule) override;
    bool DeleteSchedule(std::uint32_t actionId) override;
    std::int64_t GetNextExecutionTime() override;
    void SetNewScheduleCallback(std::function<void()> callback) override;
    void ClearNewScheduleCallback() override;
    std::shared_ptr<Common::Schedule> GetSchedule(std::uint32_t actionId) override;

    // The first point strictly after `passTime` on the grid of whole periods that starts at
    // `next`; std::logic_error when there is none (a period that is not positive, or a time
    // beyond the tick range).
    static std::int64_t NextOnGrid(std::int64_t next, std::int64_t periodSeconds, std::int64_t passTime);
    // Whether a schedule due at `next` is too late at `passTime`.
    static bool IsExpired(std::int64_t next, std::int64_t expirationSeconds, std::int64_t passTime);

private:
    // Ordered by next execution; schedules due at the same time fire in the order they came.
    using List = std::multimap<std::int64_t, Common::Schedule>;

    // All of these run under the list mutex.
    void Insert(Common::Schedule&& schedule);
    // The earliest schedule, taken out of the list, when it is due; an empty node otherwise.
    List::node_type NextReadyForExecution(std::int64_t passTime);
    // Puts the taken-out schedule back at its next point on the period grid, without copying it.
    void ReschedulePeriodicSchedule(List::node_type node, std::int64_t next);
    void SendActionToRunner(const Common::Schedule& schedule);

    List _list;
    std::unordered_map<std::uint32_t, List::iterator> _byId;
    std::mutex _listMutex;
    std::weak_ptr<IWorkerInputQueue> _worker;
    std::function<void()> _newScheduleCallback;
    std::mutex _refreshMutex;
};

}  // namespace Orvena::CORE
