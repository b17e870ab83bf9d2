/*
 * Runs a background thread that tries to register the agent node by node, publishes the outcome,
 * checks the core schedules and sleeps until the next cycle. Start reads the period, launches the
 * thread and returns once it has signalled that it runs; Stop raises the stop signal and waits for
 * the thread to end. Running state and last outcome are atomics, so other threads can ask without
 * a lock.
 */
#include "CORE/Business/RegisterManager.h"

#include <chrono>
#include <exception>
#include <thread>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/Business/CoreBase.h"
#include "CORE/Business/IConfigurationManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;

constexpr const char* kSection = "REGISTERMANAGER";
constexpr const char* kLastRegisteredKey = "LastRegistredDate";
constexpr const char* kThreadName = "RegisterManager:MainThreadFunction";
constexpr const char* kLogTag = "Register";

}  // namespace

const std::vector<std::uint32_t> RegisterManager::coreScheduleCodes{506, 507, 510, 513, 512, 32021};

RegisterManager::RegisterManager(std::weak_ptr<CommunicationSystem> communicationSystem,
                                 std::weak_ptr<IConfigurationManager> configurationManager,
                                 std::weak_ptr<Common::IDataBase> dataBase, AgentRegisterCallback callback)
    : _communicationSystem(std::move(communicationSystem)),
      _configurationManager(std::move(configurationManager)),
      _agentData(std::move(dataBase), kSection) {
    // Uses the member because the parameter was emptied by the move above.
    std::shared_ptr<CommunicationSystem>(_communicationSystem)->RegisterCallback(std::move(callback));
}

RegisterManager::~RegisterManager() {
    LOG_ENTER(Logger::Detail);
    // The thread works on this object, so it has to end before the members go. If the loop has
    // already left by itself, Stop returns early and the future from std::async still waits in its
    // destructor.
    Stop();
    LOG_EXIT(Logger::Detail);
}

bool RegisterManager::Start() {
    LOG_ENTER(Logger::Detail);
    // A second caller does not queue: while one Start holds the mutex, another gets false at once.
    std::unique_lock<std::mutex> lock(_startMutex, std::try_to_lock);
    // The stop signal is one-shot: a loop started after a stop would end at once.
    if (!lock.owns_lock() || _isRunning.load() || _stopSignal.stop_requested()) {
        LOG_ERR("Unable to start RegisterModule it's already running or is starting");
        LOG_EXIT(Logger::Detail);
        return false;
    }
    _isRunning.store(true);
    try {
        const auto configuration = std::shared_ptr<IConfigurationManager>(_configurationManager)->GetAgentConfiguration();
        // Minutes become seconds, widened to 64 bits before the multiplication: a period of 5
        // gives 300.
        _registerPeriod = static_cast<std::int64_t>(configuration.communications.registerPeriod) * 60;
    } catch (...) {
        // The flag was raised before the configuration was read. Without this reset, a failed read
        // would make a later Start answer that the loop is already running.
        _isRunning.store(false);
        throw;
    }
    if (_registerPeriod <= 0) {
        LOG_WRN(boost::format("Register period of %1% minutes is not usable, taking %2% minutes") %
                (_registerPeriod / 60) % kDefaultRegisterPeriodMinutes);
        _registerPeriod = kDefaultRegisterPeriodMinutes * 60;
    }
    std::promise<void> started;
    std::future<void> running = started.get_future();
    // The thread gets `started` by reference from this stack frame, so the wait below must not be
    // removed: it keeps the frame in place until the thread has signalled.
    _mainThreadResult = std::async(std::launch::async, [this, &started] { MainThreadFunction(started); });
    LOG_INF("RegisterModule started !");
    running.wait();
    LOG_EXIT(Logger::Detail);
    return true;
}

void RegisterManager::MainThreadFunction(std::promise<void>& started) {
    Common::SetThreadName(kThreadName);
    if (Logger* logger = Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), kLogTag);
    Common::SetThreadUnhandleCallback();
    LOG_ENTER(Logger::Detail);
    const std::stop_token stop = _stopSignal.get_token();
    // Releases Start, whose frame owns `started`; the promise must not be used after this.
    started.set_value();

    while (true) {
        // The core stops this loop before it releases the communication system; should it be
        // gone all the same, there is nothing left to register with.
        int nodeCount = 0;
        if (const auto communicationSystem = _communicationSystem.lock()) {
            nodeCount = communicationSystem->GetCommunicationNodeCount();
        } else {
            LOG_ERR("Communication system is gone, the register thread ends");
            _isRunning.store(false);
            break;
        }
        // The outcome is published once the cycle's attempts are over: a reader in the middle of a
        // cycle gets the last finished one, not a "not registered" that only means "not yet".
        bool registered = false;
        // The node count is read once per cycle and bounds the attempts. With 3 nodes, of which
        // the first two attempts fail and the third succeeds, Register runs three times and
        // `registered` ends true. With 0 nodes there is no attempt and the cycle publishes false.
        for (int attempt = 1; attempt <= nodeCount && !registered && !Stopping(stop); ++attempt) {
            LOG_INF(boost::format("About to register to the communitacion node - size of communitacion nodes list %1% "
                                  "- count %2%") %
                    nodeCount % attempt);
            registered = Register();
        }
        // A stop during the cycle ended its exchange, which told it in one line: the cycle is not
        // finished, and what follows it (the schedule check with its warning) is not for a stopping
        // agent.
        if (Stopping(stop)) {
            LOG_INF("Register thread finished");
            _isRunning.store(false);
            break;
        }
        _isRegistered.store(registered);
        if (Logger* logger = Logger::GetInstance()) {
            logger->ResetLogLevel();
            LOG_INF(boost::format("Log level set to: %1%") % logger->GetLogLevel());
        }
        CheckSchedulerStatus();
        // The signal is tested besides the wait's own result, so a stop that arrives just as the
        // full period ends does not begin another cycle.
        if (!Platform::GetClock().SleepFor(std::chrono::seconds(_registerPeriod), stop) || stop.stop_requested()) {
            LOG_INF("Register thread finished");
            _isRunning.store(false);
            break;
        }
    }
    LOG_EXIT(Logger::Detail);
}

bool RegisterManager::Stopping(const std::stop_token& stop) {
    return stop.stop_requested() || Common::TimedMutexInfo::GetHttpMutex()->StopToken().stop_requested();
}

bool RegisterManager::Register() {
    LOG_ENTER(Logger::Detail);
    bool registered = false;
    try {
        // An expired pointer throws std::bad_weak_ptr here, so it ends in the handler below like a
        // communication error.
        const auto communicationSystem = std::shared_ptr<CommunicationSystem>(_communicationSystem);
        registered = communicationSystem->RegisterAgent();
        LOG_DBG(boost::format("Register finished with code: %1%") % (registered ? 1 : 0));
        if (registered) _agentData.SetDateTime(kLastRegisteredKey, Common::Now());
    } catch (const std::exception& ex) {
        LOG_ERR(boost::format("Communication error while trying to Register ex: %1%") % ex.what());
        // lock() yields null where the constructor above would throw, so the handler can deal with
        // an expired system itself. A plain refusal does not come here: it only returns false.
        if (const auto communicationSystem = _communicationSystem.lock()) {
            communicationSystem->SetAgentUnregistered(true);
        } else {
            LOG_ERR("Communication system weak_ptr is expired Mqtt client can't be stopped");
        }
    }
    LOG_EXIT(Logger::Detail);
    return registered;
}

void RegisterManager::CheckSchedulerStatus() {
    LOG_ENTER(Logger::Detail);
    // Before the core has started the check is skipped. Its outcome is only logged, so the loop
    // goes on either way.
    if (CoreBase::IsStarted()) {
        const bool present = Common::V2::DataBase::CheckSchedulesActions(coreScheduleCodes);
        if (!present) LOG_WRN(boost::format("Reload Core actions Agent %1%") % (present ? 1 : 0));
    }
    LOG_EXIT(Logger::Detail);
}

bool RegisterManager::Stop() {
    LOG_ENTER(Logger::Detail);
    if (!_isRunning.load()) {
        LOG_INF("Already stopped");
        LOG_EXIT(Logger::Detail);
        return false;
    }
    LOG_INF("sending signal");
    // The signal goes up before the flag comes down. A Start that sees the flag cleared then also
    // sees the stop request and refuses, instead of launching a second loop.
    _stopSignal.request_stop();
    _isRunning.store(false);
    LOG_INF("wait for result");
    // Waiting on a future that was not assigned is undefined, hence the test. Stop must not be
    // called from the loop's own thread, which would wait for itself.
    if (_mainThreadResult.valid()) _mainThreadResult.wait();
    LOG_EXIT(Logger::Detail);
    return true;
}

bool RegisterManager::IsRegistered() const { return _isRegistered.load(); }

}  // namespace Orvena::CORE
