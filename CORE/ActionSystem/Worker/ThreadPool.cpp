#include "CORE/ActionSystem/Worker/ThreadPool.h"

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

void ThreadPool::PushAction(const Common::ModuleAction& action) {
    {
        std::lock_guard<std::mutex> guard(_queueMutex);
        auto queue = _inputQueue.lock();
        if (!queue) {
            AS_ERR(boost::format("Actions queue does not exist, ActionCode %1% ActionId %2% dropped") % action.actionCode %
                   action.actionId);
            return;
        }
        queue->Push(action);
        ++_outstanding;
    }
    _workCondition.notify_one();
}

std::unique_ptr<Common::ModuleAction> ThreadPool::GetNextActionInQueue() {
    std::unique_lock<std::mutex> lock(_queueMutex);
    for (;;) {
        _workCondition.wait(lock, [this] {
            if (_stop) return true;
            auto queue = _inputQueue.lock();
            return queue && queue->Size() != 0;
        });
        if (_stop) return nullptr;
        // The queue's owner may have released it since the test above.
        auto queue = _inputQueue.lock();
        if (!queue || queue->Size() == 0) continue;
        auto action = std::make_unique<Common::ModuleAction>(queue->Pop());
        ++_running;
        return action;
    }
}

void ThreadPool::RegisterName(std::string& current, const std::string& name) {
    if (current == name) return;
    current = name;
    if (auto* logger = Common::Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), name);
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
        RegisterName(currentName, poolName);
        std::unique_ptr<Common::ModuleAction> action;
        try {
            action = GetNextActionInQueue();
            if (action) {
                response.actionId = action->actionId;
                RegisterName(currentName, (boost::format("%s::TID@%05d") % poolName % action->actionCode).str());
                if (action->function) {
                    AS_VER(boost::format("Running thread task code: %1% id %2%") % action->actionCode % action->actionId);
                    if (ActionSystemLog::Enabled(Common::Logger::Verbose)) {
                        auto queue = _inputQueue.lock();
                        AS_VER(boost::format("Thread queue size: %1%") % (queue ? queue->Size() : 0));
                    }
                    response = action->function();
                    response.actionId = action->actionId;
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
            AS_WRN(boost::format("Response queue does not exist, response of ActionId %1% dropped") % response.actionId);
        }
        {
            std::lock_guard<std::mutex> guard(_queueMutex);
            --_running;
            --_outstanding;
        }
        _idleCondition.notify_all();
    }
    AS_INF("<<Thread fnc finished");
}

void ThreadPool::JoinAll(bool waitFirst) {
    AS_ENTER(Common::Logger::Information);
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
    AS_EXIT(Common::Logger::Information);
}

void ThreadPool::WaitAll() {
    AS_INF(boost::format(">>running threads %d") % _outstanding.load());
    std::unique_lock<std::mutex> lock(_queueMutex);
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
    if (queueGone && _outstanding > 0) {
        AS_WRN(boost::format("%1% queued actions were dropped with the actions queue") % _outstanding.load());
    }
}

}  // namespace Orvena::CORE
