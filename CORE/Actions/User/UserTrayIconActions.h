#pragma once
// The notification-area icon of a user-session process: action 32028 shows or hides one icon
// per icon type, from the tray-icon message in its "message" parameter.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Base/Common/UserSession/UserSessionRecords.h"
#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class TrayIcon;

class UserTrayIconActions : public CoreActionsBase {
public:
    static constexpr std::uint32_t kUpdateTrayIconAction = 32028;

    // `actions` is the core module's table, which receives the handlers of this class.
    UserTrayIconActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    // Stops every icon.
    ~UserTrayIconActions() override;

    // Always answers the default response; a text that is not a tray-icon message throws.
    Common::ActionResponse OnUpdateTrayIconStatus(Common::ActionParameters& parameters);

private:
    void Show(const Common::TrayIconInfo& message);
    void Hide(const Common::TrayIconInfo& message);
    void AddItem(const Common::TrayIconInfo& message);

    std::map<std::string, std::unique_ptr<TrayIcon>> _trayIcons;
    std::mutex _trayMutex;
};

}  // namespace Orvena::CORE
