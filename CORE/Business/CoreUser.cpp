/*
 * Brings up and tears down the core of a user-session process. The constructor opens the databases
 * and takes in the configuration; the start-up thread runs PostStart, whose ordered steps create
 * the core module and the module validator, then use both to initialize modules and request the
 * notification-area icon. Modules are driven through actions taken from them and handed to the
 * action system. Two signals end the sequence: the stop flag is read between steps, while the
 * shutdown token also cuts the wait inside the module step.
 */
#include "CORE/Business/CoreUser.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "Base/Common/UserSession/TrayIconText.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Business/ConfigurationManagerUser.h"
#include "CORE/Business/IConfigurationManager.h"
#include "CORE/Business/Module.h"
#include "CORE/DataAccess/DataBase.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/AgentData.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/ModuleName.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;

// Slept before each attempt, the first included: a configured module that never loads costs 5 x 5
// s = 25 s of waiting, and both listed modules 50 s.
constexpr auto kModuleAttemptWait = std::chrono::seconds(5);
// The modules that receive the initialization action, in this order.
constexpr ProductCodes kInitializedModules[] = {static_cast<ProductCodes>(1), static_cast<ProductCodes>(6)};
constexpr const char* kFirstRunKey = "CORE/IsCoreInitSometime";
const std::string kToolTipPrefix = "Orvena Agent ";

}  // namespace

// During construction the virtual call resolves to this class's own InitializeDataBase, not to an
// override further down. _configurationInfo is a copy taken at this moment; OnUpdateTrayIconStatus
// asks the manager again instead of reading it.
CoreUser::CoreUser(const std::string& configuration) : CoreBase(false) {
    LOG_ENTER(Logger::Detail);
    InitializeDataBase();
    auto configurationManager = std::make_shared<ConfigurationManagerUser>(configuration);
    _configurationManager = configurationManager;
    _configurationInfo = std::make_unique<Common::AgentConfigurationInfo>(configurationManager->GetAgentConfiguration());
    LOG_EXIT(Logger::Detail);
}

CoreUser::~CoreUser() {
    LOG_ENTER(Logger::Detail);
    // Both signals are raised before the join. The flag keeps PostStart from beginning another
    // step, and the token ends the sleep in SendInitActionToModules; with the flag alone that loop
    // would go on through its remaining attempts.
    _stopFlag->store(true);
    _shutdown.request_stop();
    // The start-up thread runs this class's steps: it ends before this part of the object goes.
    // Stopping the action system answers a step that waits for a synchronous action.
    if (auto actionSystem = _actionSystem.Get()) actionSystem->Stop();
    // The pointer is empty when no start-up thread was created, and joining a thread that is not
    // joinable throws, hence both tests.
    if (_postStartThread && _postStartThread->joinable()) _postStartThread->join();
    LOG_EXIT(Logger::Detail);
}

void CoreUser::InitializeDataBase() {
    LOG_ENTER(Logger::Detail);
    // The shared database is opened from its file under the application data directory; only the
    // private one below is kept in _dataBase. Neither result is looked at, so a failed open
    // reported that way does not stop construction.
    const std::filesystem::path shared =
        std::filesystem::path(Common::Paths(Common::Paths::Database, true).AppData()) / Common::Paths::kDatabaseFileName;
    (void)Common::V2::DataBase::OpenDataBase(shared.string());
    // The user process keeps its own agent data in a private temporary database: nothing of it
    // outlives the process.
    auto dataBase = std::make_shared<DataBase>(std::filesystem::path());
    _dataBase = dataBase;
    (void)dataBase->Open();
    LOG_EXIT(Logger::Detail);
}

void CoreUser::PostStart() {
    LOG_ENTER(Logger::Detail);
    Common::SetThreadUnhandleCallback();
    if (Logger* logger = Logger::GetInstance()) {
        logger->RegisterThreadName(std::this_thread::get_id(), "CoreUser::PostStart");
    }
    Common::SetThreadName("CoreUser::PostStart");

    // The order carries dependencies: CreateAndConfigureModules gives its validator to the core
    // module created before it, SendInitActionToModules looks modules up through that validator,
    // and the icon step takes its action from the core module. The icon is requested only after
    // the module waits have ended.
    const std::vector<std::function<void()>> steps = {
        [this] { WriteStartDebugMessage(); },
        [this] { CreateModuleDependecies(); },
        [this] { CreateCoreModule(); },
        [this] { AddCoreModuleToModuleDependencies(); },
        [this] { CreateAndConfigureModules(); },
        [this] { LoadSchedulesInScheduler(); },
        [this] { UpdateInitFlagInDB(); },
        [this] { SendInitActionToModules(); },
        [this] { CreateFirstTimeActions(); },
        [this] { OnUpdateTrayIconStatus(); },
        [this] { WriteStartedDebugMessage(); },
    };
    try {
        for (const auto& step : steps) {
            // Read only before a step, so a step already running goes on to its end. Leaving the
            // loop here still reaches SetStarted.
            if (_stopFlag->load()) break;
            step();
        }
        // An exception in a step skips the remaining steps and this call; the handler logs it and
        // PostStart returns normally.
        SetStarted();
    } catch (const std::exception& ex) {
        LOG_ERR("Unable to start CoreBase as User in PostStart Method! This Agent is running but won't be doing "
                "anything at all");
        LOG_ERR(ex.what());
    }
    LOG_EXIT(Logger::Detail);
}

void CoreUser::CreateAndConfigureModules() {
    LOG_ENTER(Logger::Detail);
    const std::shared_ptr<ModuleValidator> validator = CreateModuleSystem();
    _moduleValidator = validator;
    LOG_INF("PostStart: Update ModuleValidator in CoreModule transfer the ownership");
    // Without a core module the validator is held by _moduleValidator alone, and the sequence
    // continues.
    if (auto coreModule = _coreModule.Get()) coreModule->SetModuleValidator(validator);
    LOG_EXIT(Logger::Detail);
}

// Polls for each listed module that is configured and runs its initialization action once it is
// loaded. With only product 6 configured, product 1 is skipped without a wait and product 6 gets
// up to five attempts.
void CoreUser::SendInitActionToModules() {
    LOG_ENTER(Logger::Detail);
    const auto validator = _moduleValidator.Get();
    const std::vector<ProductCodes> configured =
        _configurationManager ? _configurationManager->GetConfiguredModules() : std::vector<ProductCodes>();
    for (const ProductCodes productCode : kInitializedModules) {
        const auto code = static_cast<std::int32_t>(productCode);
        const std::string name = Common::GetModuleName(productCode);
        // A module the configuration does not enable is never loaded: waiting for it would only
        // end in the five failed attempts.
        if (!validator || std::find(configured.begin(), configured.end(), productCode) == configured.end()) {
            LOG_DBG(boost::format("Module %1% is not configured, no init action") % name);
            continue;
        }
        const Common::ActionParameters parameters;
        LOG_DBG(boost::format("About to validate module %1%") % name);
        for (int attempt = 1; attempt <= kModuleAttempts; ++attempt) {
            // A false result means the destructor has raised the token. The whole method returns,
            // so the modules still to come get no action either.
            if (!Platform::GetClock().SleepFor(kModuleAttemptWait, _shutdown.get_token())) {
                LOG_EXIT(Logger::Detail);
                return;
            }
            LOG_DBG(boost::format("Attempt %1%. %2%") % attempt % name);
            // The lock yields null until the module is loaded. Afterwards the shared pointer keeps
            // the module alive while its action runs.
            if (const auto module = validator->GetLoadedModule(code).lock()) {
                LOG_DBG(boost::format("About to init module %1%") % name);
                if (auto actionSystem = _actionSystem.Get()) {
                    (void)actionSystem->RunAction(module->GetAction(kInitializationAction, parameters));
                }
                // Also reached when there is no action system: a module that was found is not
                // polled again.
                break;
            }
            if (attempt == kModuleAttempts) {
                // The other modules and the icon go on without it.
                LOG_ERR(boost::format("No module available %1%!") % name);
            }
        }
    }
    LOG_EXIT(Logger::Detail);
}

void CoreUser::CreateFirstTimeActions() {
    LOG_ENTER(Logger::Detail);
    // The mark goes into the private database, so it does not carry over to the next process.
    Common::AgentData data(std::weak_ptr<Common::IDataBase>(_dataBase.Get()), "DATA");
    if (data.GetInt64(kFirstRunKey)) {
        LOG_INF("CoreUser Internal Task already created ");
    } else {
        (void)data.SetInt64(kFirstRunKey, 1);
        LOG_INF("CoreUser Internal Tasks created, this should happend only the first time");
    }
    LOG_EXIT(Logger::Detail);
}

void CoreUser::OnUpdateTrayIconStatus() {
    LOG_ENTER(Logger::Detail);
    Common::TrayIconInfo info;
    info.shown = false;
    info.type = Common::GetModuleName(ProductCodes::Core);
    info.path = Common::TrayIconFileName;
    info.name = Common::TrayIconFileName;
    const Common::AgentConfigurationInfo configuration = _configurationManager->GetAgentConfiguration();
    // An absent setting counts as hidden. In that case no action is sent at all, so the info with
    // shown set to false never leaves this method.
    if (!configuration.showTrayIcon.value_or(false)) {
        LOG_WRN("By agent profile the icon is not displayed.");
        LOG_EXIT(Logger::Detail);
        return;
    }
    info.shown = true;
    info.toolTipMessage = kToolTipPrefix + Common::GetAgentVersion();
    LOG_VER(boost::format("Icon ToolTipMessage - %1%") % info.toolTipMessage);

    Common::ActionParameters parameters;
    parameters.SetValue(Common::MessageParameter, Common::WxStringFromStdString(Common::SerializeToString(info)));
    const auto coreModule = _coreModule.Get();
    const auto actionSystem = _actionSystem.Get();
    if (coreModule && actionSystem) {
        // Queued without waiting for the outcome, unlike the initialization actions; the start-up
        // sequence goes straight on.
        actionSystem->RunActionAsync(coreModule->GetAction(kUpdateTrayIconAction, parameters));
    }
    LOG_EXIT(Logger::Detail);
}

void CoreUser::WriteStartedDebugMessage() {
    const std::string border(85, '=');
    LOG_INF(border);
    LOG_INF("=                            OCORE User started                                     =");
    LOG_INF(border);
}

// Returns an empty function until the core module exists, so a caller has to test the result
// before calling it.
Common::ActionFunction CoreUser::ResolveCoreAction(std::uint32_t actionCode, Common::ActionParameters& parameters) {
    const auto coreModule = _coreModule.Get();
    if (!coreModule) return {};
    return coreModule->GetAction(actionCode, parameters).function;
}

}  // namespace Orvena::CORE
