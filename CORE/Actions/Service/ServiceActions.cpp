/*
 * Fills the core module's action table with the handlers that run the service's periodic work,
 * relay broadcasts to the modules and turn the server's tasks into schedules. Action 32012 sets
 * the periodic schedules at initialisation; later, 32010 carries events, and the core reacts to an
 * event itself before the modules get it. Tasks arrive by two routes, fetched by
 * DownloadPendingTask or pushed into OnNewNotifyTask, and both end in AddScheduledAction. Handlers
 * may overlap, so the held configuration is read and replaced under _configurationMutex, while
 * broadcasts and fetches each have a mutex of their own.
 */
#include "CORE/Actions/Service/ServiceActions.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "Base/Common/UserSession/TrayIconText.h"
#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Base/Common/Identification/IIdentificationSystem.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/AgentData.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/ModuleName.h"
#include "Platform/AgentCommon/RemoteTaskDownloader.h"

namespace Orvena::CORE {

// The table is kept by reference, so it must outlive this object. Callbacks are registered only
// when there is a communication system; without one the action handlers are still entered.
ServiceActions::ServiceActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), std::move(communicationSystem), std::move(actionGetter),
                      std::move(configurationManager)),
      _actions(actions) {
    LOG_ENTER(Common::Logger::Detail);
    Register(kUpdateTrayIconStatus, &ServiceActions::OnUpdateTrayIconStatus);
    Register(kBroadCastAction, &ServiceActions::BroadCastAction);
    Register(kCoreInit, &ServiceActions::COREOnInit);
    Register(kDownloadPendingTask, &ServiceActions::DownloadPendingTask);
    Register(kGuidChanged, &ServiceActions::OnGuidChanged);
    // 508 and 32027 share one handler, so a periodic fetch and a requested one can meet; the
    // try-lock in DownloadPendingTask settles that.
    Register(kPeriodicPendingTask, &ServiceActions::DownloadPendingTask);
    Register(kUploadCoreActions, &ServiceActions::UploadCoreActions);
    // These two add their codes to the same table, so a code entered twice keeps the handler
    // registered last.
    RegisterUploadActions();
    RegisterLinkActions();

    if (_communicationSystem) {
        // The callbacks own this small receiver jointly and never capture the object itself, so
        // one that fires late finds a null target instead of a dangling pointer.
        _callbackReceiver = std::make_shared<CallbackReceiver>();
        _callbackReceiver->target = this;
        // The callbacks arrive on the communication system's threads (a push client's, the
        // output queue's) and may outlive this object there.
        _communicationSystem->RegisterCallback(
            CommunicationSystem::NewSendAsyncProcessMessageCallback([receiver = _callbackReceiver] {
                // A shared lock lets several callbacks run side by side. It is held for the whole
                // call, not just the null check, because that is what makes the destructor wait
                // until the target is no longer in use.
                std::shared_lock guard(receiver->mutex);
                if (receiver->target != nullptr) receiver->target->OnNewSendAsyncProcessMessage();
            }));
        _communicationSystem->RegisterCallback(CommunicationSystem::NewNotifyCallback(
            [receiver = _callbackReceiver](const Common::ActionParameters& parameters,
                                           const Common::TaskRequest::TaskScheduleType& schedule, ProductCodes product,
                                           std::uint32_t actionCode) {
                // With the target gone the answer is false, the same as for a task whose product
                // is not configured.
                std::shared_lock guard(receiver->mutex);
                return receiver->target != nullptr &&
                       receiver->target->OnNewNotifyTask(parameters, schedule, product, actionCode);
            }));
        _communicationSystem->RegisterCallback(CommunicationSystem::NewInstallerCallback(
            [receiver = _callbackReceiver](const Common::ActionParameters& parameters, Common::AgentInstallerCodes code) {
                std::shared_lock guard(receiver->mutex);
                if (receiver->target != nullptr) receiver->target->OnNewAgentInstaller(parameters, code);
            }));
    }
    LOG_EXIT(Common::Logger::Detail);
}

ServiceActions::~ServiceActions() {
    if (_callbackReceiver) {
        // The exclusive lock is granted only once no callback holds the shared one, and it is
        // taken before the members the callbacks use are destroyed. The object must therefore not
        // be destroyed from inside one of its own callbacks, which would wait for itself.
        std::unique_lock guard(_callbackReceiver->mutex);
        _callbackReceiver->target = nullptr;
    }
    LOG_EXIT(Common::Logger::Detail);
}

void ServiceActions::Register(std::uint32_t code,
                              Common::ActionResponse (ServiceActions::*handler)(Common::ActionParameters&)) {
    _actions[code] = [this, handler](Common::ActionParameters& parameters) { return (this->*handler)(parameters); };
}

// Each row holds the code, the period and the first delay in seconds, and whether 32029 sets it
// again. For example, 510 first runs after an hour and then every 43,200 s, which is 12 hours. The
// configured minutes are widened to 64 bits before the multiplication, so a large value cannot
// overflow 32 bits; 60 minutes give 3,600 s. A configured 0 is passed on as a period of 0.
std::vector<ServiceActions::PeriodicAction> ServiceActions::PeriodicActions(std::int32_t configurationMinutes) {
    return {
        {506, 180, 3, true},
        {507, 180, 3, true},
        {510, 43'200, 3'600, true},
        {513, 15, 3, true},
        {512, static_cast<std::int64_t>(configurationMinutes) * 60, 3, true},
        {32021, 86'400, 3, true},
        {524, 18'000, 3, false},
        {kPeriodicPendingTask, 3'600, 3, true},
        {519, 86'400, 86'400, false},
        {520, 3'600, 3'600, false},
        {kRemoteMessagingCheck, 21'600, 21'600, true},
        {523, 600, 600, true},
    };
}

void ServiceActions::SetPeriodicActions(bool upload) {
    Common::AgentData data(GetDataBase(), "DATA");
    std::int32_t configurationMinutes = 0;
    {
        // Only the number is copied under the lock, so other handlers can read the configuration
        // while the schedules are being replaced.
        std::lock_guard guard(_configurationMutex);
        configurationMinutes = _agentConfiguration.communications.configurationUpdatePeriod;
    }
    for (const PeriodicAction& periodic : PeriodicActions(configurationMinutes)) {
        // An upload leaves 524, 519 and 520 as they are; the other nine rows are replaced in both
        // cases.
        if (upload && !periodic.setByUpload) continue;
        ReplacePeriodicAction(periodic.code, data, periodic.periodSeconds, periodic.firstRunDelaySeconds);
    }
}

Common::ActionResponse ServiceActions::COREOnInit(Common::ActionParameters&) {
    LOG_ENTER(Common::Logger::Detail);
    RunOneShotAction(kCloseUserAgents, 0, nullptr);
    RunOneShotAction(kUpdateTrayIconStatus, 30, nullptr);
    SetPeriodicActions(false);
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::UploadCoreActions(Common::ActionParameters&) {
    LOG_ENTER(Common::Logger::Detail);
    SetPeriodicActions(true);
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::BroadCastAction(Common::ActionParameters& parameters) {
    LOG_ENTER(Common::Logger::Detail);
    // Held until the last module has been served, so two broadcasts cannot interleave. The mutex
    // is not recursive: nothing called from here may enter BroadCastAction again on the same
    // thread.
    std::lock_guard broadcast(_broadcastMutex);
    if (!parameters.Exist(kBroadcastActionCodeParameter)) {
        LOG_ERR("BroadCastAction Unable to read ActionCode parameter");
        return Common::ActionResponse();
    }
    const std::uint32_t actionCode = parameters.GetValue<std::uint32_t>(kBroadcastActionCodeParameter);
    LOG_DBG(boost::format("BroadCastActionCode:%1%") % actionCode);

    // The core reacts first. For 32011 this means the validator has received the newly configured
    // modules before it is asked for the valid ones below. A code without a case here still goes
    // to the modules.
    switch (actionCode) {
        case kServiceShutdown: RunOneShotAction(kCloseUserAgents, 0, nullptr); break;
        case kConfigurationChanged: UpdateInternalConfiguration(); break;
        case kGuidChanged: OnGuidChanged(parameters); break;
        default: break;
    }

    const std::vector<std::weak_ptr<Common::IModule>> modules =
        _moduleValidator ? _moduleValidator->GetValidModules() : std::vector<std::weak_ptr<Common::IModule>>();
    for (const auto& weakModule : modules) {
        // A module that has gone is logged and skipped, so the remaining ones still get the
        // broadcast.
        const auto module = weakModule.lock();
        if (!module) {
            LOG_ERR("BroadCastAction Unable to send action to a module death ref");
            continue;
        }
        // Each module's action is built from its own copy of the parameters, which leaves the
        // originals intact for the next module.
        const Common::ModuleAction action = module->GetAction(actionCode, Common::ActionParameters(parameters));
        std::shared_ptr<Common::IActionSystem>(GetActionSystem())->RunActionAsync(action);
    }
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

void ServiceActions::UpdateInternalConfiguration() {
    LOG_ENTER(Common::Logger::Detail);
    const auto configurationManager = std::shared_ptr<IConfigurationManager>(_configurationManager);
    // The held manager keeps what it loaded at start-up; the stored configuration is read anew.
    ConfigurationManager stored(GetDataBase(), configurationManager->GetAgentConfiguration());
    if (_moduleValidator) {
        std::vector<std::uint32_t> configured;
        for (const ProductCodes product : stored.GetConfiguredModules()) {
            configured.push_back(static_cast<std::uint32_t>(product));
        }
        _moduleValidator->SetConfiguredModules(configured);
    }
    // The settings are copied out so that the communication system is called without the
    // configuration lock.
    Common::CommunicationsInfo communications;
    {
        std::lock_guard guard(_configurationMutex);
        _agentConfiguration = stored.GetAgentConfiguration();
        communications = _agentConfiguration.communications;
    }
    if (_communicationSystem) _communicationSystem->Set(communications);
    // The tray-icon handler writes its message into the parameters it is given, hence a fresh set.
    // It also locks _configurationMutex itself, so it must be called after the block above has
    // released it.
    Common::ActionParameters none;
    OnUpdateTrayIconStatus(none);
    LOG_EXIT(Common::Logger::Detail);
}

// Runs for 32031 itself and also as the core's reaction when 32031 is broadcast. A connected
// messaging channel gets its check 521 with no delay; otherwise the MQTT client is stopped.
// Without a communication system nothing happens.
Common::ActionResponse ServiceActions::OnGuidChanged(Common::ActionParameters&) {
    LOG_INF("Guid change detected");
    if (_communicationSystem && _communicationSystem->IsMessagingConnected()) {
        LOG_INF("Rescheduling messaging configuration");
        const Common::ActionParameters none;
        RunOneShotAction(kRemoteMessagingCheck, 0, &none);
    } else if (_communicationSystem) {
        _communicationSystem->StopMqttClient();
    }
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::OnUpdateTrayIconStatus(Common::ActionParameters& parameters) {
    LOG_ENTER(Common::Logger::Detail);
    Common::TrayIconInfo state;
    {
        std::lock_guard guard(_configurationMutex);
        // A configuration that does not say whether to show the icon counts as hidden.
        state.shown = _agentConfiguration.showTrayIcon.value_or(false);
    }
    state.type = Common::GetModuleName(ProductCodes::Core);
    state.path = Common::TrayIconFileName;
    state.name = Common::TrayIconFileName;
    // The serialized state replaces any message already in the caller's parameters, and the whole
    // set then goes to 32028.
    parameters.SetValue(Common::MessageParameter, Common::SerializeToString(state));
    RunOneShotAction(kSendTrayIcon, 0, &parameters);
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::DownloadPendingTask(Common::ActionParameters&) {
    LOG_ENTER(Common::Logger::Detail);
    // The lock is tried, not waited for, so an overlapping run does not tie up a worker. It is
    // kept until the last schedule has been added.
    std::unique_lock fetching(_pendingTaskMutex, std::try_to_lock);
    if (!fetching.owns_lock()) {
        LOG_DBG("Get pending task action is already running");
        return Common::ActionResponse();
    }
    const auto communicationSystem = std::shared_ptr<Common::ICommunicationSystem>(GetCommunicationSystem());
    // A missing identification system does not stop the fetch; the downloader is then given an
    // empty guid.
    const auto identification = GetIdentificationSystem().lock();
    const std::string guid = identification ? identification->GetGuid() : std::string();
    Common::RemoteTaskDownloader downloader(communicationSystem, ProductCodes::Core, _actionGetter, guid, nullptr);
    for (Common::Schedule& schedule : downloader.GetSchedules()) {
        // As for a pushed task: a task for a product no module handles runs nothing, and the
        // node's list may hold thousands of them, each a line: one a minute.
        const std::int32_t product = schedule.parameters.Exist(Common::ParameterProductCode)
                                         ? schedule.parameters.GetValue<std::int32_t>(Common::ParameterProductCode)
                                         : static_cast<std::int32_t>(ProductCodes::Core);
        // A task without a product code counts as a core task, and core tasks skip the validator.
        // Without a validator, tasks of all other products are passed over.
        if (product != static_cast<std::int32_t>(ProductCodes::Core) &&
            (!_moduleValidator || !_moduleValidator->IsConfigured(product))) {
            ORV_LOG_THROTTLED(Common::Logger::Warning, "pending-task-no-module",
                              boost::format("Pending task %1% of product %2% skipped: no module handles the product") %
                                  schedule.actionCode % product);
            continue;
        }
        // The schedule is moved out of the downloaded list, so it must not be read after this
        // call.
        std::shared_ptr<Common::IActionSystem>(GetActionSystem())->AddScheduledAction(std::move(schedule));
    }
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

// Picks the module by product, builds its action and schedules it for the given start time, or for
// now if there is none. The period arrives in minutes and is stored in seconds, so 15 becomes 900;
// it is widened to 64 bits first.
bool ServiceActions::OnNewNotifyTask(const Common::ActionParameters& parameters,
                                     const Common::TaskRequest::TaskScheduleType& schedule, ProductCodes productCode,
                                     std::uint32_t actionCode) {
    LOG_ENTER(Common::Logger::Detail);
    std::shared_ptr<Common::IModule> module;
    if (productCode == ProductCodes::Core) {
        LOG_DBG("About to notify CORE task");
        module = std::shared_ptr<Common::IModule>(GetCoreModule());
    } else {
        const auto code = static_cast<std::int32_t>(productCode);
        // The validator logs, once per code, why a product is not configured.
        if (!_moduleValidator || !_moduleValidator->IsConfigured(code)) return false;
        module = std::shared_ptr<Common::IModule>(_moduleValidator->GetValidModule(code));
    }
    // A task without a start time is due on arrival: its minutes are how late it may still run.
    const Common::TimePoint next = schedule.startTime.value_or(Common::Now());
    // Built and handed on by moves: a task may carry thousands of parameters.
    Common::Schedule task(module->GetAction(actionCode, parameters), next,
                          static_cast<std::int64_t>(schedule.period) * 60, 0);
    // The schedule is moved away here, which is why the log line below uses the method's arguments
    // and the returned id.
    const std::uint32_t actionId =
        std::shared_ptr<Common::IActionSystem>(GetActionSystem())->AddScheduledAction(std::move(task));
    LOG_INF(boost::format("Task %1% of product %2% scheduled as action id %3%") % actionCode %
            static_cast<std::int32_t>(productCode) % actionId);
    LOG_EXIT(Common::Logger::Detail);
    return true;
}

}  // namespace Orvena::CORE
