#pragma once
// The action system: runs the agent's actions synchronously, asynchronously or on persistent
// schedules. A thin gate in front of the runtime: it refuses every request while stopped or
// while the core stops, and most requests until the stored schedules have been loaded.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/DataBase/IDataBase.h"
#include "CORE/ActionSystem/ITimedActionRunner.h"

namespace Orvena::CORE {

class ActionHandler;
class ActionSystemDependencies;

class ActionSystem : public Common::IActionSystem, public ITimedActionRunner {
public:
    // Starts at once. Errors of the start leave the constructor.
    ActionSystem(std::weak_ptr<Common::IDataBase> dataBase, std::weak_ptr<std::atomic<bool>> coreStopFlag);
    // Does not stop: the owner calls Stop first. A runtime still there goes down with it.
    ~ActionSystem() override;

    // Builds a fresh runtime and clears the core stop flag; false when already running.
    bool Start();
    // Tears the runtime down, answering every waiting synchronous caller, once the requests
    // that passed the gate have returned; false when stopped. Never called from inside a
    // request (a schedule resolver, for one): it would wait for itself.
    bool Stop();
    void SetSchedulesLoaded();

    std::uint32_t AddScheduledAction(const Common::Schedule& schedule) override;
    std::uint32_t AddScheduledAction(Common::Schedule&& schedule) override;
    bool DeleteScheduledAction(std::uint32_t actionId) override;
    Common::ActionResponse RunAction(const Common::ModuleAction& action) override;
    std::optional<Common::ActionResponse> RunActionWithin(Common::ModuleAction action,
                                                          std::chrono::milliseconds limit) override;
    void RunActionAsync(const Common::ModuleAction& action) override;
    bool LoadSchedulesInScheduler(Common::ActionResolver resolver) override;

private:
    // True when the request may go on; logs the refusal otherwise.
    bool PassesGate(bool needsSchedulesLoaded);
    // The handler of the current run; null once Stop has taken it.
    std::shared_ptr<ActionHandler> Handler();

    std::atomic<bool> _schedulesLoaded{false};
    std::shared_ptr<ActionSystemDependencies> _dependencies;
    // Shared with requests that have passed the gate, so a concurrent Stop never destroys it
    // under them.
    std::atomic<std::shared_ptr<ActionHandler>> _handler;
    std::weak_ptr<std::atomic<bool>> _coreStopFlag;
    std::atomic<bool> _running{false};
    std::weak_ptr<Common::IDataBase> _dataBase;
    // Counts a request from before the gate until it returns. A request that passed the gate
    // holds the runtime's objects (the pool among them): were they released under it, an
    // action it pushed would still run after Stop had returned.
    class RequestScope;
    std::mutex _requestsMutex;
    std::condition_variable _requestsLeft;
    std::uint32_t _requests = 0;
};

}  // namespace Orvena::CORE
