#include "CORE/CommunicationSystem/Client/RemoteTaskProcessor.h"

#include <sstream>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/TaskParameters.h"

namespace Orvena::CORE {

namespace {

// The product code that marks a task for no module.
constexpr std::uint16_t kNoProduct = static_cast<std::uint16_t>(ProductCodes::None);

}  // namespace

RemoteTaskProcessor::RemoteTaskProcessor(ProductTaskCallback productTask, InstallerCallback installer)
    : _productTask(std::move(productTask)), _installer(std::move(installer)) {}

RemoteTaskProcessor::RemoteTaskProcessor(RemoteTaskProcessor&&) noexcept = default;
RemoteTaskProcessor& RemoteTaskProcessor::operator=(RemoteTaskProcessor&&) noexcept = default;
RemoteTaskProcessor::~RemoteTaskProcessor() = default;

std::unique_ptr<boost::property_tree::ptree> RemoteTaskProcessor::ReadPublishJson(const std::string& message) const {
    try {
        std::stringstream stream(message);
        auto tree = std::make_unique<boost::property_tree::ptree>();
        boost::property_tree::read_json(stream, *tree);
        return tree;
    } catch (const boost::property_tree::json_parser_error& e) {
        LOG_ERR(boost::format("Unable to parse message %s ex = %s") % message % e.what());
    } catch (...) {
        LOG_ERR(boost::format("Unable to parse message %s") % message);
    }
    return nullptr;
}

Common::ActionParameters RemoteTaskProcessor::BuildParameters(const Common::TaskRequest* task) {
    return Common::BuildTaskParameters(task);
}

void RemoteTaskProcessor::ProcessPublish(const std::string& message) {
    const auto tree = ReadPublishJson(message);
    if (!tree) {
        LOG_WRN("TaskInfo tree is not valid");
        return;
    }
    MqttTaskInfo envelope;
    try {
        envelope = *tree;
    } catch (const std::exception& e) {
        LOG_ERR(boost::format(" TaskInfo tree is not valid : %1%") % e.what());
        return;
    }
    LOG_DBG(boost::format("Get message type: %1%") % envelope.type);
    if (envelope.type == kProductTaskNotification) {
        NotifyProduct(envelope);
    } else if (envelope.type == kInstallerNotification) {
        const auto parameters = BuildParameters(envelope.data.get());
        // An installer notification for anything but the plain kind is not ours to act on.
        if (envelope.value == 0) _installer(parameters, Common::AgentInstallerCodes::Notification);
    } else {
        LOG_ERR("Invalid notification type");
    }
}

void RemoteTaskProcessor::NotifyProduct(const MqttTaskInfo& envelope) {
    if (envelope.value == kNoProduct || !envelope.data) {
        LOG_ERR(boost::format("Task value is invalid (%1%) or task in nullptr (%2%") % envelope.value %
                static_cast<const void*>(envelope.data.get()));
        return;
    }
    const Common::TaskRequest& task = *envelope.data;
    std::stringstream text;
    text << task;
    LOG_INF(boost::format("Get raw message task: %1%") % text.str());
    const auto parameters = BuildParameters(&task);
    // The task names its own product; the envelope's value only gates it.
    _productTask(parameters, task.schedule, task.productCode, task.actionCode);
}

}  // namespace Orvena::CORE
