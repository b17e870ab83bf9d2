#pragma once
// Keeps a user-session process running in every open session: the service starts its own
// executable in "user-mode" in each opened session that has none (513, and at a logon, 32014),
// closes them all (515, and when the service ends), and schedules the inventory module's survey
// for a session it has just started.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Common/UserSession/UserSessionRecords.h"
#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class UserWatcherActions : public CoreActionsBase {
public:
    static constexpr std::uint32_t kKeepAliveUserAgentAction = 513;
    static constexpr std::uint32_t kCloseAllCoreUsersAction = 515;
    static constexpr std::uint32_t kFeedUserSessionFileWatcherAction = 516;
    static constexpr std::uint32_t kSessionChangeAction = 32014;
    // The inventory module's survey of a session, and how long after the start it runs.
    static constexpr std::uint32_t kSurveyAction = 1069;
    static constexpr std::int64_t kSurveyDelaySeconds = 120;
    // Session event of a logon.
    static constexpr std::uint32_t kLogonEvent = 6;

    // `actions` is the core module's table, which receives the handlers of this class.
    UserWatcherActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    // Closes the agent processes of every session, as the service ends.
    ~UserWatcherActions() override;

    Common::ActionResponse KeepAliveUserAgent(Common::ActionParameters& parameters);
    Common::ActionResponse FeedUserSessionFileWatcher(Common::ActionParameters& parameters);
    Common::ActionResponse CloseAllCoreUsers(Common::ActionParameters& parameters);
    // "SessionEventType" (unsigned 32-bit) and "SessionEventData" (signed 32-bit); either
    // missing or of another type throws boost::bad_get.
    Common::ActionResponse OnSessionChange(Common::ActionParameters& parameters);

    // Starts the agent in user mode in the session; true when it started. Gives up at once
    // while another launch runs.
    bool LaunchUserProcess(const std::uint64_t* sessionId);
    void RunSurveyAction(const std::uint64_t* sessionId);
    std::vector<Common::ProcessItem> GetRunningUserProcesses();

private:
    std::mutex _keepAliveMutex;
    std::mutex _fileWatcherMutex;
    std::mutex _launchMutex;
};

}  // namespace Orvena::CORE
