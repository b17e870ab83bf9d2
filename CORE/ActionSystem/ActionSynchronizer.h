#pragma once
// Turns the worker's one stream of responses back into answers: a synchronous caller waits
// under its action id; a reader thread hands each response to its waiter, or to the callback
// when nobody waits for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "CORE/ActionSystem/Queue/SafeQueue.h"
#include "CORE/ActionSystem/Worker/IWorkerInputQueue.h"

namespace Orvena::CORE {

class ActionSynchronizer {
public:
    using ResponseQueue = Common::ISafeQueue<Common::ActionResponse>;
    using Callback = std::function<void(Common::ActionResponse)>;

    // Throws std::runtime_error when either queue is missing; the reader runs on return.
    ActionSynchronizer(std::weak_ptr<IWorkerInputQueue> workerInputQueue, std::weak_ptr<ResponseQueue> responseQueue,
                       Callback callback);
    // Stops, then waits for the callers still inside RunAction to leave.
    ~ActionSynchronizer();
    ActionSynchronizer(const ActionSynchronizer&) = delete;
    ActionSynchronizer& operator=(const ActionSynchronizer&) = delete;

    void Start();
    // Runs the action (it must carry its action id) and waits for its response; the exit
    // response when the synchronizer stops first.
    // The action is handed to the worker: callers that keep theirs pass a copy.
    Common::ActionResponse RunAction(Common::ModuleAction action);
    // As RunAction, but waits at most `limit`: nothing when the response has not come by then.
    // The action still runs; its response, when it comes, is dropped.
    std::optional<Common::ActionResponse> RunActionWithin(Common::ModuleAction action, std::chrono::milliseconds limit);
    // Answers every waiter with the exit response and ends the reader.
    void Stop();

    // A default response whose closing flag is false: what a refused or aborted run receives.
    static Common::ActionResponse ExitResponse();

private:
    struct Waiter {
        std::promise<Common::ActionResponse> promise;
        bool answered = false;
        // The caller stopped waiting; the response is dropped when it comes.
        bool abandoned = false;
    };

    std::optional<Common::ActionResponse> Run(Common::ModuleAction&& action, std::optional<std::chrono::milliseconds> limit);

    void QueueReaderFunction(std::promise<void> started);
    void PostOnNewActionResponse(const Common::ActionResponse& response, bool trace);
    void AnswerAllWaiters();

    std::weak_ptr<IWorkerInputQueue> _workerInputQueue;
    std::weak_ptr<ResponseQueue> _responseQueue;
    Callback _callback;
    std::atomic<bool> _stop{false};
    std::thread _reader;
    std::mutex _readerMutex;  // serializes starting and joining the reader
    std::map<std::uint32_t, Waiter> _waiters;
    std::mutex _waitersMutex;
    // Callers inside RunAction; the destructor waits for them (guarded by _waitersMutex).
    std::uint32_t _callers = 0;
    std::condition_variable _callersLeft;
};

}  // namespace Orvena::CORE
