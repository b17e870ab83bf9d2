#pragma once
// Builds, owns and releases the objects of one run of the action runtime. It is their only
// strong owner; everyone else holds weak references, so releasing them here ends them.
#include <memory>
#include <mutex>

#include "Base/Common/DataBase/IDataBase.h"
#include "CORE/ActionSystem/DataAccess/IDataSource.h"
#include "CORE/ActionSystem/Queue/ActionsQueue.h"
#include "CORE/ActionSystem/Scheduler/IScheduler.h"
#include "CORE/ActionSystem/Scheduler/SchedulerClock.h"
#include "CORE/ActionSystem/Worker/Worker.h"

namespace Orvena::CORE {

class ActionSystemDependencies {
public:
    // std::logic_error when there is no database.
    explicit ActionSystemDependencies(std::weak_ptr<Common::IDataBase> dataBase);
    virtual ~ActionSystemDependencies();
    ActionSystemDependencies(const ActionSystemDependencies&) = delete;
    ActionSystemDependencies& operator=(const ActionSystemDependencies&) = delete;

    void CreateObjects();
    // Releases clock, scheduler, response queue, actions queue, worker and data source, in
    // that order.
    void Stop();

    std::weak_ptr<IDataSource> GetDataSource() const { return _dataSource; }
    std::weak_ptr<IScheduler> GetScheduler() const { return _scheduler; }
    std::weak_ptr<Worker> GetWorker() const { return _worker; }
    std::weak_ptr<IWorkerInputQueue> GetWorkerInputQueue() const { return _worker; }

private:
    std::shared_ptr<ActionsResponseQueue> _actionsResponseQueue;
    std::shared_ptr<ActionsQueue> _actionsQueue;
    std::mutex _mutex;
    std::shared_ptr<IDataSource> _dataSource;
    std::shared_ptr<IScheduler> _scheduler;
    std::shared_ptr<SchedulerClock> _schedulerClock;
    std::shared_ptr<Worker> _worker;
    std::weak_ptr<Common::IDataBase> _dataBase;
};

}  // namespace Orvena::CORE
