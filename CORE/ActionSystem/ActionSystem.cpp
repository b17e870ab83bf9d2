/*
 * Stands between callers and the action runtime: Start builds the runtime, Stop tears it down, and
 * requests get through only in between. A request first counts itself with a RequestScope, then
 * asks PassesGate, then takes the shared handler and forwards to it. Stop depends on that order:
 * it clears _running, lets the handler answer its waiting callers, and waits for the count to
 * reach zero before releasing anything. _schedulesLoaded is the second half of the gate and is
 * cleared by Stop, so a new run has to load its schedules again.
 */
#include "CORE/ActionSystem/ActionSystem.h"

#include "CORE/ActionSystem/ActionHandler.h"
#include "CORE/ActionSystem/ActionSystemConstants.h"
#include "CORE/ActionSystem/ActionSystemDependencies.h"
#include "CORE/ActionSystem/ActionSystemLog.h"

namespace Orvena::CORE {

using Common::Logger;

class ActionSystem::RequestScope {
public:
    explicit RequestScope(ActionSystem& system) : _system(system) {
        std::lock_guard<std::mutex> guard(_system._requestsMutex);
        ++_system._requests;
    }
    ~RequestScope() {
        {
            // The count changes under the mutex that Stop waits with; otherwise the last decrement
            // could fall between Stop's test and its sleep, and the wake-up would be lost.
            std::lock_guard<std::mutex> guard(_system._requestsMutex);
            --_system._requests;
        }
        _system._requestsLeft.notify_all();
    }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    ActionSystem& _system;
};

ActionSystem::ActionSystem(std::weak_ptr<Common::IDataBase> dataBase, std::weak_ptr<std::atomic<bool>> coreStopFlag)
    : _coreStopFlag(std::move(coreStopFlag)), _dataBase(std::move(dataBase)) {
    Start();
}

ActionSystem::~ActionSystem() {
    // The handler is dropped before the dependencies it was built from.
    _coreStopFlag.reset();
    _dataBase.reset();
    _handler.store(nullptr);
    _dependencies.reset();
}

bool ActionSystem::Start() {
    AS_TRACE(Logger::Detail);
    if (_running) return false;
    // Locked before _running is switched, so a missing flag throws while the system still counts
    // as stopped.
    auto stopFlag = _coreStopFlag.lock();
    if (!stopFlag) throw std::bad_weak_ptr();
    // The earlier test is only a shortcut; of two concurrent starts, the exchange lets one build
    // the runtime.
    if (_running.exchange(true)) return false;
    // PassesGate reads this same flag, so one left set by an earlier shutdown would refuse every
    // request of the new run.
    stopFlag->store(false);
    try {
        // Both objects are built as locals and the handler is published last. When its constructor
        // throws, the members are untouched and the new dependencies go with the unwinding.
        auto dependencies = std::make_shared<ActionSystemDependencies>(_dataBase);
        auto handler = std::make_shared<ActionHandler>(dependencies);
        _dependencies = std::move(dependencies);
        _handler.store(std::move(handler));
    } catch (...) {
        // No request may reach a runtime that was never completed.
        _running = false;
        throw;
    }
    return true;
}

bool ActionSystem::Stop() {
    AS_TRACE(Logger::Detail);
    // The exchange picks one caller for the teardown; a concurrent or repeated Stop returns false
    // at once, without waiting for that teardown to end.
    if (!_running.exchange(false)) return false;
    auto handler = Handler();
    // Answers the synchronous callers first: they are among the requests waited for below.
    if (handler) handler->Stop();
    {
        // A request counted after this wait began finds running cleared and leaves.
        std::unique_lock<std::mutex> lock(_requestsMutex);
        _requestsLeft.wait(lock, [this] { return _requests == 0; });
    }
    if (_dependencies) _dependencies->Stop();
    // No request holds a copy any more, so clearing the member and then the local releases the
    // handler ahead of the dependencies.
    _handler.store(nullptr);
    handler.reset();
    _dependencies.reset();
    _schedulesLoaded = false;
    return true;
}

void ActionSystem::SetSchedulesLoaded() { _schedulesLoaded = true; }

std::shared_ptr<ActionHandler> ActionSystem::Handler() { return _handler.load(); }

// A stopped system or unloaded schedules give false, but a core stop flag whose owner is gone
// throws std::bad_weak_ptr, which reaches the caller of the request.
bool ActionSystem::PassesGate(bool needsSchedulesLoaded) {
    auto stopFlag = _coreStopFlag.lock();
    if (!stopFlag) throw std::bad_weak_ptr();
    if (stopFlag->load() || !_running) {
        LOG_INF("Action system is stopped");
        return false;
    }
    if (needsSchedulesLoaded && !_schedulesLoaded) {
        LOG_WRN("Schedules from db haven't been loaded");
        return false;
    }
    return true;
}

std::uint32_t ActionSystem::AddScheduledAction(const Common::Schedule& schedule) {
    return AddScheduledAction(Common::Schedule(schedule));
}

std::uint32_t ActionSystem::AddScheduledAction(Common::Schedule&& schedule) {
    AS_TRACE(Logger::Detail);
    RequestScope request(*this);
    if (!PassesGate(true)) return 0;
    auto handler = Handler();
    if (!handler) {
        LOG_INF("Action system is stopped");
        return 0;
    }
    return handler->AddScheduledAction(std::move(schedule));
}

bool ActionSystem::DeleteScheduledAction(std::uint32_t actionId) {
    AS_TRACE(Logger::Detail);
    RequestScope request(*this);
    if (!PassesGate(true)) return false;
    auto handler = Handler();
    if (!handler) {
        LOG_INF("Action system is stopped");
        return false;
    }
    return handler->DeleteScheduledAction(actionId);
}

Common::ActionResponse ActionSystem::RunAction(const Common::ModuleAction& action) {
    AS_TRACE(Logger::Detail);
    RequestScope request(*this);
    // The first configuration action may run before the schedules are loaded; any other code needs
    // them.
    if (!PassesGate(action.actionCode != ActionSystemConstants::kFirstConfigurationActionCode)) return {};
    auto handler = Handler();
    if (!handler) {
        LOG_INF("Action system is stopped");
        return {};
    }
    return handler->RunAction(action);
}

std::optional<Common::ActionResponse> ActionSystem::RunActionWithin(Common::ModuleAction action,
                                                                     std::chrono::milliseconds limit) {
    AS_TRACE(Logger::Detail);
    RequestScope request(*this);
    // A refusal is an engaged optional holding a default response, so the caller can tell it from
    // the empty optional of a wait that ran out.
    if (!PassesGate(action.actionCode != ActionSystemConstants::kFirstConfigurationActionCode)) return Common::ActionResponse{};
    auto handler = Handler();
    if (!handler) {
        LOG_INF("Action system is stopped");
        return Common::ActionResponse{};
    }
    return handler->RunActionWithin(std::move(action), limit);
}

void ActionSystem::RunActionAsync(const Common::ModuleAction& action) {
    AS_TRACE(Logger::Detail);
    RequestScope request(*this);
    if (!PassesGate(true)) return;
    auto handler = Handler();
    if (!handler) {
        LOG_INF("Action system is stopped");
        return;
    }
    handler->RunActionAsync(action);
}

bool ActionSystem::LoadSchedulesInScheduler(Common::ActionResolver resolver) {
    AS_TRACE(Logger::Detail);
    RequestScope request(*this);
    // Loading cannot require loaded schedules, so only the running half of the gate applies.
    if (!PassesGate(false)) return false;
    // Set first and kept when the load fails: the schedules are loaded once per start.
    if (_schedulesLoaded.exchange(true)) return false;
    auto handler = Handler();
    if (!handler) {
        LOG_INF("Action system is stopped");
        return false;
    }
    return handler->LoadSchedulesInScheduler(resolver);
}

}  // namespace Orvena::CORE
