/*
 * Compares the running user processes with the opened sessions and starts the ones that are
 * missing. The keep-alive action and the logon event both end in LaunchUserProcess, which starts
 * the executable, hands it the configuration and then has the survey scheduled. Closing works from
 * the same process list and also runs from the destructor. Keep-alive, launch and file-watcher
 * feed each have their own mutex, taken with try_to_lock, so an overlapping call returns at once
 * instead of queueing; a launch skipped that way can be made up by a later keep-alive run.
 */
#include "CORE/Actions/Service/UserWatcherActions.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "CORE/Business/IConfigurationManager.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/Windows/System/LastError.h"

namespace Orvena::CORE {
namespace {

const std::string kSessionEventType = "SessionEventType";
const std::string kSessionEventData = "SessionEventData";
// The leading space separates the argument from the quoted program path it is appended to.
const std::string kUserModeArgument = " user-mode";

// The four lines that mark a started user process in the log.
std::vector<std::string> Banner(std::uint64_t sessionId) {
    const std::string rule(85, '=');
    const std::string left = "=" + std::string(34, ' ');
    const std::string right = std::string(37, ' ') + "=";
    return {rule, left + "User started" + right, left + "Session ID " + std::to_string(sessionId) + right, rule};
}

}  // namespace

// The base class gets a null communication system, so code added to this class cannot count on
// having one.
UserWatcherActions::UserWatcherActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), nullptr, std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Common::Logger::Detail);
    // These entries capture a bare `this` and are valid only as long as this object lives.
    actions[kKeepAliveUserAgentAction] = [this](Common::ActionParameters& p) { return KeepAliveUserAgent(p); };
    actions[kFeedUserSessionFileWatcherAction] = [this](Common::ActionParameters& p) {
        return FeedUserSessionFileWatcher(p);
    };
    actions[kCloseAllCoreUsersAction] = [this](Common::ActionParameters& p) { return CloseAllCoreUsers(p); };
    actions[kSessionChangeAction] = [this](Common::ActionParameters& p) { return OnSessionChange(p); };
}

// CloseAllCoreUsers catches whatever listing or killing the processes throws, so such a failure
// does not leave the destructor. The parameter set is empty because that handler ignores it.
UserWatcherActions::~UserWatcherActions() {
    LOG_ENTER(Common::Logger::Detail);
    Common::ActionParameters none;
    CloseAllCoreUsers(none);
    LOG_EXIT(Common::Logger::Detail);
}

std::vector<Common::ProcessItem> UserWatcherActions::GetRunningUserProcesses() {
    return Common::ProcessInformation::GetRunningUserProcesses();
}

Common::ActionResponse UserWatcherActions::KeepAliveUserAgent(Common::ActionParameters&) {
    LOG_ENTER(Common::Logger::Debug);
    LOG_INF("Checking if user is alive");
    // Held until the handler returns, so it spans all the launches below. A second run that comes
    // in meanwhile does nothing, as the first is already going through the sessions.
    std::unique_lock keepAlive(_keepAliveMutex, std::try_to_lock);
    if (!keepAlive.owns_lock()) {
        LOG_DET("already running");
        return Common::ActionResponse();
    }
    const auto processes = GetRunningUserProcesses();
    for (const auto& process : processes) {
        LOG_DBG(boost::format("About to runningUsersProcesses  prossesid %1% processName %2%  sessionid %3%") %
                process.processId % process.processName % process.sessionId);
    }
    const auto sessions = Common::GetOpenedSessions();
    LOG_DBG(boost::format("%1% opened sessions found") % sessions.size());
    LOG_DBG(boost::format("%1% Agent processes running") % processes.size());
    for (const auto& [key, session] : sessions) {
        // A key that is no session number leaves the handler: the session list is broken.
        const int sessionId = std::stoi(key);
        bool running = false;
        for (const auto& process : processes) {
            if (static_cast<std::int64_t>(process.sessionId) == sessionId) running = true;
        }
        if (running) continue;
        LOG_INF(boost::format("About to launch user process in session id: %1%") % sessionId);
        // The running check uses the map key, the launch uses the id stored in the session record.
        // The local copy exists because LaunchUserProcess takes a pointer. Its result is dropped
        // on purpose of the loop: one failed session does not stop the others, and the next
        // keep-alive run finds that session still without a process and tries again.
        const std::uint64_t id = session.sessionId;
        LaunchUserProcess(&id);
    }
    LOG_EXIT(Common::Logger::Debug);
    return Common::ActionResponse();
}

// Needs a non-null `sessionId`, which is dereferenced without a check. Exceptions do not leave the
// try block's handlers: they are logged and end in false, so callers may ignore the result.
bool UserWatcherActions::LaunchUserProcess(const std::uint64_t* sessionId) {
    LOG_ENTER(Common::Logger::Information);
    try {
        // The full path: a bare file name would be looked up, and could start a program
        // someone placed where the lookup finds it first.
        const std::string executable = Common::Paths(Common::Paths::Configuration, true).ExecutablePathWithName();
        // Building a shared_ptr from an expired weak_ptr throws std::bad_weak_ptr, which the
        // handler below turns into a failed launch. After this line the configuration manager
        // stays alive until the launch is done.
        const auto configurationManager = std::shared_ptr<IConfigurationManager>(_configurationManager);
        // One mutex serves all sessions: a logon in session 3 while keep-alive is launching in
        // session 2 gets false here, although the sessions differ. The lock also covers the survey
        // scheduling at the end.
        std::unique_lock launch(_launchMutex, std::try_to_lock);
        if (!launch.owns_lock()) {
            LOG_DBG("is already running, ending now");
            return false;
        }
        const std::string configuration = configurationManager->GetMainConfiguration();
        // The quotes keep a path with spaces in one piece. Without them, Windows would split a
        // path under "C:\Program Files" at the space and could try "C:\Program" first.
        const std::string program = "\"" + executable + "\"";
        // The configuration goes in the process's environment, which only its user and the
        // service can read; on the command line every local account would read it.
        const std::string commandLine = program + kUserModeArgument;
        // The configuration stays out of the log; the log says which one was passed.
        const std::string shown = commandLine + " (" + Common::UserConfigurationVariable + "=<" +
                                  DescribeContent(configuration) + ">)";
        LOG_INF(boost::format("Before comand %1% session %2%") % shown % *sessionId);
        Common::Execute execute(Common::WxStringFromStdString(commandLine).ToStdWstring());
        // Must come before RunInSession, since a process receives its environment when it is
        // created. Base64 turns the text into plain ASCII characters that fit an environment
        // value; it does not hide the content, and the started process has to decode it.
        execute.SetEnvironmentVariable(Common::UserConfigurationVariable, Common::Base64Encode(configuration));
        const int result = execute.RunInSession(sessionId, true);
        LOG_INF(boost::format("After comand %1% session %2%") % shown % *sessionId);
        // Zero is the only result taken as success; the banner and the survey follow only then.
        if (result != 0) {
            LOG_ERR(boost::format("Launch user process fail session %1% ") % *sessionId);
            return false;
        }
        LOG_DBG(boost::format("Launch user process succeed session %1% ") % *sessionId);
        for (const auto& line : Banner(*sessionId)) LOG_INF(line);
        RunSurveyAction(sessionId);
        LOG_EXIT(Common::Logger::Information);
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Error Launch User Process: %1%") % error.what());
    } catch (...) {
        // Nothing can be read from an exception of unknown type, so the last Windows error code is
        // logged as the only hint.
        LOG_ERR(boost::format("Unknown exception on Launch User Process. Possible WINAPI Exception. Error %1%") %
                Platform::GetLastError());
    }
    return false;
}

void UserWatcherActions::RunSurveyAction(const std::uint64_t* sessionId) {
    LOG_ENTER(Common::Logger::Detail);
    LOG_INF(boost::format("Creating survey task for user id %1%") % *sessionId);
    // Without a validator this gives an empty weak pointer, which locks to null just like that of
    // a module already gone. The single check below therefore covers both cases.
    const auto module = _moduleValidator ? _moduleValidator->GetValidModule(static_cast<std::int32_t>(ProductCodes::Okt))
                                         : std::weak_ptr<Common::IModule>();
    const auto inventory = module.lock();
    if (!inventory) {
        LOG_ERR("OKT module is not active");
        return;
    }
    Common::ActionParameters parameters;
    // Stored as an unsigned 64-bit value, while OnSessionChange reads the same parameter name as a
    // signed 32-bit one. The survey's handler has to ask for the 64-bit type; changing the type
    // here would break that reader.
    parameters.SetValue(kSessionEventData, *sessionId);
    const Common::ModuleAction action = inventory->GetAction(kSurveyAction, parameters);
    // The survey is due 120 seconds from now: a process started at 09:00:00 gets it at 09:02:00.
    // The delay is converted to ticks before it is added to the current time.
    const Common::Schedule schedule(
        action, Common::Now() + std::chrono::duration_cast<Common::Ticks>(std::chrono::seconds(kSurveyDelaySeconds)), 0, 0);
    std::shared_ptr<Common::IActionSystem>(GetActionSystem())->AddScheduledAction(schedule);
    LOG_EXIT(Common::Logger::Detail);
}

Common::ActionResponse UserWatcherActions::CloseAllCoreUsers(Common::ActionParameters&) {
    LOG_ENTER(Common::Logger::Detail);
    try {
        const auto processes = GetRunningUserProcesses();
        const std::uint64_t own = Common::GetPID();
        for (const auto& process : processes) {
            // Should the calling process be in the list, killing it would end this loop before the
            // remaining processes were closed.
            if (static_cast<std::uint64_t>(process.processId) == own) continue;
            LOG_INF(boost::format("About to close user process with pid %1% session id %2%, and process name %3%") %
                    process.processId % process.sessionId % process.processName);
            Common::KillProcess(static_cast<std::uint64_t>(process.processId));
        }
    } catch (...) {
        LOG_ERR("Unable to close users");
    }
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

Common::ActionResponse UserWatcherActions::FeedUserSessionFileWatcher(Common::ActionParameters&) {
    LOG_ENTER(Common::Logger::Detail);
    std::unique_lock feed(_fileWatcherMutex, std::try_to_lock);
    if (!feed.owns_lock()) {
        LOG_DBG("is already running");
        return Common::ActionResponse();
    }
    // No file watcher is ever made for the user sessions.
    LOG_ERR("Unknown FeedUserSessionFileWatcher");
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

Common::ActionResponse UserWatcherActions::OnSessionChange(Common::ActionParameters& parameters) {
    LOG_ENTER(Common::Logger::Detail);
    if (!parameters.Exist(kSessionEventType) || !parameters.Exist(kSessionEventData)) throw boost::bad_get();
    const auto eventType = parameters.GetValue<std::uint32_t>(kSessionEventType);
    const auto sessionData = parameters.GetValue<std::int32_t>(kSessionEventData);
    if (eventType == kLogonEvent) {
        // Widened with its sign, as the session event carries it.
        const auto sessionId = static_cast<std::uint64_t>(static_cast<std::int64_t>(sessionData));
        // Session 3 arrives as 3; a value of -1 would become 18446744073709551615 through the sign
        // extension. The result can be dropped because keep-alive later starts what failed here.
        LaunchUserProcess(&sessionId);
    } else {
        LOG_DET("Default in case");
    }
    LOG_EXIT(Common::Logger::Detail);
    return Common::ActionResponse();
}

}  // namespace Orvena::CORE
