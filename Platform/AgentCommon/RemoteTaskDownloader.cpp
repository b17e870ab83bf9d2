#include "Platform/AgentCommon/RemoteTaskDownloader.h"

#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MemoryRelease.h"
#include "Platform/AgentCommon/TaskParameters.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::Common {
namespace {

constexpr std::uint32_t kProductTaskType = 32027;
constexpr std::uint16_t kNoProduct = static_cast<std::uint16_t>(ProductCodes::None);

// A number of an entry, sent as a number or as its decimal text; none otherwise.
std::optional<std::uint64_t> Unsigned(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (!found->is_string()) return std::nullopt;
    const std::string text = found->get<std::string>();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
        return std::nullopt;
    }
    return std::stoull(text);
}

// A line about the pending-task answer or one of its entries: the node writes the list, and a
// server asks for it at will (action 32027), so each cause shows once a minute with a count.
void LogThrottled(Logger::Level level, const char* cause, const std::string& line) {
    if (const auto text = LogThrottle::Shared().Line(cause, line)) ORV_LOG(level, *text);
}

// The task of one entry of the answer; none (and a log line) when the entry is no product task,
// or one past what any channel admits of a task.
std::unique_ptr<TaskRequest> ReadTask(const nlohmann::json& entry, std::size_t index) {
    const auto type = entry.is_object() ? Unsigned(entry, "type") : std::nullopt;
    const auto value = entry.is_object() ? Unsigned(entry, "value") : std::nullopt;
    if (!type || *type != kProductTaskType || !value || *value == kNoProduct || !entry.contains("data")) {
        LogThrottled(Logger::Warning, "pending-task-no-task",
                     (boost::format("Pending task %1% skipped: it is no product task") % index).str());
        return nullptr;
    }
    try {
        const std::string text = entry.dump();
        // The list's bound lets one entry hold all its values; the entry itself is held to the
        // bound of a task, like a task on every other channel.
        CheckJsonBound(text, JsonLimits::kTask);
        std::istringstream stream(text);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(stream, tree);
        auto task = std::make_unique<TaskRequest>(tree);
        if (const auto refusal = TaskTextRefusal(*task)) throw std::invalid_argument(*refusal);
        return task;
    } catch (const std::exception& error) {
        LogThrottled(Logger::Error, "pending-task-unreadable",
                     (boost::format("Pending task %1% skipped, it cannot be read: %2%") % index % error.what()).str());
    }
    return nullptr;
}

}  // namespace

RemoteTaskDownloader::RemoteTaskDownloader(std::shared_ptr<ICommunicationSystem> communicationSystem,
                                           ProductCodes productCode, ActionGetter actionGetter, std::string guid,
                                           const ActionParameters* parameters)
    : _communicationSystem(std::move(communicationSystem)),
      _productCode(productCode),
      _actionGetter(std::move(actionGetter)),
      _guid(std::move(guid)),
      _parameters(parameters != nullptr ? *parameters : ActionParameters()) {}

RemoteTaskDownloader::RemoteTaskDownloader(const RemoteTaskDownloader&) = default;

RemoteTaskDownloader& RemoteTaskDownloader::operator=(const RemoteTaskDownloader& other) {
    if (this == &other) return *this;
    _communicationSystem = other._communicationSystem;
    _productCode = other._productCode;
    _actionGetter = other._actionGetter;
    _guid = other._guid;
    _parameters = ActionParameters();
    for (const auto& [name, value] : other._parameters) {
        boost::apply_visitor([&, &name = name](const auto& held) { _parameters.SetValue(name, held); }, value);
    }
    return *this;
}

RemoteTaskDownloader::~RemoteTaskDownloader() = default;

std::vector<Schedule> RemoteTaskDownloader::GetSchedules() {
    std::vector<Schedule> schedules;
    if (!_communicationSystem) {
        LOG_ERR("Unable to get pending tasks: no communication system");
        return schedules;
    }
    ProcessMessageRequest request;
    request.actionCode = static_cast<std::int32_t>(kPendingTasksAction);
    request.productCode = static_cast<std::int32_t>(_productCode);
    if (!_guid.empty()) request.agentId = _guid;
    ProcessMessageResponse response;
    if (!_communicationSystem->SendProcessMessage(request, response) || response.result != 0) {
        LogThrottled(Logger::Warning, "pending-tasks-unavailable",
                     (boost::format("Pending tasks not available (result %1%)") % response.result).str());
        return schedules;
    }

    nlohmann::json entries;
    std::size_t answerBytes = 0;
    try {
        const std::string text = ToUtf8(response.text);
        answerBytes = text.size();
        CheckJsonBound(text, JsonLimits::kPendingTasks);
        entries = nlohmann::json::parse(text);
    } catch (const std::exception& error) {
        LogThrottled(Logger::Error, "pending-tasks-refused", std::string("Unable to read the pending tasks: ") + error.what());
        // A refused list may be the widest answer of all.
        ReleaseFreeMemoryAfter(answerBytes);
        return schedules;
    }
    if (!entries.is_array()) {
        LogThrottled(Logger::Error, "pending-tasks-refused", "Unable to read the pending tasks: the answer is no list");
        return schedules;
    }
    LOG_INF(boost::format("%1% pending tasks received") % entries.size());

    for (std::size_t index = 0; index < entries.size(); ++index) {
        const auto task = ReadTask(entries[index], index);
        if (!task) continue;
        ActionParameters parameters = BuildTaskParameters(task.get());
        for (const auto& [name, value] : _parameters) {
            if (parameters.Exist(name)) continue;
            boost::apply_visitor([&, &name = name](const auto& held) { parameters.SetValue(name, held); }, value);
        }
        ModuleAction action =
            _actionGetter ? _actionGetter(task->actionCode, parameters) : ModuleAction(std::move(parameters));
        action.actionCode = task->actionCode;
        // A task without a start time is due on arrival; its minutes are the lateness allowed.
        const TimePoint next = task->schedule.startTime.value_or(Now());
        // Moved in: a task may carry thousands of parameters.
        schedules.emplace_back(std::move(action), next, static_cast<std::int64_t>(task->schedule.period) * 60, 0);
    }
    entries = nullptr;
    ReleaseFreeMemoryAfter(answerBytes);
    return schedules;
}

}  // namespace Orvena::Common
