/*
 * Performs one inventory run and turns its outcome into an exit code. Construction sets the log
 * name and opens the database; OnRun then calls GenerateOKTInventory, which loads the modules,
 * fetches the inventory action, runs it through the action system and tries the upload. Errors on
 * that path are logged and not passed on, so _inventoryExecuted is what carries success back to
 * OnRun.
 */
#include "CORE/Applications/OKTInventory/OktApplication.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "Base/Common/LogMessage.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "CORE/ModuleSystem/Private/ModuleManager.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;

constexpr const char* kInventoryLogFile = "OKTInventory.log";
// Relative on purpose: the run keeps its database in the folder it was started from.
constexpr const char* kInventoryDataBaseFile = "OKTInventory.dat";
constexpr std::int32_t kInventoryProductCode = 1;
constexpr std::uint32_t kGenerateInventoryCode = 1036;
constexpr const char* kInventoryExtension = "OKT";

// Works with or without a logger instance, because Trace is static and needs none.
void LogOrTrace(const std::string& text) {
    if (Logger::GetInstance() != nullptr) {
        LOG_INF(text);
    } else {
        Logger::Trace(text);
    }
}

}  // namespace

OktApplication::OktApplication() : CoreBase(false) {
    if (Logger* logger = Logger::GetInstance()) {
        const std::filesystem::path folder(Common::Paths(Common::Paths::Logs, true).AppData());
        logger->SetLogName((folder / kInventoryLogFile).string());
    }
    // During construction a virtual call resolves to this class's own version, so an override in a
    // further derived class would not run here.
    InitializeDataBase();
}

OktApplication::~OktApplication() = default;

void OktApplication::InitializeDataBase() {
    auto dataBase = std::make_shared<DataBase>(kInventoryDataBaseFile);
    _dataBase = dataBase;
    (void)dataBase->Open();
}

bool OktApplication::OnInit() {
    if (ApplicationBase::OnInit()) LogOrTrace("Starting Orvena OCORE Agent OKTInventory mode");
    return true;
}

int OktApplication::OnRun() {
    GenerateOKTInventory();
    // The flag starts false and is set only from the action's response, so a failure before or
    // inside RunAction gives 1.
    return _inventoryExecuted ? 0 : 1;
}

int OktApplication::OnExit() { return 0; }

void OktApplication::GenerateOKTInventory() {
    // A concurrent call on the same object returns at once instead of waiting, and leaves
    // _inventoryExecuted untouched.
    std::unique_lock<std::mutex> lock(_inventoryMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        LOG_DBG("Another instance is working, out");
        return;
    }
    try {
        CreateModuleDependecies();
        auto moduleManager = std::make_unique<ModuleManager>(_modulesDependencies.Weak());
        std::weak_ptr<Common::IModule> weakModule = moduleManager->GetModule(kInventoryProductCode);
        auto module = weakModule.lock();
        if (!module) throw std::runtime_error("The inventory module is not loaded");
        auto action = std::make_unique<Common::ModuleAction>(
            module->GetAction(kGenerateInventoryCode, Common::ActionParameters()));
        // The strong reference is needed only while the action is fetched; it is dropped before
        // the action runs.
        module.reset();
        if (!action->function) throw std::runtime_error("The inventory module has no inventory action");
        // This run loads no stored schedules, and an action system whose schedules are not
        // loaded refuses every action but the first configuration.
        _actionSystem->SetSchedulesLoaded();
        const Common::ActionResponse response = _actionSystem->RunAction(*action);
        _inventoryExecuted = response.executed;
        LOG_DBG("INVENTORY IS ON FILE SYSTEM");
        UploadInventory();
        // The action goes before the manager because its function came from one of the manager's
        // modules. If an exception skips these lines, the locals are destroyed in reverse order of
        // declaration, which also leaves the manager until last.
        action.reset();
        weakModule.reset();
        moduleManager.reset();
        if (!_inventoryExecuted) throw std::runtime_error("The inventory action did not run");
    } catch (const std::exception& ex) {
        LOG_DBG("Error generating OktInventory");
        LOG_DBG(ex.what());
    } catch (...) {
        LOG_DBG("Error generating OktInventory");
    }
}

// Lets no exception out, so a failed upload neither skips the releases in GenerateOKTInventory nor
// changes the exit code.
void OktApplication::UploadInventory() {
    try {
        _communicationSystem->SetFileExtensionListToUpload({kInventoryExtension});
        (void)_communicationSystem->SendFilesInOutFolder();
    } catch (const std::logic_error& ex) {
        // A process of the user-session mode may not upload: the file stays in the outbox, and
        // the service sends it with its own uploads.
        LOG_DBG(std::string("The inventory stays in the outbox for the service: ") + ex.what());
    } catch (...) {
    }
}

void OktApplication::CreateCoreModule() { LogOrTrace("NOT IMPLEMENTED"); }

}  // namespace Orvena::CORE
