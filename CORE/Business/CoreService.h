#pragma once
// The core of the service run mode (the Windows service and "service-nosvc"). Construction
// opens the agent database and loads the configuration; PostStart brings the agent up in a fixed
// sequence of steps on the start-up thread; the service application hands it the system events.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Base/Common/Modules/IModule.h"
#include "Base/Common/UserSession/UserSessionRecords.h"
#include "CORE/Business/CoreBase.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common {
class IActionSystem;
class IIdentificationSystem;
}  // namespace Orvena::Common

namespace Orvena::CORE {

class CommunicationSystem;
class IModuleValidator;

class CoreService : public CoreBase {
public:
    CoreService();
    // Stops the core, ends the start-up thread, then tears the components down.
    ~CoreService() override;

    // System events: each queues the core module's broadcast with its own code; a logon also
    // runs the session-change action itself. Nothing happens before the action system and the
    // core module exist.
    void OnHardwareChanged();
    void OnPowerEvent(std::int32_t eventType);
    void OnSessionChange(const Common::SessionChangeDescription& description);
    void Win32OnShutdown();

    // The outbox extensions of `modules`, in their order; duplicates stay.
    static std::vector<std::string> GetExtensionListForModules(const std::vector<std::weak_ptr<Common::IModule>>& modules);

protected:
    void InitializeDataBase() override;
    void PostStart() override;
    Common::ActionFunction ResolveCoreAction(std::uint32_t actionCode, Common::ActionParameters& parameters) override;

    void InitializeToken();
    void MigrateLegacyData();
    void FirstRegisterToConserver();
    void RunFirstConfigurationProcess();
    // True when the configuration was obtained. A registered agent makes up to `registeredTries`
    // tries, 2 s apart; an agent that is not registered makes one.
    bool FirstConfigurationProcess(std::int32_t registeredTries = kRegisteredConfigurationTries);
    // One try of a later round of the late first configuration: true when it was obtained. Its
    // failure is told by the caller, with the pause that follows.
    bool LateConfigurationTry();
    // The core module's action that obtains the first configuration.
    Common::ModuleAction FirstConfigurationAction() const;
    void CreateAndConfigureModules();
    void InitializeCoreModule();
    void InitializeModules();
    void RemoveCronFile();
    void CheckFirstConfigurationOnRegisterError();

    // The stop flag, or the shut-down of this core under way.
    bool Stopping() const;
    // Sleeps `duration` of the platform clock; false when the shut-down ended it early.
    bool Sleep(Platform::Clock::Duration duration);
    // The same, also ended (within a registration poll) by the stop flag; false when either ended it.
    bool SleepUnlessStopping(Platform::Clock::Duration duration);
    // The longest pause between the late rounds of the first configuration: the period of the
    // periodic configuration check of the configuration in force, within its bound.
    std::chrono::seconds LongestLateConfigurationPause() const;

    // The tries of the first configuration of a registered agent.
    static constexpr std::int32_t kRegisteredConfigurationTries = 30;

private:
    bool IsRegistered() const;
    void StartFileProvider();
    // Runs the core module's action of `actionCode` with empty parameters and waits for it; the
    // response is not needed.
    void RunCoreAction(std::uint32_t actionCode);
    // Prepares the WebSocket channel or the local REST service with the components it serves.
    using LocalChannelStart = void (CommunicationSystem::*)(std::weak_ptr<Common::IActionSystem>,
                                                            std::weak_ptr<IModuleValidator>, std::weak_ptr<Common::IModule>,
                                                            std::weak_ptr<Common::IIdentificationSystem>);
    void StartLocalChannel(LocalChannelStart start);
    // Queues the core module's `actions`, in order, with `parameters`; false (after `missingText`
    // at level 4) when the action system or the core module does not exist yet.
    bool QueueCoreActions(const std::vector<std::uint32_t>& actions, const Common::ActionParameters& parameters,
                          const std::string& missingText);

    // Raised by the destructor: every start-up wait ends at once, even when a registration
    // verdict has started the action system again and cleared the stop flag.
    std::stop_source _shutdown;
};

}  // namespace Orvena::CORE
