/*
 * Keeps the agent's configuration profile in step with the server and carries out changes to
 * another profile. UpdateProfileId records the wanted id and queues the update action; that action
 * asks the server for the file's status and picks a handler from a table, which may download,
 * store and announce the profile. If the profile is still not updated afterwards,
 * ContinueProfileChange queues the change again, up to a limit of rounds counted in the action's
 * own parameters. Two try-locked mutexes keep each of the two processes to one run at a time, and
 * a third guards the configuration held in memory.
 */
#include "CORE/Actions/Service/ConfigurationActions.h"

#include <cwctype>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <boost/format.hpp>
#include <boost/variant/get.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "CORE/Business/IConfigurationManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/CommunicationSystem/IPC/IPCRecords.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/V2DataBase.h"

namespace Orvena::CORE {
namespace {

using Status = Common::TaskResponseInfo;

// One second in the configuration manager's 100-ns ticks.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// For places that cannot go on without the object. DownloadAgentProfile and
// SendConfigurationUpdateIPC use lock() instead where a missing object is a case they handle
// themselves.
template <typename T>
std::shared_ptr<T> Locked(const std::weak_ptr<T>& reference) {
    // Throws std::bad_weak_ptr when the object has gone.
    return std::shared_ptr<T>(reference);
}

// A named parameter of one type; a missing name counts as another type (boost::bad_get), and
// the parameters are left as they are.
template <typename T>
const T& Parameter(const Common::ActionParameters& parameters, const std::string& name) {
    // The reference returned points into `parameters`, so it must not be kept longer than they
    // are.
    for (const auto& [key, value] : parameters) {
        if (key == name) return boost::get<T>(value);
    }
    throw boost::bad_get();
}

// The profile id as the C library's wide-to-int conversion reads it: leading white space, a
// sign, the digits up to the first other character, 0 without digits. A number beyond the
// 32-bit range counts as 0 rather than as whatever the conversion would wrap it to.
std::int64_t ParseProfileId(const wxString& text) {
    const std::wstring wide = text.ToStdWstring();
    std::size_t at = 0;
    while (at < wide.size() && std::iswspace(static_cast<wint_t>(wide[at]))) ++at;
    bool negative = false;
    // At most one sign is taken: "-12ab" gives -12, while "+-5" stops at the second sign and gives
    // 0.
    if (at < wide.size() && (wide[at] == L'+' || wide[at] == L'-')) negative = wide[at++] == L'-';
    std::int64_t value = 0;
    for (; at < wide.size() && wide[at] >= L'0' && wide[at] <= L'9'; ++at) {
        value = value * 10 + (wide[at] - L'0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // The bound is one above the 32-bit maximum to let 2147483648 through, the magnitude of
        // the lowest negative number; without a minus sign the final range check turns it into 0.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return 0;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
    return value;
}

// Unlike Parameter this does not throw: a missing round, or one of another type, counts as 0,
// which is the first round of a change.
std::uint32_t ProfileUpdateRound(const Common::ActionParameters& parameters) {
    for (const auto& [key, value] : parameters) {
        if (key != ConfigurationActions::kProfileUpdateRoundParameter) continue;
        if (const auto* round = boost::get<std::uint32_t>(&value)) return *round;
    }
    return 0;
}

// What the log may say of the configuration file: its size and digest, never its content.
std::string DescribeFile(const std::string& path) {
    // Binary mode gives the bytes as they are stored; text mode would translate line ends on
    // Windows and so change the size and digest.
    std::ifstream file(path, std::ios::binary);
    if (!file) return "(unreadable)";
    std::ostringstream content;
    content << file.rdbuf();
    return DescribeContent(content.str());
}

}  // namespace

// The handlers entered into `actions` and the status table capture `this`, so they must not be
// called once this object has been destroyed.
ConfigurationActions::ConfigurationActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : CoreActionsBase(std::move(moduleDependencies), std::move(communicationSystem), std::move(actionGetter),
                      std::move(configurationManager)) {
    LOG_ENTER(Common::Logger::Detail);
    // Keyed by the plain number rather than the enumerator, so that a status without an entry can
    // be looked up and simply not found.
    _statusHandlers = {
        {static_cast<std::int32_t>(Common::FileStatusCode::Unknown), [this] { ProcessUnKnown(); }},
        {static_cast<std::int32_t>(Common::FileStatusCode::BeingUpdated), [this] { ProcessUpdatingOnServer(); }},
        {static_cast<std::int32_t>(Common::FileStatusCode::NewerOnServer), [this] { ProcessNewVersionOnServer(); }},
        {static_cast<std::int32_t>(Common::FileStatusCode::NotOnServer), [this] { ProcessNotFoundOnServer(); }},
        {static_cast<std::int32_t>(Common::FileStatusCode::UpToDate), [this] { ProcessUpToDate(); }},
    };
    actions[kUpdateConfigurationAction] = [this](Common::ActionParameters& parameters) {
        return UpdateConfigurationProcess(parameters);
    };
    // Both codes share one handler and therefore one mutex: a change asked for through either code
    // excludes the other.
    for (const std::uint32_t code : {kUpdateProfileIdAction, kUpdateProfileIdByConsoleAction}) {
        actions[code] = [this](Common::ActionParameters& parameters) { return UpdateProfileId(parameters); };
    }
    LOG_EXIT(Common::Logger::Detail);
}

ConfigurationActions::~ConfigurationActions() { LOG_EXIT(Common::Logger::Detail); }

// Returns a copy made under the lock, so the caller can read all the fields together without
// holding the mutex.
Common::AgentConfigurationInfo ConfigurationActions::HeldConfiguration() const {
    std::lock_guard guard(_heldConfigurationMutex);
    return _agentConfiguration;
}

std::int64_t ConfigurationActions::GetHeldProfileId() const {
    std::lock_guard guard(_heldConfigurationMutex);
    return _agentConfiguration.profileId;
}

void ConfigurationActions::SetHeldProfileId(std::int64_t profileId) {
    std::lock_guard guard(_heldConfigurationMutex);
    _agentConfiguration.profileId = profileId;
}

void ConfigurationActions::RefreshHeldConfiguration() {
    // The manager is asked before the mutex is taken, so readers of the held configuration do not
    // wait for that call.
    const auto configuration = Locked(_configurationManager)->GetAgentConfiguration();
    std::lock_guard guard(_heldConfigurationMutex);
    _agentConfiguration = configuration;
}

Common::ActionResponse ConfigurationActions::UpdateConfigurationProcess(Common::ActionParameters& parameters) {
    // A second update does not wait: it returns an empty response at once and sends no task
    // status. The lock is kept until the function returns, so it covers the download as well.
    std::unique_lock running(_configurationProcessMutex, std::try_to_lock);
    if (!running.owns_lock()) {
        LOG_DBG("already running");
        return Common::ActionResponse();
    }
    Common::ActionResponse response;
    ProcessRemoteFileStatusOnServer(static_cast<std::int32_t>(GetAgentProfileFileStatusOnServer()));

    // Read after the status has been processed, so a date set by a download in this same run
    // counts. The answer goes to the server's side as a flag at the end of the last result row,
    // hence the row added when there is none.
    const bool stored = Locked(_configurationManager)->GetLastModificationDate().has_value();
    if (response.results.empty()) response.results.emplace_back();
    response.results.back().emplace_back(stored);

    // Asked of the database after the processing above, so it reflects what this run achieved. If
    // the change is still pending, ContinueProfileChange decides whether another round follows.
    if (Common::V2::DataBase::IsProfileUpdated()) {
        SendStatusForProgrammedTask(parameters, Status::Completed, nullptr);
    } else {
        ContinueProfileChange(parameters);
    }
    return response;
}

Common::FileStatusCode ConfigurationActions::GetAgentProfileFileStatusOnServer() {
    Common::FileVersionInformationRequest request;
    request.fileKind = kProfileFileType;
    request.fileId = GetHeldProfileId();
    const auto facade = Locked(GetCommunicationSystem());
    const auto configurationManager = Locked(_configurationManager);
    // Without a stored date the request keeps its default one. Otherwise the ticks are cut down to
    // whole seconds: 25,000,000 ticks become 2.
    if (const auto date = configurationManager->GetLastModificationDate()) {
        request.date = wxDateTime(static_cast<time_t>(date->time_since_epoch().count() / kTicksPerSecond));
    }
    return facade->GetRemoteFileInformationStatus(request);
}

void ConfigurationActions::ProcessRemoteFileStatusOnServer(std::int32_t status) {
    // Retries count consecutive "being updated" answers: an answer in between starts the next
    // episode with the whole budget.
    if (status != static_cast<std::int32_t>(Common::FileStatusCode::BeingUpdated)) _retriesLeft = _maxRetries;
    // A number missing from the table is handled like the Unknown status, so an unexpected answer
    // changes nothing.
    const auto handler = _statusHandlers.find(status);
    if (handler == _statusHandlers.end()) {
        ProcessUnKnown();
    } else {
        handler->second();
    }
}

void ConfigurationActions::ProcessUnKnown() {
    // The check that gave no status told why in its own line (the file, the node, the status or
    // what the answer lacked): this is no second one.
    LOG_DBG("The profile's status on the node is unknown");
}

void ConfigurationActions::ProcessUpdatingOnServer() {
    // fetch_sub returns the value before the subtraction, so 1 means the budget has just run out.
    // With a `_maxRetries` of 3, the first answer leaves 2 and logs "1 / 3", the second leaves 1
    // and logs "2 / 3", and the third gives up.
    const std::uint8_t taken = _retriesLeft.fetch_sub(1);
    if (taken == 1) {
        LOG_WRN("Agent was unable to update configuration due the conserver doesn't provide the file.");
        // Restored on giving up, so that the next check starts with a full budget. Otherwise the
        // unsigned counter would go on from 0 and wrap to 255.
        _retriesLeft = _maxRetries;
        return;
    }
    LOG_INF(boost::format("Agent update configuration retry %1% / %2%") % static_cast<int>(_maxRetries - _retriesLeft.load()) %
            static_cast<int>(_maxRetries));
    RunOneShotAction(kUpdateConfigurationAction, kRetryDelaySeconds, nullptr);
}

void ConfigurationActions::ProcessNewVersionOnServer() {
    const std::int64_t profileId = GetHeldProfileId();
    // The download names the profile with 32 bits: a larger id would fetch another profile.
    if (profileId < std::numeric_limits<std::int32_t>::min() || profileId > std::numeric_limits<std::int32_t>::max()) {
        LOG_ERR(boost::format("Profile id %1% does not fit a download request; the profile is not downloaded") % profileId);
        return;
    }
    const auto configuration = DownloadAgentProfile(static_cast<std::int32_t>(profileId));
    // The pointer is tested first because a failed download gives null. The follow-up runs only
    // after the manager has accepted the text, since it reads the new configuration back from the
    // manager.
    if (configuration && UpdateConfigurationFileFromRequest(*configuration)) {
        ProcessProfileDownloaded();
    } else {
        // The download, or the profile's update, told why in its own line.
        LOG_DBG("The profile was not downloaded");
    }
}

void ConfigurationActions::ProcessNotFoundOnServer() {
    // Changes only the copy in memory. Status requests ask for file id 0 from now on, until a
    // profile change or a refresh sets another id.
    SetHeldProfileId(0);
    LOG_ERR("There is no such file on server, setting the default one 0");
}

void ConfigurationActions::ProcessUpToDate() { LOG_INF("AgentProfile is up to date"); }

std::unique_ptr<std::string> ConfigurationActions::DownloadAgentProfile(std::int32_t profileId) {
    LOG_INF(boost::format("Downloading configuration ... ProfileId %1%") % profileId);
    // A missing communication system gives a null result here rather than an exception, and
    // ProcessNewVersionOnServer treats that like a failed download.
    const auto facade = GetCommunicationSystem().lock();
    if (!facade) {
        LOG_ERR("CommunitacionSystem Ptr empty");
        return nullptr;
    }
    return facade->DownloadConfigurationString(profileId);
}

bool ConfigurationActions::UpdateConfigurationFileFromRequest(const std::string& configuration) {
    LOG_INF(boost::format("Configuration received: %1%") % DescribeContent(configuration));
    // The update comes before the message to the users, because SendConfigurationUpdateIPC takes
    // its text from the manager and would otherwise send the old configuration.
    if (Locked(_configurationManager)->Update(configuration)) {
        LOG_DBG("configuration updated!!");
        SendConfigurationUpdateIPC();
        return true;
    }
    LOG_ERR("Error reloading file");
    return false;
}

void ConfigurationActions::SendConfigurationUpdateIPC() {
    const auto dependencies = _moduleDependencies.lock();
    if (dependencies && dependencies->mode == Common::CodeModes::User) {
        LOG_ERR("error user-mode cannot perform this operation");
        return;
    }
    LOG_DBG("Sending configuration Update message to users");
    const auto facade = Locked(GetCommunicationSystem());
    const auto configurationManager = Locked(_configurationManager);
    const auto users = facade->GetUsersList();
    if (users.empty()) {
        LOG_WRN("No users to send OnUpdateConfigurationIPC");
        return;
    }
    for (const auto& [session, user] : users) {
        LOG_DBG(boost::format("Sending message to sid %1% pid %2%") % session % user.userName);
        Common::IPCMessage message;
        message.productCode = static_cast<std::int32_t>(ProductCodes::Core);
        message.actionCode = static_cast<std::int32_t>(kConfigurationUpdateIpcAction);
        message.name = kConfigurationUpdateIpcName;
        message.payload = configurationManager->GetMainConfiguration();
        // The channel would cut a longer text, and the user process would load a truncated
        // configuration.
        if (message.payload.size() > kIpcPayloadSize) {
            // A text of exactly kIpcPayloadSize bytes is still sent. One that is too long skips
            // this session and the loop goes on.
            LOG_ERR(boost::format("The configuration (%1% bytes) does not fit an inter-process message; not sent to sid %2%") %
                    message.payload.size() % session);
            continue;
        }
        facade->IPCSendMessage(message, session);
    }
}

void ConfigurationActions::ProcessProfileDownloaded() {
    // Comes first because everything below works from the held configuration, which until now is
    // the one from before the download.
    RefreshHeldConfiguration();
    _retriesLeft = _maxRetries;
    // One copy serves the whole function, so a profile change that sets another held id meanwhile
    // cannot mix two ids in the steps below.
    const Common::AgentConfigurationInfo held = HeldConfiguration();
    Common::ActionParameters parameters;
    parameters.SetValue(Common::ParameterConfigurationInfo, held);
    BroadcastAction(kConfigurationsUpdatedBroadcast, parameters, kConfigurationsUpdatedDelaySeconds);

    LOG_INF(boost::format("New Configuration downloaded %1%") %
            DescribeFile(Common::Paths(Common::Paths::Configuration, false).LogFile()));

    const auto configurationManager = Locked(_configurationManager);
    configurationManager->UpdateProfileIdForInventory(held.profileId);
    // Replaces the epoch that UpdateProfile may have set. Without it the next check would again
    // find the server's file newer and download it once more.
    configurationManager->SetLastModificationDate(Common::Now());
    // The constructor accepts a null communication system, so it is checked before the new
    // settings are handed over.
    if (_communicationSystem) {
        _communicationSystem->Set(held.communications);
    } else {
        LOG_ERR("No communication system to take the new communication settings");
    }
    if (_moduleValidator) {
        std::vector<std::uint32_t> modules;
        // The validator takes plain numbers, so the configured modules are converted one by one.
        // The step is skipped as long as no validator has been set.
        for (const auto module : configurationManager->GetConfiguredModules()) modules.push_back(static_cast<std::uint32_t>(module));
        _moduleValidator->SetConfiguredModules(modules);
    }
    // Removes the old id that UpdateProfile recorded at the start of the change, now that the new
    // profile is in place.
    configurationManager->DeleteProfileIdBeforeUpdateByConsole();

    BroadcastAction(Common::ActionPerformerBase::kBroadcastAction, parameters, kBroadcastDelaySeconds);
}

Common::ActionResponse ConfigurationActions::UpdateProfileId(Common::ActionParameters& parameters) {
    // Covers only the start of a change, not the download, which runs later as an action of its
    // own. Unlike a second configuration update, a second change is reported as failed.
    std::unique_lock changing(_profileUpdateMutex, std::try_to_lock);
    if (!changing.owns_lock()) {
        const std::string reason = "Profile update already running";
        LOG_ERR(reason);
        SendStatusForProgrammedTask(parameters, Status::Failed, &reason);
        return Common::ActionResponse();
    }
    SendStatusForProgrammedTask(parameters, Status::InProgress, nullptr);

    const std::int64_t newProfileId = ParseProfileId(Parameter<wxString>(parameters, kProfileIdParameter));
    const std::int64_t currentProfileId = Common::V2::DataBase::GetProfileId();
    // Zero also stands for text that gives no usable number: "abc" and "3000000000" both end here.
    if (newProfileId == 0) {
        const std::string reason = "New profile cannot be 0";
        LOG_ERR(reason);
        SendStatusForProgrammedTask(parameters, Status::Failed, &reason);
        return Common::ActionResponse();
    }
    // Not a reason to stop: the same id still goes through UpdateProfile, which makes the next
    // check fetch the file again.
    if (newProfileId == currentProfileId) {
        LOG_WRN(boost::format("New profile is same as old. Old: %1% - New: %2%; checking that it is updated") %
                currentProfileId % newProfileId);
    }
    UpdateProfile(parameters, newProfileId, currentProfileId);
    return Common::ActionResponse();
}

void ConfigurationActions::UpdateProfile(Common::ActionParameters& parameters, std::int64_t newProfileId,
                                         std::int64_t oldProfileId) {
    // The id and the date are set before the action is queued, because it may start on another
    // thread at once and builds its status request from both.
    SetHeldProfileId(newProfileId);
    const auto configurationManager = Locked(_configurationManager);
    configurationManager->SetProfileIdBeforeUpdateByConsole(oldProfileId);
    configurationManager->UpdateProfileIdForInventory(newProfileId);
    // The epoch: the next check finds any profile file on the server newer.
    configurationManager->SetLastModificationDate(Common::TimePoint());
    // The parameters go along unchanged: the profile id in them tells ContinueProfileChange that
    // the update belongs to a change, and the round lets it count.
    RunAsync(kUpdateConfigurationAction, parameters);
}

void ConfigurationActions::ContinueProfileChange(const Common::ActionParameters& parameters) {
    // Only a round of a profile change goes on with it; a periodic check leaves a pending
    // change to the next change the server asks for.
    if (!parameters.Exist(kProfileIdParameter)) {
        LOG_WRN("Agent Profile is not updated: a profile change is pending");
        return;
    }
    // A change without a round starts at 0, so the first failure makes it 1. If the limit were 3,
    // rounds 1 and 2 would queue another attempt and round 3 would report the failure "after 3
    // attempts".
    const std::uint32_t round = ProfileUpdateRound(parameters) + 1;
    if (round >= kMaxProfileUpdateRounds) {
        const std::string reason =
            (boost::format("Profile %1% was not obtained from the server after %2% attempts") %
             ParseProfileId(Parameter<wxString>(parameters, kProfileIdParameter)) % round)
                .str();
        LOG_ERR(reason);
        SendStatusForProgrammedTask(parameters, Status::Failed, &reason);
        return;
    }
    LOG_WRN("Agent Profile will be updated");
    // The caller's parameters are const, so the new round goes into a copy. It travels through
    // UpdateProfileId and UpdateProfile back to this function, which needs no counter in the
    // object.
    Common::ActionParameters next(parameters);
    next.SetValue(kProfileUpdateRoundParameter, round);
    RunAsync(kUpdateProfileIdByConsoleAction, next);
}

// Throws std::bad_weak_ptr when the core module or the action system has gone, whereas the base
// class's RunAction logs an error and returns.
void ConfigurationActions::RunAsync(std::uint32_t actionCode, const Common::ActionParameters& parameters) {
    const auto coreModule = Locked(GetCoreModule());
    const auto actionSystem = Locked(GetActionSystem());
    actionSystem->RunActionAsync(coreModule->GetAction(actionCode, parameters));
}

}  // namespace Orvena::CORE
