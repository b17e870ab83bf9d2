/*
 * Runs the agent as a service. The constructor tightens file access, opens the database and reads
 * the configuration; PostStart then goes through a fixed list of steps that registers the agent,
 * fetches its profile, creates the modules and opens the local channels. Waits go through Sleep
 * and Stopping, so that Stop or destruction can end them. Hardware, power, session and shutdown
 * events are turned into core actions and queued, which works only once the core module and the
 * action system exist. The destructor joins the start-up thread before this class's members go.
 */
#include "CORE/Business/CoreService.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Actions/Service/FileProviderActions.h"
#include "CORE/Business/ConfigurationConstants.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/Module.h"
#include "CORE/Business/RegisterManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "CORE/IdentificationSystem/Token.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/AgentData.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/Windows/System/OwnerOnly.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;
using namespace std::chrono_literals;

constexpr std::uint32_t kFirstConfigurationCode = 512;
constexpr std::uint32_t kRemoteMessagingCheckCode = 521;
// The core's action that passes another code on to the modules: BroadcastParameters puts that
// code, such as 32022 for a hardware change, into BroadCastActionCode. Codes 32012 and 32014 are
// also run directly, for the core's own part of the work.
constexpr std::uint32_t kBroadcastCode = 32010;
constexpr std::uint32_t kCoreInitializationCode = 32012;
constexpr std::uint32_t kSessionChangeCode = 32014;
constexpr std::uint32_t kHardwareChangeCode = 32022;
constexpr std::uint32_t kPowerEventCode = 32008;
constexpr std::uint32_t kShutdownCode = 32009;

// Kept as a plain number because the retry message prints it too.
constexpr int kConfigurationRetrySeconds = 2;
// Also the slice length in SleepUnlessStopping, so it limits how late a bare stop flag is noticed
// there.
constexpr auto kRegistrationPoll = 5s;
constexpr auto kConfigurationRetry = std::chrono::seconds(kConfigurationRetrySeconds);
// An agent that already holds a profile does not wait longer than this for its first
// registration: it can run on what it has.
constexpr auto kRegistrationWaitWithProfile = 30s;

constexpr const char* kPowerMissingText = "Power event caught without CoreBase Module or Action System instanced";

std::filesystem::path DataBasePath() {
    return std::filesystem::path(Common::Paths(Common::Paths::Database, true).AppData()) /
           Common::Paths::kDatabaseFileName;
}

// The files that hold the agent's identity, tokens, what it sends and its configuration are
// the service account's alone. What an earlier run or the installer left open to other
// accounts (a configuration file delivered 0644, folders made under a lax umask) is tightened
// before anything is read from it; the database, the registry and the log tighten their own
// files as they open them.
void RestrictAgentFiles() {
    for (const auto type : {Common::Paths::Logs, Common::Paths::Database, Common::Paths::Outbox}) {
        Platform::OwnerOnlyFolder(Common::Paths(type, false).AppData(), true);
    }
    Platform::OwnerOnlyFolder(
        std::filesystem::path(Common::Paths(Common::Paths::Data, false).AppData()) / FileProviderActions::kDownloadsFolderName,
        true);
    const std::string configuration = Common::Paths(Common::Paths::Configuration, false).LogFile();
    for (const std::string& file : {configuration, configuration + ConfigurationConstants::kBackupSuffix}) {
        // A failure is logged and start-up goes on.
        if (!Platform::OwnerOnlyFile(file, false)) LOG_ERR(boost::format("Unable to make %1% owner-only") % file);
    }
}

Common::ActionParameters BroadcastParameters(std::uint32_t code) {
    Common::ActionParameters parameters;
    parameters.SetValue("BroadCastActionCode", code);
    return parameters;
}

}  // namespace

// The order is fixed: access is tightened before files are read, and the configuration manager
// needs the open database. InitializeDataBase is pure virtual in the base, so the base constructor
// could not call it; here the call reaches this class's own version.
CoreService::CoreService() : CoreBase(true) {
    LOG_ENTER(Logger::Detail);
    RestrictAgentFiles();
    InitializeDataBase();
    auto configurationManager = std::make_shared<ConfigurationManager>(_dataBase.Weak());
    _configurationManager = configurationManager;
    // CreateServiceModuleDependencies reads the profile id and communication settings from this
    // copy, long before CreateModuleSystem refreshes it.
    _configurationInfo = std::make_unique<Common::AgentConfigurationInfo>(configurationManager->GetAgentConfiguration());
    LOG_EXIT(Logger::Detail);
}

CoreService::~CoreService() {
    LOG_ENTER(Logger::Detail);
    Stop();
    // Wakes a Sleep in progress; the flag set by Stop does not.
    _shutdown.request_stop();
    // The start-up thread runs this class's steps: it must end before this part of the object
    // goes. Stopping the action system answers a step that waits for a synchronous action; the
    // base stops it again (then without effect) in its shut-down order.
    if (auto actionSystem = _actionSystem.Get()) actionSystem->Stop();
    if (_postStartThread && _postStartThread->joinable()) _postStartThread->join();
    LOG_EXIT(Logger::Detail);
}

// Two signals count: the flag, which Stop sets, and the stop token, which the destructor requests.
bool CoreService::Stopping() const { return _stopFlag->load() || _shutdown.stop_requested(); }

// Callers take false as a wait cut short and leave their loop. Only the token interrupts the wait,
// so each waiting loop also checks Stopping between sleeps.
bool CoreService::Sleep(Platform::Clock::Duration duration) {
    return Platform::GetClock().SleepFor(duration, _shutdown.get_token());
}

bool CoreService::IsRegistered() const { return _registerManager && _registerManager->IsRegistered(); }

// Opens the same file through two connections, the agent's own and the V2 one, and sets the
// journal mode on both. Failures to set the mode or create tables are logged and do not stop the
// start. Table creation follows the integrity check, so a file that had to be replaced gets its
// tables as well.
void CoreService::InitializeDataBase() {
    LOG_ENTER(Logger::Detail);
    LOG_INF(boost::format("Loading %1%, TH: %2%") % Common::Paths::kDatabaseFileName % std::this_thread::get_id());
    const std::filesystem::path path = DataBasePath();
    auto dataBase = std::make_shared<DataBase>(path);
    (void)dataBase->Open();
    _dataBase = dataBase;
    Common::V2::DataBase::OpenDataBase(path.string());

    if (!Common::V2::DataBase::CheckIntegrity()) {
        LOG_ERR("Data Base V2 is Corrupt! Some data may be lost!");
        Common::V2::DataBase::Close();
        // The agent connection is closed too: the file could be deleted under it, and it would
        // then go on writing into the deleted file.
        dataBase->Close();
        // For a file x.db this removes x.db, x.db-wal and x.db-shm, because a write-ahead log left
        // behind would not belong to the new database. A file that is absent is no error, but one
        // that cannot be removed throws out of the constructor.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
        Common::V2::DataBase::OpenDataBase(path.string());
        (void)dataBase->Open();
    }

    if (dataBase->ChangeJournalMode()) {
        LOG_INF("Database journal mode set to WAL");
    } else {
        LOG_ERR("Unable to set Database Journal Mode to WAL");
    }
    if (Common::V2::DataBase::ChangeJournalMode()) {
        LOG_INF("Database V2 journal mode set to WAL");
    } else {
        LOG_ERR("Unable to set Database Journal Mode to WAL");
    }
    if (Common::V2::DataBaseSchema::CreateTables()) {
        LOG_INF("Database V2 init tables");
    } else {
        LOG_ERR("Unable to create all tables");
    }
    InitializeToken();
    LOG_EXIT(Logger::Detail);
}

void CoreService::InitializeToken() {
    LOG_ENTER(Logger::Detail);
    Common::AgentData section(std::weak_ptr<Common::IDataBase>(_dataBase.Get()), "SYSTEM_INFORMATION");
    const std::unique_ptr<std::string> stored = section.GetString("Token");
    Token token;
    const std::optional<std::string> registryToken = token.Get();
    // Moves the token only when the database has a non-empty one and the registry has none. A
    // token already in the registry wins, and the database copy is then left untouched.
    if (stored && !stored->empty() && !registryToken) {
        LOG_INF("About to migrate token from db, this message will be only one time");
        // The database copy goes only once the registry holds the token: a failed write must
        // not lose the agent's only token.
        if (token.Set(*stored)) {
            section.DeleteRegistry("Token");
        } else {
            LOG_ERR("Unable to migrate the token to the registry, it stays in the database");
        }
    }
    LOG_EXIT(Logger::Detail);
}

void CoreService::PostStart() {
    LOG_ENTER(Logger::Detail);
    Common::SetThreadUnhandleCallback();
    if (Logger* logger = Logger::GetInstance()) logger->RegisterThreadName(std::this_thread::get_id(), "PostStart");
    Common::SetThreadName("PostStart");

    // The order carries the dependencies. Legacy data moves before components are built on the
    // database, registration comes before the profile is fetched, and the profile before the
    // modules that are configured from it. Schedules load once the validator can resolve module
    // codes, and the local channels get the validator and core module as they stand at that point.
    // The last step may wait for registration without a time limit, so nothing that a running
    // agent needs may be placed after it.
    const std::vector<std::function<void()>> steps = {
        [this] { WriteStartDebugMessage(); },
        [this] { MigrateLegacyData(); },
        [this] { CreateModuleDependecies(); },
        [this] { FirstRegisterToConserver(); },
        [this] { StartFileProvider(); },
        [this] { CreateCoreModule(); },
        [this] { RunFirstConfigurationProcess(); },
        [this] { AddCoreModuleToModuleDependencies(); },
        [this] { CreateAndConfigureModules(); },
        [this] { LoadSchedulesInScheduler(); },
        [this] { InitializeCoreModule(); },
        [this] { UpdateInitFlagInDB(); },
        [this] { StartLocalChannel(&CommunicationSystem::InitWebSocket); },
        [this] { StartLocalChannel(&CommunicationSystem::StartRest); },
        [this] { RunCoreAction(kRemoteMessagingCheckCode); },
        [this] { InitializeModules(); },
        [this] { WriteStartedDebugMessage(); },
        [this] { RemoveCronFile(); },
        [this] { CheckFirstConfigurationOnRegisterError(); },
    };
    try {
        for (const auto& step : steps) {
            // A stop is noticed between steps; a step that waits has to check for it itself.
            if (Stopping()) break;
            step();
        }
        // Also reached when a stop ended the loop early. An exception skips it together with the
        // remaining steps, and IsStarted then stays as it was.
        SetStarted();
    } catch (const std::exception& ex) {
        LOG_ERR("Unable to start CoreBase as Service in PostStart Method. This Agent is running but won't be doing "
                "anything at all");
        LOG_ERR(ex.what());
    }
    LOG_EXIT(Logger::Detail);
}

void CoreService::MigrateLegacyData() {
    LOG_ENTER(Logger::Detail);
    if (auto dataBase = _dataBase.Get()) dataBase->MigrateLegacyData();
    LOG_EXIT(Logger::Detail);
}

// Without a profile the wait lasts until registration, a pending deprovision or a stop. With a
// profile it is limited: the sixth sleep of 5 s ends at about 30 s, and as the check asks for
// strictly more than 30 s, the loop ends there or after the seventh, at about 35 s.
void CoreService::FirstRegisterToConserver() {
    LOG_ENTER(Logger::Detail);
    if (_registerManager) (void)_registerManager->Start();
    const auto manager = std::dynamic_pointer_cast<ConfigurationManager>(_configurationManager);
    const bool hasProfile = manager && manager->GetCurrentProfileId().has_value();
    const auto begin = Platform::GetClock().Now();
    while (!Stopping()) {
        if (IsRegistered() || _pendingDeprovision.load()) break;
        if (!Sleep(kRegistrationPoll)) break;
        if (hasProfile && Platform::GetClock().Now() - begin > kRegistrationWaitWithProfile) {
            LOG_WRN("Stop waiting first register to conserver");
            break;
        }
    }
    if (_pendingDeprovision.load()) LOG_WRN("FirstRegisterToConserver exited due to pending deprovision");
    LOG_EXIT(Logger::Detail);
}

void CoreService::StartFileProvider() {
    if (auto communicationSystem = _communicationSystem.Get()) communicationSystem->StartFileProvider();
}

void CoreService::RunFirstConfigurationProcess() {
    LOG_ENTER(Logger::Detail);
    (void)FirstConfigurationProcess();
    LOG_EXIT(Logger::Detail);
}

namespace {

// Only a first value that is a true bool means the profile was obtained; any other answer counts
// as a failed try.
bool ConfigurationObtained(const Common::ActionResponse& response) {
    if (response.results.empty() || response.results.front().empty()) return false;
    // The pointer form of boost::get gives null for another type, where the reference form would
    // throw.
    const bool* obtained = boost::get<bool>(&response.results.front().front());
    return obtained != nullptr && *obtained;
}

}  // namespace

Common::ModuleAction CoreService::FirstConfigurationAction() const {
    const auto coreModule = _coreModule.Get();
    const Common::ActionParameters noParameters;
    return coreModule ? coreModule->GetAction(kFirstConfigurationCode, noParameters)
                      : Common::ModuleAction(noParameters);
}

// Returns true as soon as a try obtains the profile. An unregistered agent gets one try, a
// registered one registeredTries. The 2 s pause follows each failed try, the last included, so
// three tries that fail at once take about 6 s. A missing action system yields an empty response,
// which counts as a failed try.
bool CoreService::FirstConfigurationProcess(std::int32_t registeredTries) {
    LOG_ENTER(Logger::Detail);
    const Common::ModuleAction action = FirstConfigurationAction();
    LOG_INF("PostStart: About to launch UpdateConfigurationProcess");
    const std::int32_t tries = IsRegistered() ? registeredTries : 1;
    for (std::int32_t attempt = 1; attempt <= tries; ++attempt) {
        if (Stopping()) break;
        const auto actionSystem = _actionSystem.Get();
        if (ConfigurationObtained(actionSystem ? actionSystem->RunAction(action) : Common::ActionResponse())) {
            LOG_EXIT(Logger::Detail);
            return true;
        }
        // Checked again because a stop can cut the action short, and that should not be logged as
        // a failed download.
        if (Stopping()) break;
        LOG_INF(boost::format("Unable to get initial configuration file (Agent Profile), try [ %1% / %2% ], Retrying "
                              "in %3% seconds") %
                attempt % tries % kConfigurationRetrySeconds);
        if (!Sleep(kConfigurationRetry)) break;
    }
    // A stop ends the round: the agent does not start at all, and the exchange the stop cut said so.
    if (Stopping()) {
        LOG_EXIT(Logger::Detail);
        return false;
    }
    LOG_ERR("This agent will start without configuration. The initial configuration (Agent profile) could not be "
            "downloaded");
    LOG_DBG("Check permissions in the download directories, both agent and conserver");
    LOG_EXIT(Logger::Detail);
    return false;
}

// Logs no failure itself, since the caller reports it together with the next pause.
bool CoreService::LateConfigurationTry() {
    const auto actionSystem = _actionSystem.Get();
    return actionSystem && ConfigurationObtained(actionSystem->RunAction(FirstConfigurationAction()));
}

void CoreService::CreateAndConfigureModules() {
    LOG_ENTER(Logger::Detail);
    const std::shared_ptr<ModuleValidator> validator = CreateModuleSystem();
    // Set before the pending request is handled: HandleServerDeprovisionedAgent would otherwise
    // find no validator and only set the mark again.
    _moduleValidator = validator;
    // exchange reads and clears the mark in one atomic step, so a request is taken up once.
    if (_pendingDeprovision.exchange(false)) {
        if (auto actionSystem = _actionSystem.Get()) {
            // An accepted registration is what otherwise starts the action system, and a
            // deprovisioned agent may not have had one; the uninstall action needs it running.
            actionSystem->Start();
            actionSystem->SetSchedulesLoaded();
        }
        HandleServerDeprovisionedAgent();
    }
    if (auto communicationSystem = _communicationSystem.Get()) {
        communicationSystem->SetFileExtensionListToUpload(GetExtensionListForModules(validator->GetValidModules()));
    }
    LOG_INF("PostStart: Update ModuleValidator in CoreModule transfer the ownership");
    if (auto coreModule = _coreModule.Get()) coreModule->SetModuleValidator(validator);
    LOG_EXIT(Logger::Detail);
}

// Joins the modules' lists in module order. Expired modules are skipped, and an extension named by
// two modules appears twice.
std::vector<std::string> CoreService::GetExtensionListForModules(
    const std::vector<std::weak_ptr<Common::IModule>>& modules) {
    LOG_ENTER(Logger::Detail);
    std::vector<std::string> extensions;
    for (const auto& weakModule : modules) {
        const auto module = weakModule.lock();
        if (!module) continue;
        for (auto& extension : module->GetOutputExtensionFiles()) extensions.push_back(std::move(extension));
    }
    LOG_EXIT(Logger::Detail);
    return extensions;
}

void CoreService::InitializeCoreModule() {
    LOG_ENTER(Logger::Detail);
    RunCoreAction(kCoreInitializationCode);
    LOG_EXIT(Logger::Detail);
}

// Uses the synchronous RunAction, so the next start-up step follows the core action. The response
// is dropped, and a missing component makes this a silent no-op.
void CoreService::RunCoreAction(std::uint32_t actionCode) {
    const auto coreModule = _coreModule.Get();
    const auto actionSystem = _actionSystem.Get();
    if (coreModule && actionSystem) {
        (void)actionSystem->RunAction(coreModule->GetAction(actionCode, Common::ActionParameters()));
    }
}

// The member pointer selects InitWebSocket or StartRest, which take the same four references. They
// are passed as weak pointers, so the call itself hands over no ownership.
void CoreService::StartLocalChannel(LocalChannelStart start) {
    if (auto communicationSystem = _communicationSystem.Get()) {
        ((*communicationSystem).*start)(std::weak_ptr<Common::IActionSystem>(_actionSystem.Get()),
                                        std::weak_ptr<IModuleValidator>(_moduleValidator.Get()),
                                        std::weak_ptr<Common::IModule>(_coreModule.Get()),
                                        std::weak_ptr<Common::IIdentificationSystem>(_identificationSystem.Get()));
    }
}

void CoreService::InitializeModules() {
    LOG_ENTER(Logger::Detail);
    const auto coreModule = _coreModule.Get();
    const auto actionSystem = _actionSystem.Get();
    if (coreModule && actionSystem) {
        // The modules are told of the initialization only after InitializeCoreModule has run the
        // same code for the core, and asynchronously, so that start-up does not wait for them.
        actionSystem->RunActionAsync(coreModule->GetAction(kBroadcastCode, BroadcastParameters(kCoreInitializationCode)));
    }
    LOG_EXIT(Logger::Detail);
}

void CoreService::RemoveCronFile() { LOG_DBG("This OS is not Linux so, nothing to do..."); }

// Does nothing for an agent registered by now. Otherwise it waits for registration as long as it
// takes, then asks for the profile until it arrives or the agent stops. This keeps the start-up
// thread occupied, and SetStarted follows only afterwards.
void CoreService::CheckFirstConfigurationOnRegisterError() {
    LOG_ENTER(Logger::Detail);
    if (IsRegistered()) {
        LOG_EXIT(Logger::Detail);
        return;
    }
    LOG_DBG("Agent is not register, wait to configuration processs ");
    while (!Stopping() && !IsRegistered()) {
        if (!Sleep(kRegistrationPoll)) break;
    }
    if (Stopping()) {
        LOG_INF("Register is aborted");
        return;
    }
    using Retry = ConfigurationConstants::LateConfigurationRetry;
    // The first round is the registered agent's whole series of tries, told as at start-up; each
    // later round is one try, and its failure is told in one line with the pause that follows.
    if (!Stopping() && !FirstConfigurationProcess(kRegisteredConfigurationTries)) {
        const std::chrono::seconds longestPause = LongestLateConfigurationPause();
        std::chrono::seconds pause = Retry::kFirstPause;
        LOG_INF(boost::format("The initial configuration is asked for again in %1% seconds") % pause.count());
        // The pause comes before the try, and a stop during the pause ends the loop without
        // another request.
        while (SleepUnlessStopping(pause) && !LateConfigurationTry()) {
            pause = Retry::NextPause(pause, longestPause);
            LOG_INF(boost::format("The initial configuration (Agent profile) could not be downloaded; it is asked for "
                                  "again in %1% seconds") %
                    pause.count());
        }
    }
    LOG_EXIT(Logger::Detail);
}

std::chrono::seconds CoreService::LongestLateConfigurationPause() const {
    std::int32_t minutes = 0;
    // Without a configuration manager minutes stays 0 and takes the same default as a period of 0
    // or less.
    if (_configurationManager) minutes = _configurationManager->GetAgentConfiguration().communications.configurationUpdatePeriod;
    // A period that is not positive sets no periodic check; the default one stands for it, so
    // that the retry still ends up a few times a day rather than every few seconds.
    if (minutes <= 0) minutes = Common::AgentConfigurationInfo().communications.configurationUpdatePeriod;
    return ConfigurationConstants::LateConfigurationRetry::LongestPause(minutes);
}

// Returns true only if the whole time passed without a stop. A pause of 12 s runs as slices of
// about 5, 5 and 2 s. What is left is worked out from a fixed end on the steady clock, so slices
// that run long do not add up. A duration of zero or less skips the loop and just reports the stop
// state.
bool CoreService::SleepUnlessStopping(Platform::Clock::Duration duration) {
    // In slices: the stop flag alone (a stop without the core's destruction) must end a pause of
    // hours as soon as the registration wait would notice it.
    const auto end = Platform::GetClock().SteadyNow() + duration;
    for (auto left = duration; left > Platform::Clock::Duration::zero(); left = end - Platform::GetClock().SteadyNow()) {
        if (Stopping() || !Sleep(std::min<Platform::Clock::Duration>(left, kRegistrationPoll))) return false;
    }
    return !Stopping();
}

Common::ActionFunction CoreService::ResolveCoreAction(std::uint32_t actionCode, Common::ActionParameters& parameters) {
    const auto coreModule = _coreModule.Get();
    if (!coreModule) return {};
    return coreModule->GetAction(actionCode, parameters).function;
}

// Queues the codes in list order with the same parameters, without waiting for them. If the core
// module or the action system is missing, nothing is queued; system events can arrive before
// start-up has created them.
bool CoreService::QueueCoreActions(const std::vector<std::uint32_t>& actions, const Common::ActionParameters& parameters,
                                   const std::string& missingText) {
    const auto coreModule = _coreModule.Get();
    const auto actionSystem = _actionSystem.Get();
    if (!coreModule || !actionSystem) {
        LOG_INF(missingText);
        return false;
    }
    for (const std::uint32_t code : actions) actionSystem->RunActionAsync(coreModule->GetAction(code, parameters));
    return true;
}

void CoreService::OnHardwareChanged() {
    LOG_ENTER(Logger::Detail);
    if (_coreModule && _actionSystem) LOG_INF("Hardware changes detected... generating HW/SW inventory");
    QueueCoreActions({kBroadcastCode}, BroadcastParameters(kHardwareChangeCode),
                     "Hardware changes caught without CoreBase Module or Action System instanced");
    LOG_EXIT(Logger::Detail);
}

void CoreService::OnPowerEvent(std::int32_t eventType) {
    LOG_ENTER(Logger::Detail);
    Common::ActionParameters parameters = BroadcastParameters(kPowerEventCode);
    parameters.SetValue("PowerEvent", eventType);
    QueueCoreActions({kBroadcastCode}, parameters, kPowerMissingText);
    LOG_EXIT(Logger::Detail);
}

void CoreService::OnSessionChange(const Common::SessionChangeDescription& description) {
    LOG_ENTER(Logger::Detail);
    const std::string missingText = "Session event caught without CoreBase Module or Action System instanced";
    if (!_coreModule || !_actionSystem) {
        LOG_INF(missingText);
        LOG_EXIT(Logger::Detail);
        return;
    }
    const std::uint32_t eventType = description.reason;
    // An event without a session is logged and dropped, because the actions would carry its id as
    // SessionEventData.
    if (description.sessionId == Common::SessionChangeDescription::kNoSession) {
        LOG_INF(boost::format("Session event caught %1% not valid ") % eventType);
        LOG_EXIT(Logger::Detail);
        return;
    }
    LOG_INF(boost::format("Session event caught %1% valid ") % eventType);
    Common::ActionParameters parameters = BroadcastParameters(kSessionChangeCode);
    parameters.SetValue("SessionEventType", eventType);
    parameters.SetValue("SessionEventData", static_cast<std::int32_t>(description.sessionId));
    // Only a logon leads to actions; other reasons end with the log line. The broadcast tells the
    // modules, and the second code runs the session action for the core itself.
    if (eventType == Common::SessionChangeDescription::SessionLogon) {
        LOG_INF("Session event Logon");
        QueueCoreActions({kBroadcastCode, kSessionChangeCode}, parameters, missingText);
    }
    LOG_EXIT(Logger::Detail);
}

// Returns once the broadcast is queued, so the modules may still be handling the shutdown
// afterwards.
void CoreService::Win32OnShutdown() {
    LOG_ENTER(Logger::Detail);
    QueueCoreActions({kBroadcastCode}, BroadcastParameters(kShutdownCode), kPowerMissingText);
    LOG_EXIT(Logger::Detail);
}

}  // namespace Orvena::CORE
