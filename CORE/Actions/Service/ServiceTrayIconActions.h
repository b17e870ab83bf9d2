#pragma once
// Tray-icon state of the service, sent to the user-session processes: action 32028 carries a
// tray-icon state in its text form to every connected user process; when the service ends, a
// hidden icon goes out.
#include <cstddef>
#include <memory>
#include <optional>

#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class ServiceTrayIconActions : public CoreActionsBase {
public:
    static constexpr std::uint32_t kUpdateTrayIconAction = 32028;
    // The payload field of an inter-process record: a longer text cannot travel.
    static constexpr std::size_t kMaxMessageBytes = 65280;

    // `actions` is the core module's table, which receives the handlers of this class.
    ServiceTrayIconActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    // Broadcasts the hidden icon, then gives the user processes a second (platform clock) to
    // take it before the channel goes down.
    ~ServiceTrayIconActions() override;

    // Action 32028: "message" (narrow text) to every user process.
    Common::ActionResponse OnUpdateTrayIconStatus(Common::ActionParameters& parameters);
    // The inter-process message of the "message" parameter; none (and an error line) when it is
    // missing or too long. A "message" of another type throws boost::bad_get.
    std::optional<Common::IPCMessage> BuildTrayMessageRequest(Common::ActionParameters& parameters);
    void OnStopTrayIcon();
};

}  // namespace Orvena::CORE
