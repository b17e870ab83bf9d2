/*
 * Turns the worker's input and response queues into blocking calls. Run files a waiter under the
 * action's id, pushes the action and blocks on the waiter's future, while one reader thread pops
 * responses and either fulfils the matching waiter or passes the response to the callback. The
 * waiters mutex guards the waiters and the count of callers inside Run; the reader mutex guards
 * the thread object. Stop releases blocked callers with the exit response, and the destructor then
 * waits until they have left.
 */
#include "CORE/ActionSystem/ActionSynchronizer.h"

#include <stdexcept>

#include <boost/format.hpp>

#include "CORE/ActionSystem/ActionSystemLog.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::CORE {

namespace {
const char* const kReaderThreadName = "ActionSynchronizer:QueueReaderFunction";
}

// Serves two purposes: the answer to callers whose action will get no real one, and the wake-up
// that Stop pushes for the reader. The id is left at its default, which the reader has to see as
// 0.
Common::ActionResponse ActionSynchronizer::ExitResponse() {
    Common::ActionResponse response;
    response.executed = false;
    return response;
}

ActionSynchronizer::ActionSynchronizer(std::weak_ptr<IWorkerInputQueue> workerInputQueue,
                                       std::weak_ptr<ResponseQueue> responseQueue, Callback callback)
    : _workerInputQueue(std::move(workerInputQueue)),
      _responseQueue(std::move(responseQueue)),
      _callback(std::move(callback)) {
    if (_workerInputQueue.expired()) throw std::runtime_error("Invalid action queue");
    if (_responseQueue.expired()) throw std::runtime_error("Invalid response queue");
    // Last, because the new thread uses the queue and the callback at once.
    Start();
}

ActionSynchronizer::~ActionSynchronizer() {
    AS_DET(">>");
    Stop();
    // Callers answered by Stop still remove their entries under the waiters mutex.
    std::unique_lock<std::mutex> lock(_waitersMutex);
    // Callers that gave up at their limit have already been taken off the count, so a response
    // that never comes does not hold this up.
    _callersLeft.wait(lock, [this] { return _callers == 0; });
    AS_DET("<<");
}

void ActionSynchronizer::Start() {
    std::lock_guard<std::mutex> guard(_readerMutex);
    if (_reader.joinable()) {
        if (!_stop) return;  // already reading
        // A reader that ended after an error is still joinable, and assigning a new thread over a
        // joinable std::thread terminates the process. Joining before _stop is cleared also keeps
        // the old reader from carrying on.
        _reader.join();
    }
    _stop = false;
    std::promise<void> started;
    std::future<void> startedSignal = started.get_future();
    _reader = std::thread(&ActionSynchronizer::QueueReaderFunction, this, std::move(started));
    startedSignal.wait();
}

// Takes one response per round and looks for its waiter; what nobody waits for goes to the
// callback, outside the waiters mutex, so a slow callback does not block callers. Losing the queue
// ends the loop by exception.
void ActionSynchronizer::QueueReaderFunction(std::promise<void> started) {
    Common::SetThreadUnhandleCallback();
    Common::SetThreadName(kReaderThreadName);
    if (auto* logger = Common::Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), kReaderThreadName);
    started.set_value();
    AS_SYS(">>");
    try {
        while (!_stop) {
            auto queue = _responseQueue.lock();
            if (!queue) throw std::bad_weak_ptr();
            Common::ActionResponse response = queue->Pop();
            queue.reset();

            const bool trace = ActionSystemLog::Enabled(Common::Logger::System);
            bool handed = false;
            {
                std::lock_guard<std::mutex> guard(_waitersMutex);
                if (trace) LOG_SYS(boost::format("currentResponse.ActionId %s") % response.actionId);
                auto waiter = _waiters.find(response.actionId);
                if (waiter != _waiters.end() && waiter->second.abandoned) {
                    // Its caller gave up waiting: the action has run, and nobody takes its answer.
                    _waiters.erase(waiter);
                    continue;
                }
                if (waiter != _waiters.end()) {
                    // A waiter already answered by AnswerAllWaiters stays in the map until its
                    // caller removes it. Setting its promise twice would throw std::future_error
                    // and end the reader, so a late response is dropped but still counts as handed
                    // over.
                    if (!waiter->second.answered) {
                        waiter->second.answered = true;
                        waiter->second.promise.set_value(response);
                    }
                    handed = true;
                }
            }
            if (handed) continue;
            // No action has id 0: this is the wake-up that Stop sends, not an action's answer.
            if (response.actionId == 0) continue;
            if (trace) {
                LOG_SYS(boost::format("no thread is watting for actionId %d, posting a new action response in "
                                      "registered callback") %
                        response.actionId);
            }
            // A failing callback costs that one response its bookkeeping; the reader goes on, since
            // every synchronous caller depends on it.
            try {
                PostOnNewActionResponse(response, trace);
            } catch (const std::exception& e) {
                AS_ERR(boost::format("Response callback failed for actionId %1%: %2%") % response.actionId % e.what());
            } catch (...) {
                AS_ERR(boost::format("Response callback failed for actionId %1%: unknown exception") % response.actionId);
            }
        }
    } catch (const std::exception& e) {
        AS_ERR(boost::format("Error in execution. ActionSynchronizer main thread aborted error:%s") % e.what());
        // Set before the waiters are answered: Run tests it again under the waiters mutex, so a
        // caller is either answered below or turned away, and none is left waiting.
        _stop = true;
        // Nobody will read their responses any more: release the callers now rather than at
        // shut-down.
        AnswerAllWaiters();
    }
    AS_SYS("<<");
}

void ActionSynchronizer::PostOnNewActionResponse(const Common::ActionResponse& response, bool trace) {
    if (!_callback) return;
    if (trace) LOG_SYS(boost::format("response actionId=%d") % response.actionId);
    _callback(response);
}

Common::ActionResponse ActionSynchronizer::RunAction(Common::ModuleAction action) {
    return *Run(std::move(action), std::nullopt);
}

std::optional<Common::ActionResponse> ActionSynchronizer::RunActionWithin(Common::ModuleAction action,
                                                                          std::chrono::milliseconds limit) {
    return Run(std::move(action), limit);
}

// Blocks until the response is there or the limit has passed; only the latter gives an empty
// optional. While stopping it returns the exit response. It throws when the worker queue is gone,
// the id is 0 or the id is still in the map.
std::optional<Common::ActionResponse> ActionSynchronizer::Run(Common::ModuleAction&& action,
                                                              std::optional<std::chrono::milliseconds> limit) {
    AS_TRACE(Common::Logger::System);
    if (_stop) {
        AS_ERR(boost::format("ActionSynchronizer Stoping. Aborting action %d") % action.actionId);
        return ExitResponse();
    }
    auto worker = _workerInputQueue.lock();
    if (!worker) throw std::bad_weak_ptr();
    if (action.actionId == 0) throw std::runtime_error("Invalid parameter, Action id cannot be 0");
    // The action itself goes to the worker; what follows needs its id only.
    const std::uint32_t actionId = action.actionId;
    const std::uint32_t actionCode = action.actionCode;

    std::future<Common::ActionResponse> future;
    {
        std::lock_guard<std::mutex> guard(_waitersMutex);
        // This includes ids whose caller gave up, as their entry stays until the late response
        // arrives.
        if (_waiters.count(actionId) != 0) {
            AS_ERR("Invalid parameter, actionId is duplicated");
            throw std::runtime_error("Invalid parameter, actionId is duplicated");
        }
        // Tested again under the lock: a Stop that has already answered the waiters would
        // never answer one registered after it.
        if (_stop) {
            AS_ERR(boost::format("ActionSynchronizer Stoping. Aborting action %d") % actionId);
            return ExitResponse();
        }
        AS_SYS(boost::format("Adding new pendignAction Code %d Id %d") % actionCode % actionId);
        auto& waiter = _waiters[actionId];
        future = waiter.promise.get_future();
        ++_callers;
        // Pushed under the lock so that the reader cannot see the response before the waiter.
        action.synchronous = true;
        try {
            worker->PushAction(std::move(action));
        } catch (...) {
            // An action that was never pushed gets no response; its entry would block the id, and
            // its count would keep the destructor waiting.
            _waiters.erase(actionId);
            --_callers;
            throw;
        }
        AS_SYS(boost::format("PendignAction pushed %d %d") % actionCode % actionId);
    }
    worker.reset();

    if (limit && future.wait_for(*limit) != std::future_status::ready) {
        bool abandoned = false;
        {
            std::lock_guard<std::mutex> guard(_waitersMutex);
            // The response may have come in the meantime; then it is taken after all.
            auto waiter = _waiters.find(actionId);
            if (waiter != _waiters.end() && !waiter->second.answered) {
                // The entry is marked, not erased: through it the reader recognises the late
                // response and drops it, where it would otherwise go to the callback as if nobody
                // had asked for it.
                waiter->second.abandoned = true;
                abandoned = true;
            }
            if (abandoned) --_callers;
        }
        if (abandoned) {
            _callersLeft.notify_all();
            AS_INF(boost::format("No response for action %1% within %2% ms; its response will be dropped") %
                   actionId % limit->count());
            return std::nullopt;
        }
    }
    // Answered entries are left in the map by the reader and by AnswerAllWaiters; removing them is
    // this caller's task, once the result has been taken out.
    Common::ActionResponse response = future.get();
    {
        std::lock_guard<std::mutex> guard(_waitersMutex);
        _waiters.erase(actionId);
        --_callers;
    }
    _callersLeft.notify_all();
    return response;
}

// Gives each caller still waiting the exit response. Abandoned entries are erased here, since
// their caller has left and the reader may no longer come round to them.
void ActionSynchronizer::AnswerAllWaiters() {
    std::lock_guard<std::mutex> guard(_waitersMutex);
    for (auto it = _waiters.begin(); it != _waiters.end();) {
        if (it->second.abandoned) {
            it = _waiters.erase(it);
            continue;
        }
        auto& waiter = (it++)->second;
        if (waiter.answered) continue;
        AS_INF("Sending exit response to all threads pending for a response");
        waiter.answered = true;
        waiter.promise.set_value(ExitResponse());
    }
}

void ActionSynchronizer::Stop() {
    // Must be set before the wake-up is pushed: a reader that popped it while _stop was still
    // false would go back into Pop and the join below would not return.
    _stop = true;
    if (auto queue = _responseQueue.lock()) {
        AS_INF("Sending exit response to blocked reader queue");
        queue->Push(ExitResponse());
    }
    // Comes before the join, so callers are released even while the reader is still busy in a
    // callback.
    AnswerAllWaiters();
    std::lock_guard<std::mutex> guard(_readerMutex);
    if (_reader.joinable()) {
        if (_reader.get_id() == std::this_thread::get_id()) {
            _reader.detach();  // stopped from its own callback: it ends when the callback returns
        } else {
            _reader.join();
        }
    }
}

}  // namespace Orvena::CORE
