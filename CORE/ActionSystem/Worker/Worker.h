#pragma once
#include <cstdint>
#include <memory>

#include "CORE/ActionSystem/Worker/IWorkerInputQueue.h"
#include "CORE/ActionSystem/Worker/ThreadPool.h"

namespace Orvena::CORE {

// The action system's worker: the input every action is pushed into, with the pool of
// threads that runs them behind it.
class Worker final : public IWorkerInputQueue {
public:
    Worker(std::weak_ptr<ThreadPool::InputQueue> actionsQueue, std::weak_ptr<ThreadPool::OutputQueue> responseQueue);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void PushAction(Common::ModuleAction action) override;
    std::weak_ptr<ThreadPool::OutputQueue> GetWorkerOutputQueue() const;

    std::size_t PoolSize() const { return _pool->Size(); }

    // One thread per hardware thread, never fewer than two.
    static std::uint32_t PoolSizeFor(std::uint32_t hardwareThreads);

private:
    std::unique_ptr<ThreadPool> _pool;
};

}  // namespace Orvena::CORE
