/*
 * Creates the objects of one runtime in the order in which they need each other and releases them
 * again. Queues feed the worker, the worker's input side feeds the scheduler, and the clock drives
 * the scheduler. Stop and CreateObjects share a mutex; the destructor clears whatever is left
 * without taking it.
 */
#include "CORE/ActionSystem/ActionSystemDependencies.h"

#include <stdexcept>

#include "CORE/ActionSystem/ActionSystemLog.h"
#include "CORE/ActionSystem/DataAccess/DataSource.h"
#include "CORE/ActionSystem/Scheduler/Scheduler.h"

namespace Orvena::CORE {

ActionSystemDependencies::ActionSystemDependencies(std::weak_ptr<Common::IDataBase> dataBase) {
    if (dataBase.expired()) throw std::logic_error("ActionSystemDependencies Unable to start without a db connection");
    _dataBase = std::move(dataBase);
    CreateObjects();
}

ActionSystemDependencies::~ActionSystemDependencies() {
    // Whatever Stop left, in reverse declaration order; the clock goes before the scheduler it
    // drives and the worker's pool finishes before the queues it reads.
    _dataBase.reset();
    _worker.reset();
    _schedulerClock.reset();
    _scheduler.reset();
    _dataSource.reset();
    _actionsQueue.reset();
    _actionsResponseQueue.reset();
}

void ActionSystemDependencies::CreateObjects() {
    AS_DBG(">>");
    std::lock_guard<std::mutex> guard(_mutex);
    _actionsQueue = std::make_shared<ActionsQueue>();
    _actionsResponseQueue = std::make_shared<ActionsResponseQueue>();
    // The worker gets weak pointers, so the queues must already sit in their members, which keep
    // them alive.
    _worker = std::make_shared<Worker>(std::weak_ptr<ThreadPool::InputQueue>(_actionsQueue),
                                       std::weak_ptr<ThreadPool::OutputQueue>(_actionsResponseQueue));
    _scheduler = std::make_shared<Scheduler>(std::weak_ptr<IWorkerInputQueue>(_worker));
    _dataSource = std::make_shared<DataSource>(_dataBase);
    _schedulerClock = std::make_shared<SchedulerClock>(_scheduler);
    // Armed last, once everything exists. If the data source throws before this, no clock has been
    // armed and the members already built are released by the unwinding.
    _schedulerClock->ArmClock();
    AS_DBG("<<");
}

void ActionSystemDependencies::Stop() {
    AS_DBG(">>");
    std::lock_guard<std::mutex> guard(_mutex);
    // Each reset does nothing on an empty member, so a second Stop is harmless.
    _schedulerClock.reset();
    _scheduler.reset();
    _actionsResponseQueue.reset();
    _actionsQueue.reset();
    _worker.reset();
    _dataSource.reset();
    AS_DBG("<<");
}

}  // namespace Orvena::CORE
