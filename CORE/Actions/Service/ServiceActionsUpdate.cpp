// The agent's self-update as an action: chooses the update source, counts the attempts, retries
// after failures and reports the task's status; the update itself is the update manager's.
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/format.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/DataBase/IDataBase.h"
#include "Base/Common/LogMessage.h"
#include "Base/Common/TimePoint.h"
#include "CORE/Actions/Service/ServiceActions.h"
#include "CORE/Business/UpdateManager.h"
#include "CORE/CommunicationSystem/Client/OutputQueue.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/AgentData.h"

namespace Orvena::CORE {

using namespace ServiceLinks;
using Common::TaskResponseInfo;

namespace {

// Wraps UpdateManager behind AgentUpdater, so that OnUpdateAgent depends only on the two update
// routes and their result codes, and another updater can be put in through the factory.
class RealUpdater : public AgentUpdater {
public:
    RealUpdater(std::weak_ptr<Common::ICommunicationSystem> communicationSystem, std::int32_t profileId,
                const std::string& serverAddress)
        : _manager(std::move(communicationSystem), profileId, serverAddress) {}
    std::int32_t UpdateAgentByOZE() override { return _manager.UpdateAgentByOZE(); }
    std::int32_t UpdateAgentByOVL() override { return _manager.UpdateAgentByOVL(); }

private:
    UpdateManager _manager;
};

// Whether the stored schedule `actionId` is a one-shot run of the update that is still to come:
// ids are given anew after a restart, and another action's schedule must never be deleted for
// it; one that is due is the run now under way (or about to be), which the action system must
// be left to finish.
bool IsWaitingUpdateRetry(Common::IDataBase& dataBase, std::int64_t actionId) {
    const Common::WhereCondition ofId{"id", Common::ComparisonOperator::Equal, Common::DbCellValue(actionId)};
    const auto rows = dataBase.Get("ACTION_SYSTEM_SCHEDULES", &ofId, nullptr, 0);
    // No result reads as not waiting, so in doubt the caller deletes nothing.
    if (!rows) return false;
    for (const auto& row : rows->rows) {
        std::optional<std::int64_t> code;
        std::optional<std::int64_t> period;
        std::optional<std::int64_t> next;
        // Cells are found by column name, so the column order does not matter. The second bound
        // covers a row shorter than the column list.
        for (std::size_t index = 0; index < rows->columns.size() && index < row.size(); ++index) {
            const auto* value = std::get_if<std::int64_t>(&row[index]);
            // A cell of another type leaves its optional empty, and an empty optional equals no
            // value, so such a row cannot pass the test below.
            if (value == nullptr) continue;
            if (rows->columns[index].name == "action_code") code = *value;
            if (rows->columns[index].name == "period_seconds") period = *value;
            if (rows->columns[index].name == "next_execution") next = *value;
        }
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(Common::Now().time_since_epoch()).count();
        // A period of 0 marks a one-shot run. With now at 1000, a run set for 1001 is still
        // waiting, while one set for 1000 is due and is left alone.
        if (code == static_cast<std::int64_t>(kUpdateAgent) && period == 0 && next && *next > now) return true;
    }
    return false;
}

// Chooses only the wording of the log lines in retryOrGiveUp; both failures follow the same retry
// rule.
enum class Failure { Download, Version };

}  // namespace

AgentUpdaterFactory ServiceLinks::UpdateManagerFactory() {
    // The lambda captures nothing and builds a new updater on each call, so no state passes from
    // one update run to the next through it.
    return [](std::weak_ptr<Common::ICommunicationSystem> communicationSystem, std::int32_t profileId,
              const std::string& serverAddress) -> std::unique_ptr<AgentUpdater> {
        return std::make_unique<RealUpdater>(std::move(communicationSystem), profileId, serverAddress);
    };
}

// Call it before update actions can run: OnUpdateAgent reads the factory under _updateMutex, which
// is not taken here.
void ServiceActions::SetAgentUpdaterFactory(AgentUpdaterFactory factory) { _agentUpdaterFactory = std::move(factory); }

// Runs one update attempt and turns its result code into a task status and, where it may help, a
// scheduled retry. The attempt count and the route, OZE or OVL, live in the action's parameters,
// so each retry goes on from where the last run stopped.
Common::ActionResponse ServiceActions::OnUpdateAgent(Common::ActionParameters& parameters) {
    LOG_ENTER(Common::Logger::Detail);
    std::unique_lock updating(_updateMutex, std::try_to_lock);
    if (!updating.owns_lock()) {
        // The installer notification may come again and again while the update runs: one line a
        // minute, and one "in progress" status per request id waiting to be sent, so that the
        // repeats never hold back the statuses of real tasks in the queue.
        ORV_LOG_THROTTLED(Common::Logger::Warning, "update-already-running", "already running");
        const std::string text = "already Runing";
        SendInProgressOnce(parameters, text);
        return Common::ActionResponse();
    }
    // A run without these parameters is a first one: it goes by OZE with no attempts counted.
    bool useOze = parameters.Exist(kUpdateOzeParameter) ? parameters.GetValue<bool>(kUpdateOzeParameter) : true;
    std::int32_t attempts =
        parameters.Exist(kUpdateAttemptsParameter) ? parameters.GetValue<std::int32_t>(kUpdateAttemptsParameter) : 0;

    std::int64_t profileId = 0;
    std::string serverAddress;
    {
        // The values are copied out and the lock released before the update starts, so a long
        // update does not hold up other users of the configuration.
        std::lock_guard guard(_configurationMutex);
        profileId = _agentConfiguration.profileId;
        // The address only names the server on the installer's command line (the requests go
        // to the communication system's node): without a node it is empty.
        if (!_agentConfiguration.communications.serverAddresses.empty())
            serverAddress = _agentConfiguration.communications.serverAddresses.front();
    }
    // 2147483647 still passes and 2147483648 is refused, which makes the cast below lossless.
    if (profileId < std::numeric_limits<std::int32_t>::min() || profileId > std::numeric_limits<std::int32_t>::max()) {
        // Cut to 32 bits it would name another profile's installer.
        LOG_ERR(boost::format("Profile id %1% does not fit the update request; agent not updated") % profileId);
        const std::string text = "Profile id out of range";
        SendStatusForProgrammedTask(parameters, TaskResponseInfo::Failed, &text);
        return Common::ActionResponse();
    }
    const std::unique_ptr<AgentUpdater> updater =
        _agentUpdaterFactory(GetCommunicationSystem(), static_cast<std::int32_t>(profileId), serverAddress);
    SendStatusForProgrammedTask(parameters, TaskResponseInfo::Completed, nullptr);

    std::int32_t result = UpdateManager::Unknown;
    if (useOze) {
        LOG_INF("Starting agent update by OZE");
        result = updater->UpdateAgentByOZE();
        // Counted whatever the result, and stored in the parameters before the switch below may
        // hand them to a retry.
        ++attempts;
        parameters.SetValue(kUpdateAttemptsParameter, attempts);
    } else {
        LOG_INF("Starting agent update by OVL");
        result = updater->UpdateAgentByOVL();
        // An OVL run counts as the last attempt, so in retryOrGiveUp and in cases 8 and 10 it
        // fails both tests for a further try.
        attempts = kUpdateAttemptLimit;
    }

    const auto retry = [&] { ScheduleUpdateRetry(parameters); };
    // Changes the parameter for the next run, while the local useOze still tells how this run
    // went. It must come before retry(), which passes the parameters on.
    const auto switchToOvl = [&] { parameters.SetValue(kUpdateOzeParameter, false); };
    const auto failed = [&] { SendStatusForProgrammedTask(parameters, TaskResponseInfo::Failed, nullptr); };
    // With a limit of 5, as the log text has it, OZE failures 1 to 4 each schedule another OZE
    // run, the fifth schedules an OVL run, and a failure of that run gives up. The Failed status
    // is sent in all three cases, also when a retry is on its way.
    const auto retryOrGiveUp = [&](Failure failure) {
        const char* what = failure == Failure::Version ? "Version not found on server" : "File download failed";
        const auto retryLine = boost::format("%1%. Retry in %2% seconds; Attempts [%3%/5]") % what % kUpdateRetrySeconds % attempts;
        const auto afterLine = boost::format("%1% after 5 attempts; Attempts [%2%/5]") % what % attempts;
        if (attempts < kUpdateAttemptLimit) {
            retry();
            LOG_ERR(retryLine);
        } else if (useOze) {
            switchToOvl();
            retry();
            LOG_ERR(retryLine);
            LOG_ERR(afterLine);
        } else {
            LOG_ERR(afterLine);
        }
        failed();
    };

    switch (result) {
        case 1:
            LOG_INF("Debugging. Installer will not be updated");
            failed();
            break;
        case 2:
            retryOrGiveUp(Failure::Download);
            break;
        case 14:
            retryOrGiveUp(Failure::Version);
            break;
        case 4:
            LOG_ERR("Agent install failed");
            failed();
            break;
        case 8:
            // An OZE run gets another try even at the limit, where it changes to OVL first. After
            // an OVL run neither half of the test holds, so only the Failed status goes out.
            if (attempts < kUpdateAttemptLimit || useOze) {
                if (attempts >= kUpdateAttemptLimit) switchToOvl();
                retry();
                LOG_WRN(boost::format("File updating on server. Retry in %1% seconds; ; Attemps [%2%/5]") %
                        kUpdateRetrySeconds % attempts);
            }
            failed();
            break;
        case 9:
            LOG_INF("Agent successfully updated");
            SendStatusForProgrammedTask(parameters, TaskResponseInfo::Completed, nullptr);
            break;
        case 10:
            // The same rule as for result 8: OZE up to the limit, then one change to OVL.
            if (attempts < kUpdateAttemptLimit || useOze) {
                if (attempts >= kUpdateAttemptLimit) switchToOvl();
                LOG_INF(boost::format("Retry download Agent [%1%/5]") % attempts);
                retry();
            }
            LOG_INF("Unable to download installer file");
            failed();
            break;
        case 12: {
            LOG_INF("Agent is up to date");
            const std::string text = "Agent is up to date";
            SendStatusForProgrammedTask(parameters, TaskResponseInfo::Completed, &text);
            break;
        }
        // These results neither send a status nor schedule a retry, so what was last reported for
        // the task stands.
        case 3:
        case 5:
        case 6:
        case 7:
        case 11:
        case 13:
            LOG_DBG("Process still running");
            break;
        default:
            LOG_ERR("Unknown communication error");
            if (attempts == kUpdateAttemptLimit) {
                switchToOvl();
                retry();
                LOG_DBG("Communication error. The next attempt will be by OVL.");
            } else if (attempts < kUpdateAttemptLimit) {
                // Reached only by OZE runs, since an OVL run has its count set to the limit. The
                // status here is InProgress, not Failed as in the other cases that retry, and its
                // text tells the server when the next try comes.
                LOG_WRN(boost::format("Communication error. Retry in %1% seconds; Attemps [%2%/5]") % kUpdateRetrySeconds %
                        attempts);
                const std::string text =
                    (boost::format("failed to update agent retry in %1% seconds") % kUpdateRetrySeconds).str();
                SendStatusForProgrammedTask(parameters, TaskResponseInfo::InProgress, &text);
                retry();
            }
            break;
    }
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

// Sends the status unless the output queue already holds the same request. Without a request to
// compare or without a database the check is skipped and the status is sent: a repeat is preferred
// to a lost status.
void ServiceActions::SendInProgressOnce(const Common::ActionParameters& parameters, const std::string& text) {
    // Two repeats at once would both find the queue without their status.
    std::lock_guard guard(_inProgressMutex);
    // Built from the same parameters, state and text as the status sent at the end, because Holds
    // looks for this very request. The lock lasts until after that sending, which makes the look
    // and the sending one step.
    const auto request = TaskStatusRequest(parameters, TaskResponseInfo::InProgress, &text);
    const auto dataBase = GetDataBase().lock();
    if (request && dataBase) {
        try {
            if (OutputQueueData(dataBase).Holds(*request)) {
                ORV_LOG_THROTTLED(Common::Logger::Information, "update-status-waiting",
                                  "The update runs and its in-progress status for this request waits to be sent already");
                return;
            }
        } catch (const std::exception& error) {
            // Unreadable queue: the status goes as it always did.
            LOG_WRN(boost::format("Unable to look for a waiting status: %1%") % error.what());
        }
    }
    SendStatusForProgrammedTask(parameters, TaskResponseInfo::InProgress, &text);
}

// Keeps one waiting retry at a time: the id of the last one is stored in the agent's data, and a
// new retry replaces it. If 12 is stored and still waiting and the new run gets 15, then 12 is
// deleted and 15 stored.
void ServiceActions::ScheduleUpdateRetry(const Common::ActionParameters& parameters) {
    // Each periodic run during an outage would otherwise start a chain of its own.
    Common::AgentData data(GetDataBase(), "DATA");
    const auto dataBase = GetDataBase().lock();
    const auto actionSystem = GetActionSystem().lock();
    // The stored id is not enough to delete by, as it may now belong to another schedule, so the
    // table is asked first. If the database or the action system is gone, nothing is deleted and
    // the new run is still requested.
    if (const auto waiting = data.GetInt64(kUpdateRetryKey); waiting && dataBase && actionSystem &&
                                                              IsWaitingUpdateRetry(*dataBase, *waiting)) {
        actionSystem->DeleteScheduledAction(static_cast<std::uint32_t>(*waiting));
    }
    const std::uint32_t actionId = RunOneShotAction(kUpdateAgent, kUpdateRetrySeconds, &parameters);
    // An id of 0 means that no run was scheduled. The key is then removed, so that a later call
    // does not look up an id that no longer stands for a retry.
    if (actionId != 0) {
        data.SetInt64(kUpdateRetryKey, actionId);
    } else {
        data.DeleteRegistry(kUpdateRetryKey);
    }
}

// Turns an installer notification into an update action; other codes are only logged. The
// notification's parameters go along, so OnUpdateAgent can report its status for the same request.
void ServiceActions::OnNewAgentInstaller(const Common::ActionParameters& parameters, Common::AgentInstallerCodes code) {
    LOG_ENTER(Common::Logger::Detail);
    if (code == Common::AgentInstallerCodes::Notification) {
        LOG_DBG("Agent Installer UpdateNow requested");
        const Common::ActionParameters copy = parameters;
        const std::shared_ptr<Common::IModule> core(GetCoreModule());
        const Common::ModuleAction action = core->GetAction(kUpdateAgentRequested, copy);
        // Queued, so the notifier does not wait for the update; a repeat during a running update
        // ends at the try-lock in OnUpdateAgent. If the action system is gone, the conversion to
        // shared_ptr throws std::bad_weak_ptr to the caller.
        std::shared_ptr<Common::IActionSystem>(GetActionSystem())->RunActionAsync(action);
    } else {
        LOG_DBG("Agent Installer undefined code requested");
    }
    LOG_EXIT(Common::Logger::Detail);
}

}  // namespace Orvena::CORE
