/*
 * Keeps one tray icon for each type string and starts or stops it on request. The constructor
 * enters a handler into the action table; the handler reads the message text into a record, and
 * its shown flag leads to Show or to Hide. One mutex is held from before the text is read until
 * the icon map is changed, so requests arriving on several threads are applied one after another.
 * The destructor stops the icons that are still in the map.
 */
#include "CORE/Actions/User/UserTrayIconActions.h"

#include <utility>

#include <boost/format.hpp>

#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "Base/Common/UserSession/TrayIconText.h"
#include "CORE/Business/TrayIcon/TrayIcon.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {

using Common::Logger;

namespace {
const std::string kToolTipPrefix = "Orvena Agent ";
}

UserTrayIconActions::UserTrayIconActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), std::move(communicationSystem), std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Logger::Detail);
    // The handler holds a bare this, so the table must not run it once this object is destroyed.
    actions[kUpdateTrayIconAction] = [this](Common::ActionParameters& parameters) {
        return OnUpdateTrayIconStatus(parameters);
    };
    LOG_EXIT(Logger::Detail);
}

UserTrayIconActions::~UserTrayIconActions() {
    LOG_ENTER(Logger::Detail);
    for (auto& [type, icon] : _trayIcons) {
        LOG_DET(boost::format("Calling Stop on trayIcon: %1%") % type);
        icon->Stop();
    }
    _trayIcons.clear();
    LOG_EXIT(Logger::Detail);
}

Common::ActionResponse UserTrayIconActions::OnUpdateTrayIconStatus(Common::ActionParameters& parameters) {
    LOG_ENTER(Logger::Debug);
    Common::ActionResponse response;
    // Without the parameter the icons stay as they are, and the caller gets the same default
    // response as after an update.
    if (!parameters.Exist(Common::MessageParameter)) {
        LOG_ERR("The contents of the IPC message where not found.");
        return response;
    }
    std::lock_guard lock(_trayMutex);
    LOG_DBG("Locked acquired, about to update tray icon process");
    const wxString text = parameters.GetValue<wxString>(Common::MessageParameter);
    Common::TrayIconInfo message = Common::DeserializeFromString<Common::TrayIconInfo>(Common::ToUtf8(text));
    // The label is this agent's own, whatever the sender put there.
    message.toolTipMessage = kToolTipPrefix + Common::GetAgentVersion();
    if (message.shown) {
        LOG_DET("The icon must be showed");
        Show(message);
    } else {
        LOG_DET("The icon must be hidden");
        Hide(message);
    }
    LOG_EXIT(Logger::Debug);
    return response;
}

void UserTrayIconActions::Show(const Common::TrayIconInfo& message) {
    // A type that already has an icon is left alone: a second message with another path takes
    // effect only after a hide has removed the first icon.
    if (_trayIcons.count(message.type) == 0) AddItem(message);
}

void UserTrayIconActions::Hide(const Common::TrayIconInfo& message) {
    const auto found = _trayIcons.find(message.type);
    // Hiding a type that has no icon does nothing, so a repeated hide is harmless.
    if (found == _trayIcons.end()) return;
    found->second->Stop();
    _trayIcons.erase(found);
}

void UserTrayIconActions::AddItem(const Common::TrayIconInfo& message) {
    LOG_INF(boost::format("Init icon with Path: %1% - ToolTipMessage: %2% - Type: %3% - Name: %4%") % message.path %
            message.toolTipMessage % message.type % message.name);
    auto& icon = _trayIcons[message.type];
    icon = std::make_unique<TrayIcon>(message.path, message.toolTipMessage, message.type, nullptr);
    LOG_DET(boost::format("Sending start attemp for tray icon: %1%") % message.type);
    (void)icon->StartAsync();
}

}  // namespace Orvena::CORE
