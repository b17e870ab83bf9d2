/*
 * Forwards actions to a thread pool that is created in the constructor, sized from the hardware
 * and owned here alone, so the pool exists for as long as the worker can be called.
 */
#include "CORE/ActionSystem/Worker/Worker.h"

#include <thread>

#include <boost/format.hpp>

#include "CORE/ActionSystem/ActionSystemConstants.h"
#include "CORE/ActionSystem/ActionSystemLog.h"

namespace Orvena::CORE {

// The standard lets hardware_concurrency return 0 when the count is unknown; such a value falls to
// the minimum, so the pool still gets threads.
std::uint32_t Worker::PoolSizeFor(std::uint32_t hardwareThreads) {
    return hardwareThreads >= ActionSystemConstants::kPoolThreadsFromHardware ? hardwareThreads
                                                                              : ActionSystemConstants::kMinimumPoolThreads;
}

Worker::Worker(std::weak_ptr<ThreadPool::InputQueue> actionsQueue, std::weak_ptr<ThreadPool::OutputQueue> responseQueue) {
    AS_TRACE(Common::Logger::Debug);
    const std::uint32_t size = PoolSizeFor(std::thread::hardware_concurrency());
    AS_INF(boost::format("About to create thread pool with size of %d") % size);
    _pool = std::make_unique<ThreadPool>(std::move(actionsQueue), std::move(responseQueue), size);
}

// Blocks: the pool's destructor waits for the actions it can still reach, then joins its threads.
Worker::~Worker() {
    AS_DBG("!");
    _pool.reset();
}

void Worker::PushAction(Common::ModuleAction action) { _pool->PushAction(std::move(action)); }

std::weak_ptr<ThreadPool::OutputQueue> Worker::GetWorkerOutputQueue() const { return _pool->GetOutputQueue(); }

}  // namespace Orvena::CORE
