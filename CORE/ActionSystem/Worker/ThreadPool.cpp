#include "CORE/ActionSystem/Worker/ThreadPool.h"

#include <cstdio>
#include <future>
#include <sstream>
#include <system_error>

#include <boost/format.hpp>
#include <wx/log.h>

#include "CORE/ActionSystem/ActionSystemLog.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::CORE {

namespace {

std::string ThreadIdText(const std::thread::id& id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

}  // namespace

ThreadPool::ThreadPool(std::weak_ptr<InputQueue> inputQueue, std::weak_ptr<OutputQueue> outputQueue,
                       std::uint32_t numberOfThreads)
    : _inputQueue(std::move(inputQueue)), _outputQueue(std::move(outputQueue)) {
    _threads.reserve(numberOfThreads);
    try {
        for (std::uint32_t index = 0; index < numberOfThreads; ++index) {
            std::promise<void> started;
            std::future<void> startedSignal = started.get_future();
            _threads.emplace_back([this, index, started = std::move(started)]() mutable {
                Common::SetThreadUnhandleCallback();
                started.set_value();
                Task(index);
            });
            startedSignal.wait();
        }
    } catch (...) {
        // The threads already running would otherwise be destroyed joinable, which ends the
        // process.
        JoinAll(false);
        throw;
    }
}

ThreadPool::~ThreadPool() {
    try {
        JoinAll(true);
    } catch (const std::exception& e) {
        AS_ERR(boost::format("ThreadPool stop failed: %1%") % e.what());
    }
}

void ThreadPool::PushAction(Common::ModuleAction action) {
    auto queue = _inputQueue.lock();
    if (!queue) {
        AS_ERR(boost::format("Actions queue does not exist, ActionCode %1% ActionId %2% dropped") % action.actionCode %
               action.actionId);
        return;
    }
    ++_outstanding;
    queue->Push(std::move(action));
    queue.reset();
    // Threads that found the queue empty wait on the work condition. Taking the queue mutex
    // before the signal orders it after their test, so none of them misses this action; while
    // every thread is busy, pushing takes no lock of the pool's.
    if (_idleThreads > 0) {
        { std::lock_guard<std::mutex> guard(_queueMutex); }
        _workCondition.notify_one();
    }
}

void ThreadPool::FinishedOne() {
    --_running;
    if (_idleWaiter) {
        // Taking the mutex orders this signal after the waiter's test of the counts.
        { std::lock_guard<std::mutex> guard(_queueMutex); }
        _idleCondition.notify_all();
    }
}

std::unique_ptr<Common::ModuleAction> ThreadPool::GetNextActionInQueue(std::string& currentName,
                                                                        std::string_view waitingName) {
    auto action = std::make_unique<Common::ModuleAction>(Common::ActionParameters());
    for (;;) {
        if (_stop) return nullptr;
        if (auto queue = _inputQueue.lock()) {
            // Counted as running before it is taken, so that an idle pool never shows while an
            // action is between the queue and this thread.
            ++_running;
            if (queue->TryPop(*action, 0)) return action;
            FinishedOne();
        }
        RegisterName(currentName, waitingName);
        std::unique_lock<std::mutex> lock(_queueMutex);
        // Counted before the queue is tested: a producer that pushes after the test sees the
        // count and signals.
        ++_idleThreads;
        _workCondition.wait(lock, [this] {
            if (_stop) return true;
            auto queue = _inputQueue.lock();
            return queue && queue->Size() != 0;
        });
        --_idleThreads;
    }
}

void ThreadPool::RegisterName(std::string& current, std::string_view name) {
    if (current == name) return;
    current = name;
    if (auto* logger = Common::Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), current);
}

void ThreadPool::Task(std::uint32_t index) {
    Common::SetThreadUnhandleCallback();
    wxLog::EnableLogging(true);
    const std::string poolName = "POOL<" + std::to_string(index) + ">";
    Common::SetThreadName(poolName);
    std::string currentName;
    RegisterName(currentName, poolName);
    AS_INF("Thread fnc started");

    while (!_stop) {
        Common::ActionResponse response;
        std::unique_ptr<Common::ModuleAction> action;
        try {
            // The waiting name is given back only when the thread is about to wait: a thread
            // that takes action after action of one code keeps its name without the logger.
            action = GetNextActionInQueue(currentName, poolName);
            if (action) {
                response.actionId = action->actionId;
                char runningName[64];
                std::snprintf(runningName, sizeof runningName, "%s::TID@%05u", poolName.c_str(),
                              static_cast<unsigned>(action->actionCode));
                RegisterName(currentName, runningName);
                if (action->function) {
                    if (ActionSystemLog::Enabled(Common::Logger::Verbose)) {
                        LOG_VER(boost::format("Running thread task code: %1% id %2%") % action->actionCode %
                                action->actionId);
                        auto queue = _inputQueue.lock();
                        LOG_VER(boost::format("Thread queue size: %1%") % (queue ? queue->Size() : 0));
                    }
                    response = action->function();
                    response.actionId = action->actionId;
                    response.executed = true;
                }
            }
        } catch (const std::system_error& e) {
            response.message = "Exception " + std::string(e.code().category().name()) + ":" +
                               std::to_string(e.code().value()) + ". " + e.what();
            AS_ERR(*response.message);
        } catch (const std::exception& e) {
            response.message = e.what() != nullptr ? std::string(e.what()) : std::string("Invalid message");
            AS_ERR(*response.message);
        } catch (...) {
            response.message = std::string("Unknown exception caught by ThreadPool");
            AS_ERR(*response.message);
        }
        if (!action) continue;  // stopping: nothing was taken, so there is nothing to answer
        action.reset();

        // The response goes out before the action counts as finished, so whoever waits for an
        // idle pool finds every response already delivered.
        if (auto output = _outputQueue.lock()) {
            output->Push(response);
        } else {
            // The queue is gone only when its owner let it go, at the agent's stop: nobody is
            // there to read the answer, and an action cut by the stop says so in its own line.
            AS_DBG(boost::format("Response queue does not exist, response of ActionId %1% dropped") % response.actionId);
        }
        --_outstanding;
        FinishedOne();
    }
    AS_INF("<<Thread fnc finished");
}

void ThreadPool::JoinAll(bool waitFirst) {
    AS_TRACE(Common::Logger::Information);
    if (_joined) return;
    if (waitFirst) WaitAll();
    {
        std::lock_guard<std::mutex> guard(_queueMutex);
        _stop = true;
    }
    _workCondition.notify_all();
    for (auto& thread : _threads) {
        if (!thread.joinable()) continue;
        AS_INF(boost::format("join thread id %1% ") % ThreadIdText(thread.get_id()));
        thread.join();
    }
    _joined = true;
}

void ThreadPool::WaitAll() {
    AS_INF(boost::format(">>running threads %d") % _outstanding.load());
    std::unique_lock<std::mutex> lock(_queueMutex);
    _idleWaiter = true;
    bool queueGone = false;
    auto idle = [&] {
        if (_running > 0) return false;
        if (_stop) return true;  // nobody takes queued actions any more
        auto queue = _inputQueue.lock();
        queueGone = !queue;
        return !queue || queue->Size() == 0;
    };
    if (!idle()) {
        AS_INF(boost::format("running threads %d") % _outstanding.load());
        while (!idle()) {
            _idleCondition.wait(lock);
            AS_INF(boost::format("running threads %d") % _outstanding.load());
        }
    }
    _idleWaiter = false;
    if (queueGone && _outstanding > 0) {
        AS_WRN(boost::format("%1% queued actions were dropped with the actions queue") % _outstanding.load());
    }
}

}  // namespace Orvena::CORE
