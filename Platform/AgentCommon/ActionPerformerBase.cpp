/*
 * Turns action codes into runnable actions, hands them to the action system to run once or
 * periodically, and reports the status of server tasks through the communication system.
 * Scheduling asks the action getter for an action, requires it to have a function, and gives it to
 * the action system, whose returned id goes back to the caller with 0 meaning failure. The systems
 * are reached through weak pointers that are locked anew in each call, so a system that is gone
 * leads to a log entry and an early return. Replacing a periodic action also reads the stored
 * schedules, so that ones made by earlier runs are found and removed.
 */
#include "Platform/AgentCommon/ActionPerformerBase.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Base/Common/DataBase/IDataBase.h"
#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/AgentData.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::Common {
namespace {

// The action system's store of schedules. The base reads it to find the periodic schedules of
// a code, whichever run of the agent made them.
const std::string kSchedulesTable = "ACTION_SYSTEM_SCHEDULES";
const std::string kScheduleParametersTable = "ACTION_SYSTEM_SCHEDULES_PARAMETERS";
const std::string kScheduleIdColumn = "id";
const std::string kScheduleCodeColumn = "action_code";
const std::string kSchedulePeriodColumn = "period_seconds";
// Holds the id of the schedule a parameter row belongs to; DeleteStoredSchedule matches it against
// the same value as the id column of the schedules table.
const std::string kParameterScheduleColumn = "schedule_fk";

// Longer delays would overflow the tick count of a time point; nobody schedules a century ahead.
constexpr std::int64_t kMaxDelaySeconds = std::int64_t{100} * 366 * 24 * 3600;

TimePoint AfterSeconds(std::int64_t seconds) {
    // A negative delay counts as zero, so -5 means now, and anything above 3,162,240,000 s is cut
    // to that. The clamp has to come before the cast to ticks, because the cast is where a large
    // value would overflow.
    return Now() + std::chrono::duration_cast<Ticks>(std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kMaxDelaySeconds)));
}

// A task's integer parameter in whichever integer type its source stored it.
std::optional<std::int64_t> IntegerParameter(const ActionParameters& parameters, const std::string& name) {
    for (const auto& [key, value] : parameters) {
        // The first entry with the name decides. If its value has another type, the result is
        // empty and later entries are not looked at.
        if (key != name) continue;
        if (const auto* number = boost::get<std::uint32_t>(&value)) return *number;
        if (const auto* number = boost::get<std::int32_t>(&value)) return *number;
        if (const auto* number = boost::get<std::int64_t>(&value)) return *number;
        if (const auto* number = boost::get<std::uint64_t>(&value)) {
            // A value above the signed maximum would turn negative in the cast; it falls through
            // to the empty result instead.
            if (*number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(*number);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> IntegerCell(const ResultSet& result, const std::vector<DbCellValue>& row,
                                        const std::string& column) {
    // Bounded by the columns as well as the row, so a row shorter than the column list yields an
    // empty result instead of a read past its end.
    for (std::size_t index = 0; index < result.columns.size() && index < row.size(); ++index) {
        if (result.columns[index].name != column) continue;
        if (const auto* value = std::get_if<std::int64_t>(&row[index])) return *value;
        return std::nullopt;
    }
    return std::nullopt;
}

// Ids of the stored periodic schedules of a code.
std::vector<std::uint32_t> StoredPeriodicSchedules(IDataBase& dataBase, std::uint32_t actionCode) {
    std::vector<std::uint32_t> ids;
    const WhereCondition ofCode{kScheduleCodeColumn, ComparisonOperator::Equal,
                                DbCellValue(static_cast<std::int64_t>(actionCode))};
    const auto rows = dataBase.Get(kSchedulesTable, &ofCode, nullptr, 0);
    // Without a result the list is empty, just as for a code that has no schedules.
    if (!rows) return ids;
    for (const auto& row : rows->rows) {
        const auto id = IntegerCell(*rows, row, kScheduleIdColumn);
        const auto period = IntegerCell(*rows, row, kSchedulePeriodColumn);
        // Period 0 marks a one-shot schedule, as RunOneShotAction makes them, so pending single
        // runs of the same code are left out and survive a replace. The id must fit 32 bits before
        // the cast: 4294967296 would otherwise become 0, the value that stands for failure.
        if (!id || !period || *period <= 0 || *id <= 0 || *id > std::numeric_limits<std::uint32_t>::max()) continue;
        ids.push_back(static_cast<std::uint32_t>(*id));
    }
    return ids;
}

// Removes a stored schedule the running action system does not know (a row another run left
// behind): its parameters and the row, in one transaction.
bool DeleteStoredSchedule(IDataBase& dataBase, std::uint32_t actionId) {
    const DbCellValue id(static_cast<std::int64_t>(actionId));
    std::vector<RowOperation> operations(2);
    // Parameters go first, so at no point does a parameter row refer to a schedule that has
    // already been deleted.
    operations[0].tableName = kScheduleParametersTable;
    operations[0].condition = WhereCondition{kParameterScheduleColumn, ComparisonOperator::Equal, id};
    operations[1].tableName = kSchedulesTable;
    operations[1].condition = WhereCondition{kScheduleIdColumn, ComparisonOperator::Equal, id};
    return dataBase.Delete(operations);
}

}  // namespace

ActionPerformerBase::ActionPerformerBase(ProductCodes productCode, ActionGetter actionGetter,
                                         std::weak_ptr<ModuleDependencies> moduleDependencies)
    : _productCode(productCode),
      _actionGetter(std::move(actionGetter)),
      _moduleDependencies(std::move(moduleDependencies)) {}

ActionPerformerBase::~ActionPerformerBase() = default;

ActionResponse ActionPerformerBase::DefaultModuleAction(ActionParameters&) { return ActionResponse(); }

ModuleAction ActionPerformerBase::GetAction(std::uint32_t actionCode, const ActionParameters& parameters,
                                            const ActionHandlers& actions) const {
    ModuleAction action(parameters);
    action.actionCode = actionCode;
    const auto entry = actions.find(actionCode);
    // A code can be registered with an empty handler. It is treated like an unknown code: the
    // action goes back without a function set here, which is what the scheduling methods test for
    // before they accept it.
    if (entry != actions.end() && entry->second) {
        // Every run starts from the parameters the action was made with: a periodic action
        // runs the same function again, and a handler may change what it was given. They are
        // shared, not held by the function: every copy of the action (into the scheduler, the
        // worker's queue) copies its function, and a task may carry thousands of parameters.
        action.function = [handler = entry->second, arguments = std::make_shared<const ActionParameters>(parameters)] {
            ActionParameters runParameters(*arguments);
            return handler(runParameters);
        };
    }
    return action;
}

// Key under which ReplacePeriodicAction keeps the current schedule id in the agent data; code 12
// gives "PERIODIC_ACTION_12". Changing the format would orphan ids that are already stored.
std::string ActionPerformerBase::PeriodicActionKey(std::uint32_t actionCode) {
    return "PERIODIC_ACTION_" + std::to_string(actionCode);
}

std::uint32_t ActionPerformerBase::RunOneShotAction(std::uint32_t actionCode, std::int64_t delaySeconds,
                                                    const ActionParameters* parameters) {
    // Null stands for an empty parameter set. Copying also means the caller's object need not
    // outlive this call, which BroadcastAction relies on when it passes a local.
    const ActionParameters copy = parameters != nullptr ? *parameters : ActionParameters();
    ModuleAction action = _actionGetter ? _actionGetter(actionCode, copy) : ModuleAction(copy);
    if (!action.function) {
        LOG_ERR(boost::format("Unable to schedule action %1%: no module handles it") % actionCode);
        return 0;
    }
    const auto actionSystem = GetActionSystem().lock();
    if (!actionSystem) {
        LOG_ERR(boost::format("Unable to schedule action %1%: the action system is gone") % actionCode);
        return 0;
    }
    // The last argument of Schedule is the period, the place where ReplacePeriodicAction passes
    // its own; 0 makes the action run a single time.
    const std::uint32_t actionId =
        actionSystem->AddScheduledAction(Schedule(std::move(action), AfterSeconds(delaySeconds), 0, 0));
    if (actionId == 0) {
        LOG_ERR(boost::format("The action system refused the one-shot action %1%") % actionCode);
    } else {
        // Logs the delay as requested, which differs from the real one when AfterSeconds had to
        // clamp it.
        LOG_DBG(boost::format("Action %1% runs once in %2% s as action id %3%") % actionCode % delaySeconds % actionId);
    }
    return actionId;
}

std::uint32_t ActionPerformerBase::ReplacePeriodicAction(std::uint32_t actionCode, AgentData& data,
                                                         std::int64_t periodSeconds, std::int64_t firstRunDelaySeconds) {
    // A schedule stored with period 0 or less would not count as periodic in
    // StoredPeriodicSchedules, so a later replace could not find it.
    if (periodSeconds <= 0) {
        LOG_ERR(boost::format("Periodic action %1% needs a period above 0 s, got %2%") % actionCode % periodSeconds);
        return 0;
    }
    ModuleAction action = _actionGetter ? _actionGetter(actionCode, ActionParameters()) : ModuleAction(ActionParameters());
    if (!action.function) {
        LOG_ERR(boost::format("Unable to schedule periodic action %1%: no module handles it") % actionCode);
        return 0;
    }
    const auto actionSystem = GetActionSystem().lock();
    const auto dataBase = GetDataBase().lock();
    // Both are needed before anything changes: the database to find the old schedules, the action
    // system to add the new one.
    if (!actionSystem || !dataBase) {
        LOG_ERR(boost::format("Unable to schedule periodic action %1%: the action system or the database is gone") %
                actionCode);
        return 0;
    }

    // Read before the new schedule is added, so the list holds what existed earlier and can be
    // deleted afterwards without searching again.
    const std::vector<std::uint32_t> previous = StoredPeriodicSchedules(*dataBase, actionCode);
    const std::string key = PeriodicActionKey(actionCode);
    if (const auto stored = data.GetInt64(key)) {
        // The stored id affects just the log; what gets deleted is decided by the list from the
        // database. Comparing in 64 bits avoids a false match: a stored -1 becomes
        // 18446744073709551615, which equals no 32-bit id, whereas a cast to 32 bits would make it
        // 4294967295.
        const bool ours = std::find(previous.begin(), previous.end(), static_cast<std::uint64_t>(*stored)) != previous.end();
        if (!ours) {
            LOG_DBG(boost::format("Stored id %1% of periodic action %2% is no periodic schedule of it; left alone") %
                    *stored % actionCode);
        }
    }

    // The new schedule is added before the old ones are removed, so a refusal leaves the action
    // running on its previous schedule. The price is a short time in which both exist.
    const std::uint32_t actionId =
        actionSystem->AddScheduledAction(Schedule(action, AfterSeconds(firstRunDelaySeconds), 0, periodSeconds));
    if (actionId == 0) {
        LOG_ERR(boost::format("The action system refused the periodic action %1%; the previous schedule stays") %
                actionCode);
        return 0;
    }
    for (const std::uint32_t old : previous) {
        // Guards against deleting the schedule just made, should the action system hand out an id
        // that was already in the list.
        if (old == actionId) continue;
        // The running action system is asked first, since it may hold the schedule in use. Its row
        // is deleted directly only when that fails, and an error is logged only when both ways
        // fail. The loop then goes on, and the new id is still returned.
        if (!actionSystem->DeleteScheduledAction(old) && !DeleteStoredSchedule(*dataBase, old)) {
            LOG_ERR(boost::format("Unable to delete schedule %1% of periodic action %2%") % old % actionCode);
        }
    }
    // A warning is enough, because the schedule is already in place and the next replace looks it
    // up by action code, not by this id.
    if (!data.SetInt64(key, actionId)) {
        LOG_WRN(boost::format("Unable to keep the id of periodic action %1%; the next replace finds it in the store") %
                actionCode);
    }
    LOG_DBG(boost::format("Periodic action %1% every %2% s as action id %3%, first run in %4% s") % actionCode %
            periodSeconds % actionId % firstRunDelaySeconds);
    return actionId;
}

std::uint32_t ActionPerformerBase::BroadcastAction(std::uint32_t actionCode, const ActionParameters& parameters,
                                                   std::int64_t delaySeconds) {
    // The code to broadcast travels as a parameter inside a kBroadcastAction, and the copy keeps
    // the caller's parameters unchanged. The getter is therefore asked for the handler of
    // kBroadcastAction, so actionCode itself is not checked for a handler here.
    ActionParameters broadcast(parameters);
    broadcast.SetValue(kBroadcastActionCodeParameter, actionCode);
    return RunOneShotAction(kBroadcastAction, delaySeconds, &broadcast);
}

void ActionPerformerBase::BroadcastIpc(const IPCMessage& message) {
    const auto communicationSystem = GetCommunicationSystem().lock();
    if (!communicationSystem) {
        LOG_ERR("Unable to broadcast IPC message: the communication system is gone");
        return;
    }
    for (const auto& [session, user] : communicationSystem->GetUsersList()) {
        // Each session gets a fresh copy, so nothing a send does to its message carries over to
        // the next session. A failed delivery is logged and the remaining sessions are still
        // served.
        IPCMessage copy(message);
        if (!communicationSystem->IPCSendMessage(copy, session)) {
            LOG_WRN(boost::format("IPC message %1% not delivered to session %2%") % message.actionCode % session);
        }
    }
}

std::optional<ProcessMessageRequest> ActionPerformerBase::TaskStatusRequest(const ActionParameters& parameters,
                                                                           TaskResponseInfo::ResponseStatusTypes status,
                                                                           const std::string* message) const {
    const auto requestId = IntegerParameter(parameters, ParameterRequestId);
    // A positive request id that fits 32 bits is what marks an action as coming from a server
    // task. With 0, a missing id or one out of range there is nobody to report to, and the result
    // is empty.
    if (!requestId || *requestId <= 0 || *requestId > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    TaskResponseInfo info;
    info.requestId = static_cast<std::uint32_t>(*requestId);
    const auto productCode = IntegerParameter(parameters, ParameterProductCode);
    // The task's own product code wins if it lies between 0 and 2147483647. A missing one, or for
    // example 4294967295, is replaced by the code this performer was constructed with.
    info.productCode = productCode && *productCode >= 0 && *productCode <= std::numeric_limits<std::int32_t>::max()
                           ? static_cast<std::int32_t>(*productCode)
                           : static_cast<std::int32_t>(_productCode);
    info.status = status;
    if (message != nullptr) info.message = *message;
    ProcessMessageRequest request;
    request.actionCode = TaskResponseInfo::kStatusActionCode;
    // Taken from info so that the envelope and the JSON inside it carry the same product code,
    // including when the fallback was used.
    request.productCode = info.productCode;
    request.value = WxStringFromStdString(info.ToJson());
    return request;
}

void ActionPerformerBase::SendTaskStatusMessage(const ActionParameters& parameters,
                                                TaskResponseInfo::ResponseStatusTypes status,
                                                const std::string* message) {
    const auto request = TaskStatusRequest(parameters, status, message);
    // Logged as a detail and not as an error, since locally started actions pass through here as
    // well.
    if (!request) {
        LOG_DET(boost::format("No server task behind this action; status %1% not sent") % static_cast<int>(status));
        return;
    }
    // Read again for the log lines. TaskStatusRequest has already required a valid id, so the
    // fallback 0 is not reached.
    const auto requestId = IntegerParameter(parameters, ParameterRequestId).value_or(0);
    const auto communicationSystem = GetCommunicationSystem().lock();
    if (!communicationSystem) {
        LOG_ERR(boost::format("Unable to send status %1% of task %2%: the communication system is gone") %
                static_cast<int>(status) % requestId);
        return;
    }
    try {
        // Queued, not sent: the output queue keeps the order of a task's statuses and keeps
        // them across an outage or a restart.
        communicationSystem->SendAsyncProcessMessage(*request);
        LOG_INF(boost::format("Status %1% of task %2% queued") % static_cast<int>(status) % requestId);
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Unable to queue status %1% of task %2%: %3%") % static_cast<int>(status) % requestId %
                error.what());
    }
}

void ActionPerformerBase::SendStatusForProgrammedTask(const ActionParameters& parameters,
                                                      TaskResponseInfo::ResponseStatusTypes status,
                                                      const std::string* message) {
    SendTaskStatusMessage(parameters, status, message);
}

// Two things can be gone: the dependencies object or the system it refers to. Both look the same
// to the caller, as locking the result gives null. The other getters below work the same way.
std::weak_ptr<IActionSystem> ActionPerformerBase::GetActionSystem() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->actionSystem : std::weak_ptr<IActionSystem>();
}

std::weak_ptr<ICommunicationSystem> ActionPerformerBase::GetCommunicationSystem() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->communicationSystem : std::weak_ptr<ICommunicationSystem>();
}

std::weak_ptr<IDataBase> ActionPerformerBase::GetDataBase() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->dataBase : std::weak_ptr<IDataBase>();
}

std::weak_ptr<IModule> ActionPerformerBase::GetCoreModule() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->coreModule : std::weak_ptr<IModule>();
}

// Hands out a weak pointer so that this class does not prolong the life of the system. Callers
// lock it, test the result and hold the shared pointer for as long as they use it.
std::weak_ptr<IIdentificationSystem> ActionPerformerBase::GetIdentificationSystem() const {
    const auto dependencies = _moduleDependencies.lock();
    return dependencies ? dependencies->identificationSystem : std::weak_ptr<IIdentificationSystem>();
}

}  // namespace Orvena::Common
