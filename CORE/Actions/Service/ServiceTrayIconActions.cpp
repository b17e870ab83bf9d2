/*
 * Turns a tray-icon state, already in text form, into an inter-process message and broadcasts it
 * to the user processes. The constructor puts the handler into the module's action table; the
 * handler first builds the message and broadcasts only when that worked. The destructor sends a
 * hidden icon through the same handler, so both paths share one presence and length check.
 */
#include "CORE/Actions/Service/ServiceTrayIconActions.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "Base/Common/UserSession/TrayIconText.h"
#include "Platform/AgentCommon/ModuleName.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

ServiceTrayIconActions::ServiceTrayIconActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), std::move(communicationSystem), std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Common::Logger::Detail);
    // The entry holds a bare `this`, so it must not be called once this object is destroyed.
    actions[kUpdateTrayIconAction] = [this](Common::ActionParameters& parameters) {
        return OnUpdateTrayIconStatus(parameters);
    };
}

ServiceTrayIconActions::~ServiceTrayIconActions() {
    LOG_ENTER(Common::Logger::Detail);
    // A destructor is noexcept by default: an exception leaving it would end the whole process, so
    // both handlers only log.
    try {
        OnStopTrayIcon();
    } catch (const std::exception&) {
        LOG_ERR("Cannot send stop tray icon message");
    } catch (...) {
        LOG_ERR("Cannot send stop tray icon message");
    }
    LOG_EXIT(Common::Logger::Detail);
}

std::optional<Common::IPCMessage> ServiceTrayIconActions::BuildTrayMessageRequest(
        Common::ActionParameters& parameters) {
    if (!parameters.Exist(Common::MessageParameter)) {
        LOG_ERR("PARAMETER_NAME ( message ) does not exists on action parameters");
        return std::nullopt;
    }
    std::string text = parameters.GetValue<std::string>(Common::MessageParameter);
    // size() counts bytes, not characters: a text of exactly 65280 bytes still passes, one of
    // 65281 is refused.
    if (text.size() > kMaxMessageBytes) {
        LOG_ERR("IPC Message is too long");
        return std::nullopt;
    }
    return Common::IPCMessage(static_cast<std::int32_t>(ProductCodes::Core),
                              static_cast<std::int32_t>(kUpdateTrayIconAction), Common::MessageParameter,
                              std::move(text));
}

Common::ActionResponse ServiceTrayIconActions::OnUpdateTrayIconStatus(Common::ActionParameters& parameters) {
    LOG_ENTER(Common::Logger::Debug);
    if (const auto message = BuildTrayMessageRequest(parameters)) {
        BroadcastIpc(*message);
    } else {
        // The caller gets the same empty response either way; only the log tells that nothing was
        // sent.
        LOG_ERR("IPC Message couldn't be created");
    }
    LOG_EXIT(Common::Logger::Debug);
    return Common::ActionResponse();
}

// Calls the handler directly, not through the action table, and blocks its caller for the whole
// second even when no message could be built.
void ServiceTrayIconActions::OnStopTrayIcon() {
    LOG_ENTER(Common::Logger::Detail);
    Common::TrayIconInfo hidden;
    hidden.shown = false;
    hidden.type = Common::GetModuleName(ProductCodes::Core);
    hidden.path = Common::TrayIconFileName;
    hidden.name = Common::TrayIconFileName;
    Common::ActionParameters parameters;
    parameters.SetValue(Common::MessageParameter, Common::SerializeToString(hidden));
    OnUpdateTrayIconStatus(parameters);
    Platform::GetClock().SleepFor(std::chrono::seconds(1));
    LOG_EXIT(Common::Logger::Detail);
}

}  // namespace Orvena::CORE
