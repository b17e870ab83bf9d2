#pragma once
// The fixed pool of threads that runs actions: each thread takes the oldest action from the
// actions queue, runs its function and pushes exactly one response for it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "CORE/ActionSystem/Queue/SafeQueue.h"

namespace Orvena::CORE {

class ThreadPool {
public:
    using InputQueue = Common::ISafeQueue<Common::ModuleAction>;
    using OutputQueue = Common::ISafeQueue<Common::ActionResponse>;

    // Every thread has started when the constructor returns. A thread that cannot be created
    // stops and joins those already started, then std::system_error leaves the constructor.
    ThreadPool(std::weak_ptr<InputQueue> inputQueue, std::weak_ptr<OutputQueue> outputQueue,
               std::uint32_t numberOfThreads);
    // Lets every action still reachable finish, then stops and joins the threads.
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void PushAction(Common::ModuleAction action);
    std::weak_ptr<OutputQueue> GetOutputQueue() const { return _outputQueue; }

    void JoinAll(bool waitFirst);
    // Waits until no action is running and none can still be taken: the queue is empty, or it
    // is gone (its actions were dropped with it).
    void WaitAll();

    std::size_t Size() const { return _threads.size(); }

private:
    void Task(std::uint32_t index);
    // The oldest action, or nothing once the pool stops. Names the thread `waitingName` before
    // it waits.
    std::unique_ptr<Common::ModuleAction> GetNextActionInQueue(std::string& currentName, std::string_view waitingName);
    void FinishedOne();
    void RegisterName(std::string& current, std::string_view name);

    std::vector<std::thread> _threads;
    std::weak_ptr<InputQueue> _inputQueue;
    std::weak_ptr<OutputQueue> _outputQueue;
    // Actions pushed and not finished.
    std::atomic<std::int32_t> _outstanding{0};
    // Actions taken by a thread and not finished.
    std::atomic<std::int32_t> _running{0};
    // Set while WaitAll waits, so that finishing threads signal it only then.
    std::atomic<bool> _idleWaiter{false};
    // Threads waiting on the work condition.
    std::atomic<std::int32_t> _idleThreads{0};
    std::atomic<bool> _stop{false};
    bool _joined = false;
    // Both conditions use the one queue mutex; the counts above tell producers and finishing
    // threads when a waiter needs their signal.
    std::condition_variable _workCondition;
    std::condition_variable _idleCondition;
    std::mutex _queueMutex;
};

}  // namespace Orvena::CORE
