/*
 * Builds the agent's components, links them and takes them down again. Start runs the derived
 * class's PostStart on its own thread, and that sequence calls the Create methods here in
 * dependency order: action system, identification, communication, shared module dependencies, core
 * module, validator. Components get weak references to one another, while this object keeps the
 * owning ones. Registration verdicts, a 410 answer and identity changes come back as callbacks
 * into this class, possibly before the later components exist, so the handlers check what is
 * there. The shared stop flag ties start-up, verdicts and destruction together.
 */
#include "CORE/Business/CoreBase.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>

#include <boost/format.hpp>
#include <wx/debug.h>
#include <wx/log.h>

#include "Base/Common/LogMessage.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Business/IConfigurationManager.h"
#include "CORE/Business/Module.h"
#include "CORE/Business/RegisterManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "CORE/ModuleSystem/Private/ModuleManager.h"
#include "Platform/AgentCommon/AgentData.h"
#include "Platform/AgentCommon/HostInfoProvider.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/RemoveFilesManager.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/ModuleName.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;

// Codes below this one belong to the core, the others to the module libraries.
constexpr std::uint32_t kFirstModuleActionCode = 1000;
// The inventory module uninstalls the agent when the server has deprovisioned it.
constexpr std::int32_t kInventoryProductCode = 1;
constexpr std::uint32_t kUninstallAgentWithCheckCode = 1070;
// The core's broadcast to every module, and the code it carries after an identity update.
constexpr std::uint32_t kBroadcastActionCode = 32010;
constexpr std::uint32_t kIdentityUpdatedBroadcastCode = 32031;
// The stored inventory is named by the host name with this suffix.
constexpr const char* kInventoryFileSuffix = ".jsonokt";
// The service manager starts the agent again after this exit; the next start builds a new
// database.
constexpr int kRestartExitCode = 1;

}  // namespace

CoreBase::CoreBase(bool serviceMode) {
    // The agent logs through its own logger only: wxWidgets must neither open a log window nor
    // stop a service on a failed assertion.
    wxLog::EnableLogging(true);
    wxLog::SetActiveTarget(nullptr);
    wxLog::DontCreateOnDemand();
    wxTheAssertHandler = nullptr;
    if (serviceMode) {
        LOG_INF("Create CoreBase as Service");
        _codeMode = Common::CodeModes::Service;
    } else {
        LOG_INF("Create CoreBase as User");
        _codeMode = Common::CodeModes::User;
    }
    LOG_DBG("Raw Logger Init");
    LOG_DBG("Log macros Init");
    // Must exist before CreateModuleDependecies, which hands the action system a weak reference to
    // this flag; Stop, the destructor and the verdict handler use the same object.
    _stopFlag = std::make_shared<std::atomic<bool>>(false);
}

// The order matters. The flag goes up first so that late verdicts leave the action system alone,
// the action system stops before the start-up thread is joined, and the register manager stops
// before the communication system it refers to is released. Each logged use_count shows whether
// something besides this holder still keeps the component alive.
CoreBase::~CoreBase() {
    LOG_ENTER(Logger::Detail);
    Common::SetThreadUnhandleCallback();
    _stopFlag->store(true);
    try {
        LOG_INF(boost::format("reset core module use_count %1%") % _coreModule.use_count());
        _coreModule.reset();

        LOG_INF("about to stop action system");
        {
            // A registration verdict that passed its stop check before the flag was set finishes
            // first; later ones see the flag and leave the action system stopped.
            std::lock_guard<std::mutex> lock(_verdictMutex);
            if (auto actionSystem = _actionSystem.Get()) actionSystem->Stop();
        }

        LOG_INF(boost::format("reset dataBase use_count %1%") % _dataBase.use_count());
        _dataBase.reset();

        LOG_INF("join post start thread");
        // A derived class whose PostStart uses its own members has to join in its own destructor,
        // as CoreService does, because those members are gone by now. After such a join joinable()
        // is false and this line does nothing.
        if (_postStartThread && _postStartThread->joinable()) _postStartThread->join();

        LOG_INF("about to stop register module");
        if (_registerManager) {
            // Runs without _verdictMutex: a verdict callback takes that mutex, so holding it here
            // could deadlock if Stop waits for a callback in progress.
            _registerManager->Stop();
            _registerManager.reset();
        }

        LOG_INF(boost::format("reset communication system use_count %1%") % _communicationSystem.use_count());
        _communicationSystem.reset();

        LOG_INF(boost::format("reset modulesDependencies use_count %1%") % _modulesDependencies.use_count());
        _modulesDependencies.reset();

        LOG_INF(boost::format("reset moduleValidator use_count %1%") % _moduleValidator.use_count());
        _moduleValidator.reset();

        LOG_INF(boost::format("reset _identificationSystem use_count %1%") % _identificationSystem.use_count());
        _identificationSystem.reset();

        LOG_INF(boost::format("reset actionSystem use_count %1%") % _actionSystem.use_count());
        _actionSystem.reset();
    } catch (const std::exception& ex) {
        LOG_ERR("Unable to close COREBase");
        LOG_DBG(boost::format("Closing failed: %1%") % ex.what());
    } catch (...) {
        LOG_ERR("Unable to close COREBase");
    }
    // A start-up thread that a failed step left running must not meet a joinable holder.
    if (_postStartThread && _postStartThread->joinable()) _postStartThread->join();
    LOG_INF(Logger::CenteredMessage("OCORE Agent stoppped"));
    LOG_EXIT(Logger::Detail);
}

bool CoreBase::Start() {
    // Takes back the SkipSpacing of a Stop that ran earlier in the same process.
    Common::TimedMutexInfo::GetHttpMutex()->KeepSpacing();
    // The packaged task catches an exception that leaves PostStart, where a bare thread function
    // would end the process. No future is taken from it, so PostStart has to log its own failures.
    std::packaged_task<void()> task([this] { PostStart(); });
    _postStartThread = std::make_unique<std::thread>(std::move(task));
    return true;
}

// Signals only and does not wait: the start-up thread sees the flag at its next check and is
// joined during destruction.
bool CoreBase::Stop() {
    LOG_INF(Logger::CenteredMessage("OCORE Agent stopping"));
    _stopFlag->store(true);
    // Exchanges already queued for the node go without their spacing, so the stop is not
    // held up behind them.
    Common::TimedMutexInfo::GetHttpMutex()->SkipSpacing();
    Common::CloseOtherAgentProcess();
    return true;
}

void CoreBase::WriteStartDebugMessage() {
    LOG_INF(Logger::CenteredMessage("OCORE Agent starting"));
    if (Logger* logger = Logger::GetInstance()) LOG_INF(logger->GetLogInfo());
}

void CoreBase::WriteStartedDebugMessage() { LOG_INF(Logger::CenteredMessage("OCORE Agent started")); }

void CoreBase::CreateModuleDependecies() {
    LOG_ENTER(Logger::Detail);
    LOG_INF("Create ActionSystem");
    _actionSystem = std::make_shared<ActionSystem>(_dataBase.Weak(), std::weak_ptr<std::atomic<bool>>(_stopFlag));
    if (_codeMode == Common::CodeModes::Service) {
        CreateServiceModuleDependencies();
    } else {
        // This branch creates no identification system and no register manager; the communication
        // system gets whatever _identificationSystem holds, which may be nothing.
        _communicationSystem = std::make_shared<CommunicationSystem>(
            _dataBase.Weak(), _codeMode, std::weak_ptr<Common::IIdentificationSystem>(_identificationSystem.Get()));
    }
    LOG_INF("Create Communication system");
    // Registered before the service starts its register manager, so a 410 answer to the very first
    // registration already finds its handler.
    _communicationSystem->RegisterDeprovisionNotification([this] { HandleServerDeprovisionedAgent(); });

    LOG_INF("Create ModuleDependecies");
    // The core module slot stays empty because the module itself needs these dependencies for its
    // construction. AddCoreModuleToModuleDependencies fills it once the module exists.
    _modulesDependencies = std::make_shared<Common::ModuleDependencies>(
        std::weak_ptr<Common::IActionSystem>(_actionSystem.Get()), ModuleConfiguration(), _dataBase.Weak(),
        std::weak_ptr<Common::ICommunicationSystem>(_communicationSystem.Get()), std::weak_ptr<Common::IModule>(),
        std::weak_ptr<Common::IIdentificationSystem>(_identificationSystem.Get()), _codeMode);
    LOG_EXIT(Logger::Detail);
}

Common::AgentConfigurationInfo CoreBase::ModuleConfiguration() const {
    // The inventory run has no configuration manager: its modules get the defaults.
    return _configurationInfo ? *_configurationInfo : Common::AgentConfigurationInfo();
}

// Each object needs the one before it: communication refers to identification, and the register
// manager refers to communication. The register manager is only built here and starts in a later
// step. The profile id and the communication settings come from the _configurationInfo copy, so
// that copy has to be filled beforehand.
void CoreBase::CreateServiceModuleDependencies() {
    LOG_ENTER(Logger::Detail);
    const auto begin = std::chrono::steady_clock::now();
    LOG_INF("About to create IdentificationSystem");
    // A change reported while the core module does not exist yet is logged, but an IdUpdated then
    // broadcasts nothing.
    _identificationSystem = std::make_shared<IdentificationSystem>(
        _dataBase.Weak(), [this](IdentificationSystem::ChangeType type) { OnChangedSystemIdentificationCallback(type); },
        ModuleConfiguration().profileId);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    LOG_INF(boost::format("Time to create IdentificationSystem %d[ms]") % elapsed);

    _communicationSystem = std::make_shared<CommunicationSystem>(
        _dataBase.Weak(), _codeMode, std::weak_ptr<Common::IIdentificationSystem>(_identificationSystem.Get()));
    _registerManager = std::make_unique<RegisterManager>(
        _communicationSystem.Weak(), std::weak_ptr<IConfigurationManager>(_configurationManager),
        std::weak_ptr<Common::IDataBase>(_dataBase.Get()), [this](RegisterVerdict verdict) { OnAgentRegisterCallback(verdict); });
    _communicationSystem->Set(ModuleConfiguration().communications);
    LOG_EXIT(Logger::Detail);
}

void CoreBase::CreateCoreModule() {
    LOG_INF("Create core module this is the main module in the system");
    auto coreModule = std::make_shared<Module>(_modulesDependencies.Weak(), _codeMode,
                                               std::weak_ptr<IConfigurationManager>(_configurationManager));
    _coreModule = coreModule;
    // A second phase after construction, because the module is handed a weak pointer to itself,
    // which exists only once a shared_ptr owns it.
    coreModule->InitalizeActions(std::weak_ptr<Common::IModule>(coreModule), _communicationSystem.Get());
    LOG_EXIT(Logger::Detail);
}

void CoreBase::AddCoreModuleToModuleDependencies() {
    LOG_ENTER(Logger::Detail);
    if (auto dependencies = _modulesDependencies.Get()) {
        // Weak, so that the dependencies do not keep the core module alive in a cycle.
        dependencies->coreModule = std::weak_ptr<Common::IModule>(_coreModule.Get());
    }
    LOG_EXIT(Logger::Detail);
}

std::shared_ptr<ModuleValidator> CoreBase::CreateModuleSystem() {
    LOG_ENTER(Logger::Debug);
    LOG_DBG("Create ModuleValidator using ModuleManager and weakConfg");
    // Refreshes the configuration first, because the profile may have arrived since the
    // dependencies were built and the modules are to be created from the current one.
    UpdateModuleDependenciesConfiguration();
    auto moduleManager = std::make_unique<ModuleManager>(_modulesDependencies.Weak());
    auto validator = std::make_shared<ModuleValidator>(std::move(moduleManager));
    // Without a configuration manager the validator gets no list at all, which is not the same
    // call as passing an empty list.
    if (_configurationManager) {
        std::vector<std::uint32_t> configured;
        for (const ProductCodes code : _configurationManager->GetConfiguredModules()) {
            configured.push_back(static_cast<std::uint32_t>(code));
        }
        validator->SetConfiguredModules(configured);
    }
    LOG_EXIT(Logger::Debug);
    return validator;
}

void CoreBase::UpdateModuleDependenciesConfiguration() {
    LOG_ENTER(Logger::Detail);
    if (_configurationManager) {
        _configurationInfo = std::make_unique<Common::AgentConfigurationInfo>(_configurationManager->GetAgentConfiguration());
    }
    if (auto dependencies = _modulesDependencies.Get()) dependencies->configuration = ModuleConfiguration();
    LOG_EXIT(Logger::Detail);
}

// Has to follow the creation of the validator: until _moduleValidator is set, the resolver finds
// no function for codes from 1000 up.
void CoreBase::LoadSchedulesInScheduler() {
    LOG_ENTER(Logger::Detail);
    if (auto actionSystem = _actionSystem.Get()) {
        actionSystem->LoadSchedulesInScheduler(
            [this](std::uint32_t actionCode, Common::ActionParameters& parameters) {
                return ActionResolver(actionCode, parameters);
            });
    }
    LOG_EXIT(Logger::Detail);
}

// Code 521 is below 1000 and goes to ResolveCoreAction; code 1070 is offered to the valid modules
// one by one, and the first that returns a non-empty function gets it. Expired modules are
// skipped. A code from 1000 up that comes before the validator exists ends with an empty function
// and an error line, like a code without an owner.
Common::ActionFunction CoreBase::ActionResolver(std::uint32_t actionCode, Common::ActionParameters& parameters) {
    LOG_ENTER(Logger::Debug);
    LOG_DBG(boost::format("Resolving bound function for action code %d") % actionCode);
    Common::ActionFunction result;
    if (actionCode < kFirstModuleActionCode) {
        result = ResolveCoreAction(actionCode, parameters);
        if (result) LOG_DBG(boost::format("action code %d is for CORE") % actionCode);
    } else if (auto validator = _moduleValidator.Get()) {
        for (const auto& weakModule : validator->GetValidModules()) {
            const auto module = weakModule.lock();
            if (!module) continue;
            Common::ModuleAction action = module->GetAction(actionCode, parameters);
            const std::string moduleName = Common::GetModuleName(module->GetProductCode());
            if (action.function) {
                LOG_DBG(boost::format("action code %d is for Module %s") % actionCode % moduleName);
                result = action.function;
                break;
            }
            LOG_DET(boost::format("%d actionCode not found in %s module") % actionCode % moduleName);
        }
    }
    if (!result) LOG_ERR(boost::format("Unable to load schedule for ActionCode %d") % actionCode);
    LOG_EXIT(Logger::Debug);
    return result;
}

void CoreBase::UpdateInitFlagInDB() {
    LOG_ENTER(Logger::Detail);
    Common::AgentData data(std::weak_ptr<Common::IDataBase>(_dataBase.Get()), "DATA");
    data.SetDateTime("CORE_INIT", Common::Now());
    LOG_EXIT(Logger::Detail);
}

void CoreBase::OnAgentRegisterCallback(RegisterVerdict verdict) {
    LOG_ENTER(Logger::Detail);
    if (verdict != RegisterVerdict::Accepted) {
        // Only a node's registration answer refuses; an attempt without one says nothing about the
        // agent, and the communication system has told in its one line what came instead.
        if (verdict == RegisterVerdict::Refused) LOG_ERR("Register refused by server");
        LOG_EXIT(Logger::Detail);
        return;
    }
    std::lock_guard<std::mutex> lock(_verdictMutex);
    // Once the core stops, starting the action system again would also clear the stop flag
    // that the start-up sequence and the shut-down rely on.
    if (_stopFlag->load()) {
        LOG_INF("Register accepted by server while the agent stops: the action system stays as it is");
        LOG_EXIT(Logger::Detail);
        return;
    }
    LOG_INF("Register accepted by server, Starting ActionSystem");
    if (auto actionSystem = _actionSystem.Get()) actionSystem->Start();
    // Until the start-up loop has ended, loading is left to its own step, since the modules may
    // not exist yet. An acceptance after that loads the schedules from here.
    if (IsStarted()) LoadSchedulesInScheduler();
    LOG_EXIT(Logger::Detail);
}

// Works in two passes when the 410 comes early. Without a validator it only sets
// _pendingDeprovision, which ends the wait in FirstRegisterToConserver; CreateAndConfigureModules
// then clears the mark and calls this method again with the validator in place.
void CoreBase::HandleServerDeprovisionedAgent() {
    LOG_INF("HTTP 410 received, server has deprovisioned this agent. Triggering uninstall");
    const auto validator = _moduleValidator.Get();
    if (!validator) {
        LOG_WRN("System not fully initialized on 410, stopping register loop and deferring uninstall");
        _pendingDeprovision.store(true);
        return;
    }
    const auto inventoryModule = validator->GetValidModule(kInventoryProductCode).lock();
    // Without a valid inventory module the request ends here, and no pending mark is left behind.
    if (!inventoryModule) return;
    LOG_INF("OKT module is valid, dispatching UninstallAgentWithCheck");
    Common::ActionParameters parameters;
    if (const auto identificationSystem = _identificationSystem.Get()) {
        parameters.SetValue("Guid", wxString::FromUTF8(identificationSystem->GetGuid()));
    }
    const Common::ModuleAction action = inventoryModule->GetAction(kUninstallAgentWithCheckCode, parameters);
    if (const auto actionSystem = _actionSystem.Get()) {
        actionSystem->RunActionAsync(action);
    } else {
        LOG_ERR("ActionSystem: Uninstallation is not possible");
    }
}

void CoreBase::OnChangedSystemIdentificationCallback(IdentificationSystem::ChangeType type) {
    switch (type) {
        case IdentificationSystem::ChangeType::SmBiosChanged:
            LOG_INF("System identifier changed, SmBios Changed");
            break;
        case IdentificationSystem::ChangeType::IdUpdated: {
            LOG_INF("System identifier changed, IdUpdated");
            const auto coreModule = _coreModule.Get();
            const auto actionSystem = _actionSystem.Get();
            // The broadcast needs both: the core module supplies the action and the action system
            // runs it. If either is absent, the change is only logged.
            if (coreModule && actionSystem) {
                Common::ActionParameters parameters;
                parameters.SetValue("BroadCastActionCode", kIdentityUpdatedBroadcastCode);
                actionSystem->RunActionAsync(coreModule->GetAction(kBroadcastActionCode, parameters));
            }
            break;
        }
        case IdentificationSystem::ChangeType::HardwareHashChanged: {
            LOG_INF("System identifier changed, Hardware Hash Changed");
            // A host named pc1 gives pc1.jsonokt. The stored inventory is removed before the
            // database reset because that reset goes on to end the process.
            const std::string fileName = Common::HostInfoProvider::GetHostName() + kInventoryFileSuffix;
            const std::filesystem::path folder(Common::Paths(Common::Paths::Database, true).AppData());
            const std::string fullPath = (folder / std::filesystem::path(fileName)).string();
            if (Common::RemoveFilesManager::RemoveFile(fullPath, fileName)) {
                LOG_DBG(boost::format("inventory was remove of path %1%") % fullPath);
            }
            if (!RestartDataBase()) LOG_DBG("Unable to Reset DataBase");
            break;
        }
        case IdentificationSystem::ChangeType::TokenChanged:
            LOG_INF("System identifier changed, Token Changed");
            break;
    }
}

// The reset's outcome changes only the log: after a success, a failure or a std::exception the
// process is told to exit with code 1. Callers must not count on work placed after this call.
bool CoreBase::RestartDataBase() {
    try {
        const auto dataBase = _dataBase.Get();
        if (dataBase && dataBase->ResetDbFile()) {
            LOG_INF("Successful reset DataBase file.");
        } else {
            LOG_ERR("Error restarting DataBase file");
        }
    } catch (const std::exception& ex) {
        LOG_ERR(boost::format("Unable to close and restart DataBase ex: %s") % ex.what());
    }
    LOG_INF("The service will restart.");
    Common::ExitCurrentProcess(kRestartExitCode);
}

}  // namespace Orvena::CORE
