#include "CORE/CommunicationSystem/Client/RemoteTaskProcessor.h"

#include <sstream>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MessageSerializer.h"
#include "Platform/AgentCommon/TaskParameters.h"

namespace Orvena::CORE {

namespace {

// The product code that marks a task for no module.
constexpr std::uint16_t kNoProduct = static_cast<std::uint16_t>(ProductCodes::None);
// More than the log's excerpt of a task shows.
constexpr std::size_t kQuotedParameters = 32;

}  // namespace

RemoteTaskProcessor::RemoteTaskProcessor(ProductTaskCallback productTask, InstallerCallback installer)
    : _productTask(std::move(productTask)), _installer(std::move(installer)) {}

RemoteTaskProcessor::RemoteTaskProcessor(RemoteTaskProcessor&&) noexcept = default;
RemoteTaskProcessor& RemoteTaskProcessor::operator=(RemoteTaskProcessor&&) noexcept = default;
RemoteTaskProcessor::~RemoteTaskProcessor() = default;

std::unique_ptr<boost::property_tree::ptree> RemoteTaskProcessor::ReadPublishJson(std::string_view message) const {
    // Anyone who may publish on the topic (or leave a retained message there) chooses these
    // texts: the log quotes a short, masked excerpt, and a flood shows as one line a minute.
    try {
        // The shared reader refuses a nesting too deep for the parser's recursion, and a text
        // longer or wider than a task, first.
        return std::make_unique<boost::property_tree::ptree>(
            Common::IO::MessageSerializer::JsonStrToPtree(message, Common::JsonLimits::kTask));
    } catch (const boost::property_tree::json_parser_error& e) {
        if (const auto heldBack = Common::LogThrottle::Shared().Admit("push-unparsable-message")) {
            LOG_ERR(Common::LogThrottle::WithCount(
                (boost::format("Unable to parse message %s ex = %s") % Common::LogSanitizer::Excerpt(message) % e.what()).str(),
                *heldBack));
        }
    } catch (...) {
        if (const auto heldBack = Common::LogThrottle::Shared().Admit("push-unparsable-message")) {
            LOG_ERR(Common::LogThrottle::WithCount(
                (boost::format("Unable to parse message %s") % Common::LogSanitizer::Excerpt(message)).str(), *heldBack));
        }
    }
    return nullptr;
}

Common::ActionParameters RemoteTaskProcessor::BuildParameters(const Common::TaskRequest* task) {
    return Common::BuildTaskParameters(task);
}

void RemoteTaskProcessor::ProcessPublish(const std::string& message) { ProcessPublishTree(ReadPublishJson(message).get()); }

bool RemoteTaskProcessor::ProcessPublishTree(const boost::property_tree::ptree* tree) {
    if (!tree) {
        // Follows the parse error, which is held back the same way.
        if (const auto heldBack = Common::LogThrottle::Shared().Admit("push-invalid-tree")) {
            LOG_WRN(Common::LogThrottle::WithCount("TaskInfo tree is not valid", *heldBack));
        }
        return false;
    }
    MqttTaskInfo envelope;
    try {
        envelope = *tree;
    } catch (const std::exception& e) {
        // JSON that is no task, like unreadable text, is sent at will: one line a minute.
        if (const auto heldBack = Common::LogThrottle::Shared().Admit("push-invalid-envelope")) {
            LOG_ERR(Common::LogThrottle::WithCount((boost::format(" TaskInfo tree is not valid : %1%") % Common::LogSanitizer::Excerpt(e.what())).str(),
                                                   *heldBack));
        }
        return false;
    }
    LOG_DBG(boost::format("Get message type: %1%") % envelope.type);
    if (envelope.type == kProductTaskNotification) {
        return NotifyProduct(envelope);
    }
    if (envelope.type == kInstallerNotification) {
        // An installer notification for anything but the plain kind is not ours to act on.
        if (envelope.value != 0) return false;
        if (const auto refusal = envelope.data ? Common::TaskTextRefusal(*envelope.data) : std::nullopt) {
            ORV_LOG_THROTTLED(Common::Logger::Error, "push-task-not-utf8",
                              boost::format("Installer notification not taken: %1%") % *refusal);
            return false;
        }
        _installer(BuildParameters(envelope.data.get()), Common::AgentInstallerCodes::Notification);
        // No task: the notification asks for the update, which logs what it does itself; the
        // notification may come again and again while the update runs, so the lines about the
        // message are held back like those of any other that is no task.
        return false;
    }
    if (const auto heldBack = Common::LogThrottle::Shared().Admit("push-not-a-task")) {
        LOG_ERR(Common::LogThrottle::WithCount("Invalid notification type", *heldBack));
    }
    return false;
}

bool RemoteTaskProcessor::NotifyProduct(const MqttTaskInfo& envelope) {
    if (envelope.value == kNoProduct || !envelope.data) {
        if (const auto heldBack = Common::LogThrottle::Shared().Admit("push-invalid-task")) {
            LOG_ERR(Common::LogThrottle::WithCount((boost::format("Task value is invalid (%1%) or task in nullptr (%2%") %
                                                    envelope.value % static_cast<const void*>(envelope.data.get()))
                                                       .str(),
                                                   *heldBack));
        }
        return false;
    }
    const Common::TaskRequest& task = *envelope.data;
    // An action would read such a text changed or empty: the task is not taken, in words. A
    // sender may publish these at will, so the lines go through the log's throttle.
    if (const auto refusal = Common::TaskTextRefusal(task)) {
        ORV_LOG_THROTTLED(Common::Logger::Error, "push-task-not-utf8",
                          boost::format("Task %1% (action %2% of product %3%) not taken: %4%") % task.requestId %
                              task.actionCode % static_cast<std::int32_t>(task.productCode) % *refusal);
        return false;
    }
    const auto parameters = BuildParameters(&task);
    // The task names its own product; the envelope's value only gates it.
    if (!_productTask(parameters, task.schedule, task.productCode, task.actionCode)) {
        // A task for a product no module handles runs nothing, and a sender may name any
        // product: like a message that is no task, one line a minute.
        ORV_LOG_THROTTLED(Common::Logger::Warning, "push-task-not-taken",
                          boost::format("Task %1% of product %2% not taken: no module handles the product") %
                              task.actionCode % static_cast<std::int32_t>(task.productCode));
        return false;
    }
    // The log quotes the start of the task only: the text is made of the task with its first
    // parameters, not of all of them, which would cost a tree and a text of the whole task.
    Common::TaskRequest head;
    head.requestId = task.requestId;
    head.productCode = task.productCode;
    head.actionCode = task.actionCode;
    head.creationDate = task.creationDate;
    head.timeStamp = task.timeStamp;
    head.taskName = task.taskName;
    head.schedule = task.schedule;
    for (auto parameter = task.parameters.begin();
         parameter != task.parameters.end() && head.parameters.size() < kQuotedParameters; ++parameter) {
        head.parameters.insert(*parameter);
    }
    std::stringstream text;
    text << head;
    // Parameters carry credentials (a proxy or account password), also inside values: masked
    // like every channel's, and cut short, since a task may carry thousands of them.
    LOG_INF(boost::format("Get raw message task: %1%") % Common::LogSanitizer::Excerpt(text.str()));
    return true;
}

}  // namespace Orvena::CORE
