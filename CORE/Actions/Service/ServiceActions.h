#pragma once
// The service's own actions: the core initialisation and the periodic life of the service, the
// broadcasts to the modules with the core's own reaction, the tray-icon state, the identity
// change, and the server's tasks (pushed one by one, or fetched as the pending ones), which run as
// schedules of the module that owns them. Uploads, registration and node checks and the agent
// update add their handlers here too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "Base/Common/ActionSystem/TaskRequest.h"
#include "CORE/Actions/CoreActionsBase.h"
#include "CORE/Actions/Service/ServiceLinks.h"
#include "CORE/Actions/Service/ServiceUploads.h"

namespace Orvena::Common {
class AgentData;
}  // namespace Orvena::Common

namespace Orvena::CORE {

class ServiceActions : public CoreActionsBase {
public:
    // Action codes of this class.
    static constexpr std::uint32_t kUpdateTrayIconStatus = 517;
    static constexpr std::uint32_t kBroadCastAction = 32010;
    static constexpr std::uint32_t kCoreInit = 32012;
    static constexpr std::uint32_t kDownloadPendingTask = 32027;
    static constexpr std::uint32_t kGuidChanged = 32031;
    static constexpr std::uint32_t kPeriodicPendingTask = 508;
    static constexpr std::uint32_t kUploadCoreActions = 32029;
    // Codes this class runs or reacts to.
    static constexpr std::uint32_t kCloseUserAgents = 515;
    static constexpr std::uint32_t kSendTrayIcon = 32028;
    static constexpr std::uint32_t kRemoteMessagingCheck = 521;
    static constexpr std::uint32_t kServiceShutdown = 32009;
    static constexpr std::uint32_t kConfigurationChanged = 32011;

    // One periodic core action: its period, and the delay before its first run.
    struct PeriodicAction {
        std::uint32_t code;
        std::int64_t periodSeconds;
        std::int64_t firstRunDelaySeconds;
        bool setByUpload;  // re-applied by 32029 too
    };

    // `actions` is the core module's table, which receives the handlers of this class.
    ServiceActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    // Waits for a callback of the communication system being handled; none reaches this object
    // afterwards.
    ~ServiceActions() override;

    // The periodic core actions in the order they are set, for a configuration update interval
    // of `configurationMinutes`.
    static std::vector<PeriodicAction> PeriodicActions(std::int32_t configurationMinutes);

    // 517: the tray-icon state to every user session (through 32028).
    Common::ActionResponse OnUpdateTrayIconStatus(Common::ActionParameters& parameters);
    // 32010: the core's own reaction to "BroadCastActionCode", then the code to every valid
    // module. A code held as another type than unsigned 32-bit throws boost::bad_get.
    Common::ActionResponse BroadCastAction(Common::ActionParameters& parameters);
    // 32012: closes the user-session agents, shows the tray icon after 30 s and sets every
    // periodic core action.
    Common::ActionResponse COREOnInit(Common::ActionParameters& parameters);
    // 32029: sets the periodic core actions the server may re-apply.
    Common::ActionResponse UploadCoreActions(Common::ActionParameters& parameters);
    // 32031: the agent's identity changed.
    Common::ActionResponse OnGuidChanged(Common::ActionParameters& parameters);
    // 506, 32015: the outbox to the server, unless failed uploads are still waited out.
    Common::ActionResponse SendFiles(Common::ActionParameters& parameters);
    // 507: the queued process messages to the server.
    Common::ActionResponse OnSendMessagesInQueue(Common::ActionParameters& parameters);
    // 524: old diagnosis and inventory files removed.
    Common::ActionResponse OnDeleteOldInventories(Common::ActionParameters& parameters);
    // 32032, 32033: a folder of the agent or of the remote-control product ("Action") packed,
    // encrypted and sent as "<RequestId>_<size>.zipcore"; the task's statuses tell the server.
    Common::ActionResponse OnSendAgentLogs(Common::ActionParameters& parameters);
    Common::ActionResponse OnSendOgxLogs(Common::ActionParameters& parameters);
    // Packs `folder`, encrypts it and moves it to the outbox named after `name`, then uploads
    // the outbox; status 7 first, then 2, or 8 with the reason. No temporary file is left.
    bool CompressAndSendFolder(Common::ActionParameters& parameters, const std::string& folder, const std::string& name);

    // 508, 32027: the server's pending tasks become schedules. A second run while one fetches
    // returns at once.
    Common::ActionResponse DownloadPendingTask(Common::ActionParameters& parameters);

    // 504, 519, 520, 521, 522, 523: the link with the server (registration, node settings, node
    // checks, push-channel enrollment, the WebSocket channel around programmed tasks).
    Common::ActionResponse OnRegisterNow(Common::ActionParameters& parameters);
    Common::ActionResponse OnCheckRoutingUrl(Common::ActionParameters& parameters);
    Common::ActionResponse OnCheckConserverSite(Common::ActionParameters& parameters);
    Common::ActionResponse CheckRemoteMessagingSite(Common::ActionParameters& parameters);
    Common::ActionResponse OnProgrammedTaskStatus(Common::ActionParameters& parameters);
    Common::ActionResponse OnCheckServiceWebClient(Common::ActionParameters& parameters);
    void FallBackToWebSocket();
    void RunOtbAction(std::uint32_t actionCode, const std::string& warning);
    // 510, 32030: the agent's self-update, with its retries.
    Common::ActionResponse OnUpdateAgent(Common::ActionParameters& parameters);
    // For tests: how the update handler builds its updater.
    void SetAgentUpdaterFactory(ServiceLinks::AgentUpdaterFactory factory);

    // Takes the stored configuration again: configured modules, communication settings, tray
    // icon. Throws std::bad_weak_ptr when the configuration manager is gone.
    void UpdateInternalConfiguration();

    // Callbacks of the communication system.
    void OnNewSendAsyncProcessMessage();
    // A pushed task: a one-shot schedule of its module's action; true when it was scheduled.
    // Nothing (false) when its product is not configured; std::bad_weak_ptr when its module or
    // the action system has gone.
    bool OnNewNotifyTask(const Common::ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType& schedule,
                         ProductCodes productCode, std::uint32_t actionCode);
    void OnNewAgentInstaller(const Common::ActionParameters& parameters, Common::AgentInstallerCodes code);

protected:
    // Enters `handler` for `code` into the core module's table (replacing an earlier entry).
    void Register(std::uint32_t code, Common::ActionResponse (ServiceActions::*handler)(Common::ActionParameters&));
    void SetPeriodicActions(bool upload);
    void RegisterUploadActions();
    void RegisterLinkActions();
    // One waiting retry of the update at a time: a new one replaces it.
    void ScheduleUpdateRetry(const Common::ActionParameters& parameters);
    // Queues the "in progress" status of a repeated update request, unless the same status of
    // the same request waits in the output queue already.
    void SendInProgressOnce(const Common::ActionParameters& parameters, const std::string& text);
    // Packs `folder` into the ZIP archive `zipPath` (tests pack otherwise).
    virtual bool PackFolder(const std::string& folder, const std::string& zipPath);

    Common::ActionHandlers& _actions;

    std::mutex _broadcastMutex;
    std::mutex _pendingTaskMutex;
    std::mutex _uploadMutex;
    std::mutex _updateMutex;
    // Held while a repeated update request looks for its waiting status and queues one.
    std::mutex _inProgressMutex;
    std::mutex _remoteMessagingMutex;

    ServiceUploads::UploadRetryDelay _uploadRetryDelay;

    // Until when the WebSocket client stays open (100-ns ticks since 1970); 0: not set.
    // 522 and 523 run on different workers.
    std::atomic<std::int64_t> _webClientDeadline{0};
    ServiceLinks::AgentUpdaterFactory _agentUpdaterFactory = ServiceLinks::UpdateManagerFactory();

    // Guards the held configuration: a broadcast of a configuration change replaces it while
    // other handlers read it.
    std::mutex _configurationMutex;

private:
    // What the communication system's callbacks reach: cleared when this object goes.
    struct CallbackReceiver {
        std::shared_mutex mutex;
        ServiceActions* target = nullptr;
    };
    std::shared_ptr<CallbackReceiver> _callbackReceiver;
};

}  // namespace Orvena::CORE
