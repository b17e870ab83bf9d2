#pragma once
// The abstract core of every run mode. It owns the agent's components for the life of the
// process, offers the building blocks from which a run mode assembles its start-up sequence,
// runs that sequence on a thread of its own, holds the shared stop flag, resolves persisted
// schedules to the handlers of the core or of a module, reacts to registration verdicts,
// deprovisioning and identity changes, and tears everything down in a fixed order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Base/Common/Modules/ProductCodes.h"
#include "CORE/Business/SharedComponent.h"
#include "CORE/CommunicationSystem/Client/RegisterVerdict.h"
#include "CORE/IdentificationSystem/IdentificationSystem.h"

namespace Orvena::CORE {

class ActionSystem;
class CommunicationSystem;
class DataBase;
class IConfigurationManager;
class Module;
class ModuleValidator;
class RegisterManager;

class CoreBase {
public:
    // True for the service mode, false for the user session.
    explicit CoreBase(bool serviceMode);
    virtual ~CoreBase();
    CoreBase(const CoreBase&) = delete;
    CoreBase& operator=(const CoreBase&) = delete;

    // Runs PostStart on the start-up thread and returns at once (always true).
    bool Start();
    // Sets the stop flag and ends the other agent processes this one may end (always true).
    bool Stop();
    // Whether a start-up sequence of this process has finished its step loop.
    static bool IsStarted();

    // Finds the function that runs a persisted action: the core's below 1000, else the first
    // valid module's in ascending product code. Empty when nobody owns the code.
    Common::ActionFunction ActionResolver(std::uint32_t actionCode, Common::ActionParameters& parameters);
    // The verdict of a registration attempt.
    void OnAgentRegisterCallback(RegisterVerdict verdict);
    // The server answered 410: uninstall through the inventory module, or remember the request
    // until the module system exists.
    void HandleServerDeprovisionedAgent();
    void OnChangedSystemIdentificationCallback(IdentificationSystem::ChangeType type);
    // Resets the database file and ends the process; returns (false) only when ending failed.
    bool RestartDataBase();

protected:
    virtual void CreateCoreModule();
    // Opens the agent database into _dataBase.
    virtual void InitializeDataBase() = 0;
    // The run mode's start-up sequence, run on the start-up thread.
    virtual void PostStart() = 0;
    // The function of a core action code, empty when the core does not own it.
    virtual Common::ActionFunction ResolveCoreAction(std::uint32_t actionCode, Common::ActionParameters& parameters) = 0;
    virtual void WriteStartedDebugMessage();

    void WriteStartDebugMessage();
    void CreateModuleDependecies();
    void CreateServiceModuleDependencies();
    void AddCoreModuleToModuleDependencies();
    // The caller keeps the validator (in _moduleValidator).
    std::shared_ptr<ModuleValidator> CreateModuleSystem();
    void LoadSchedulesInScheduler();
    void UpdateInitFlagInDB();
    static void SetStarted();

    std::shared_ptr<IConfigurationManager> _configurationManager;
    std::unique_ptr<RegisterManager> _registerManager;
    SharedComponent<CommunicationSystem> _communicationSystem;
    std::unique_ptr<Common::AgentConfigurationInfo> _configurationInfo;
    std::shared_ptr<std::atomic<bool>> _stopFlag;
    Common::CodeModes _codeMode = Common::CodeModes::Service;
    SharedComponent<DataBase> _dataBase;
    SharedComponent<ActionSystem> _actionSystem;
    SharedComponent<IdentificationSystem> _identificationSystem;
    SharedComponent<Common::ModuleDependencies> _modulesDependencies;
    SharedComponent<ModuleValidator> _moduleValidator;
    SharedComponent<Module> _coreModule;
    std::unique_ptr<std::thread> _postStartThread;
    std::atomic<bool> _pendingDeprovision{false};

private:
    void UpdateModuleDependenciesConfiguration();
    // The configuration copy, or the defaults where a run mode has no configuration manager.
    Common::AgentConfigurationInfo ModuleConfiguration() const;

    // Keeps a registration verdict and the shut-down's stop of the action system apart.
    std::mutex _verdictMutex;

    static std::atomic<bool> _started;
    // Tests run many cores in one process and put the flag back between them.
    friend class StartedFlagTestPeer;
};

}  // namespace Orvena::CORE
