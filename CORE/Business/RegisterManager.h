#pragma once
// Keeps the agent registered with the management server: one background loop of a registration
// cycle (the current node, then the next ones after failures, at most one attempt per node),
// a check of the core schedules, and a wait of one register period.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "CORE/CommunicationSystem/Client/RegisterVerdict.h"
#include "Platform/AgentCommon/AgentData.h"

namespace Orvena::Common {
class IDataBase;
}

namespace Orvena::CORE {

class CommunicationSystem;
class IConfigurationManager;

class RegisterManager {
public:
    using AgentRegisterCallback = std::function<void(RegisterVerdict)>;

    // The core actions whose schedules must be stored once the agent has started.
    static const std::vector<std::uint32_t> coreScheduleCodes;
    // Taken when the configuration asks for no wait at all: re-registering without a pause
    // would flood the nodes.
    static constexpr std::int64_t kDefaultRegisterPeriodMinutes = 5;

    // Hands `callback` to the communication system; throws std::bad_weak_ptr when it is gone.
    RegisterManager(std::weak_ptr<CommunicationSystem> communicationSystem,
                    std::weak_ptr<IConfigurationManager> configurationManager, std::weak_ptr<Common::IDataBase> dataBase,
                    AgentRegisterCallback callback);
    ~RegisterManager();
    RegisterManager(const RegisterManager&) = delete;
    RegisterManager& operator=(const RegisterManager&) = delete;

    // True when this call started the loop. A stopped manager does not start again.
    bool Start();
    // Wakes the loop, waits until it has ended; false when it was not running.
    bool Stop();
    // Whether the last finished registration cycle ended registered; false until one has ended.
    // A cycle under way does not change it: the answer does not depend on when it is asked.
    bool IsRegistered() const;

private:
    void MainThreadFunction(std::promise<void>& started);
    // One attempt; true when the node accepted the agent.
    bool Register();
    void CheckSchedulerStatus();
    // The loop's own stop, or the agent's (which ends an exchange under way first).
    static bool Stopping(const std::stop_token& stop);

    std::mutex _startMutex;
    std::atomic<bool> _isRunning{false};
    std::weak_ptr<CommunicationSystem> _communicationSystem;
    std::weak_ptr<IConfigurationManager> _configurationManager;
    std::int64_t _registerPeriod = 0;
    std::future<void> _mainThreadResult;
    // The stop signal: one-shot, and the platform clock's waits end at once when it is raised.
    std::stop_source _stopSignal;
    // The outcome of the last finished cycle, published when its attempts are over.
    std::atomic<bool> _isRegistered{false};
    Common::AgentData _agentData;
};

}  // namespace Orvena::CORE
