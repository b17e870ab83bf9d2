#pragma once
// Turns one pushed task message (the MQTT task topic's or the IoT hub's JSON) into one call of
// the product-task or the installer-notification callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree_fwd.hpp>

#include "Base/Common/ActionSystem/ActionParameters.h"
#include "Base/Common/ActionSystem/TaskRequest.h"
#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Modules/ProductCodes.h"

namespace Orvena::CORE {

// A product task: its parameters, schedule, product code and action code. Returns whether the
// task was taken (a module handles its product); one that was not runs nothing.
using ProductTaskCallback = std::function<bool(const Common::ActionParameters&,
                                               const Common::TaskRequest::TaskScheduleType&, ProductCodes,
                                               std::uint32_t)>;
// An installer notification.
using InstallerCallback = std::function<void(const Common::ActionParameters&, Common::AgentInstallerCodes)>;

// Notification types of a task message.
constexpr std::uint32_t kProductTaskNotification = 32027;
constexpr std::uint32_t kInstallerNotification = 32030;

class RemoteTaskProcessor {
public:
    // Both callbacks must be set.
    RemoteTaskProcessor(ProductTaskCallback productTask, InstallerCallback installer);
    RemoteTaskProcessor(RemoteTaskProcessor&&) noexcept;
    RemoteTaskProcessor& operator=(RemoteTaskProcessor&&) noexcept;
    RemoteTaskProcessor(const RemoteTaskProcessor&) = delete;
    RemoteTaskProcessor& operator=(const RemoteTaskProcessor&) = delete;
    ~RemoteTaskProcessor();

    // Processes one message; every outcome is logged, nothing is thrown except what a
    // callback throws.
    void ProcessPublish(const std::string& message);
    // The same for a message already read with ReadPublishJson (null when it was unreadable),
    // so a client that keeps the tree does not parse the text twice. True when the message was
    // a task that a callback took; lines about messages that were not (a task for a product no
    // module handles, an installer notification among them) are held back to one a minute per cause, since anyone who may
    // publish sends those at will.
    bool ProcessPublishTree(const boost::property_tree::ptree* tree);

    // The message's tree; empty (and logged) when the text is not JSON or nests too deep.
    std::unique_ptr<boost::property_tree::ptree> ReadPublishJson(std::string_view message) const;

    // The callbacks' parameter map: the task's parameters as wide text, then its request id,
    // product code, name and, when it has them, creation date and time stamp. Empty without a
    // task.
    static Common::ActionParameters BuildParameters(const Common::TaskRequest* task);

private:
    bool NotifyProduct(const MqttTaskInfo& envelope);

    ProductTaskCallback _productTask;
    InstallerCallback _installer;
};

}  // namespace Orvena::CORE
