#pragma once
// The two queues of the action runtime: actions on their way to the pool threads and
// responses on their way to the action synchronizer.
#include "Base/Common/ActionSystem/ModuleAction.h"
#include "CORE/ActionSystem/Queue/SafeQueue.h"

namespace Orvena::CORE {

class IActionsQueue {
public:
    virtual ~IActionsQueue() = default;
};

class IActionsResponseQueue {
public:
    virtual ~IActionsResponseQueue() = default;
};

class ActionsQueue : public IActionsQueue, public Common::ISafeQueue<Common::ModuleAction> {
public:
    ActionsQueue();
    // Actions still queued when the runtime releases the queue never run: each is logged.
    ~ActionsQueue() override;

    void WaitAndPop(Common::ModuleAction& out) override { _queue.WaitAndPop(out); }
    bool TryPop(Common::ModuleAction& out, std::int64_t timeoutMilliseconds) override {
        return _queue.TryPop(out, timeoutMilliseconds);
    }
    Common::ModuleAction Pop() override { return _queue.Pop(); }
    Common::ModuleAction Front() override { return _queue.Front(); }
    void Push(Common::ModuleAction action) override { _queue.Push(std::move(action)); }
    std::uint32_t Size() override { return _queue.Size(); }
    void Clear() override { _queue.Clear(); }

private:
    Common::SafeQueue<Common::ModuleAction> _queue;
};

class ActionsResponseQueue : public IActionsResponseQueue, public Common::ISafeQueue<Common::ActionResponse> {
public:
    ActionsResponseQueue();
    ~ActionsResponseQueue() override;

    void WaitAndPop(Common::ActionResponse& out) override { _queue.WaitAndPop(out); }
    bool TryPop(Common::ActionResponse& out, std::int64_t timeoutMilliseconds) override {
        return _queue.TryPop(out, timeoutMilliseconds);
    }
    Common::ActionResponse Pop() override { return _queue.Pop(); }
    Common::ActionResponse Front() override { return _queue.Front(); }
    void Push(Common::ActionResponse response) override { _queue.Push(std::move(response)); }
    std::uint32_t Size() override { return _queue.Size(); }
    void Clear() override { _queue.Clear(); }

private:
    Common::SafeQueue<Common::ActionResponse> _queue;
};

}  // namespace Orvena::CORE
