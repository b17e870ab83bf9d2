#pragma once
// A core of the tests' own, deriving the core base: its start-up sequence is whatever the test
// gives it, and its building blocks and components are open to the test. Also used by the
// child program that ends its process through an identity change.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/ConfigurationManagerUser.h"
#include "CORE/Business/CoreBase.h"
#include "CORE/Business/Module.h"
#include "CORE/Business/RegisterManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/V2DataBase.h"

namespace Orvena::CORE {

// Reaches the core module's action table, which only its action-handler objects fill.
class ModuleTestPeer {
public:
    static Common::ActionHandlers& Actions(Module& module) { return module._actions; }
};

namespace Testing {

inline std::string AgentDataBaseFile() { return Common::Paths(Common::Paths::Database, true).LogFile(); }

// A core of the test's own. Its start-up sequence is whatever the test gives it; the building
// blocks are open to the test, which may also run them on its own thread.
class TestCore : public CoreBase {
public:
    enum class Configuration { Manager, None };

    // `Configuration::None`: a core without configuration manager, as the inventory run has.
    explicit TestCore(bool serviceMode = true, Configuration configuration = Configuration::Manager)
        : CoreBase(serviceMode) {
        InitializeDataBase();
        if (configuration == Configuration::None) return;
        if (serviceMode) {
            _configurationManager = std::make_shared<ConfigurationManager>(_dataBase.Weak());
        } else {
            _configurationManager = std::make_shared<ConfigurationManagerUser>(
                Common::ToJsonText(ConfigurationManager(_dataBase.Weak()).GetAgentConfiguration()));
        }
        _configurationInfo = std::make_unique<Common::AgentConfigurationInfo>(_configurationManager->GetAgentConfiguration());
    }
    ~TestCore() override { Stop(); }

    using CoreBase::AddCoreModuleToModuleDependencies;
    using CoreBase::CreateCoreModule;
    using CoreBase::CreateModuleDependecies;
    using CoreBase::CreateModuleSystem;
    using CoreBase::LoadSchedulesInScheduler;
    using CoreBase::SetStarted;
    using CoreBase::UpdateInitFlagInDB;
    using CoreBase::WriteStartDebugMessage;
    using CoreBase::_actionSystem;
    using CoreBase::_communicationSystem;
    using CoreBase::_coreModule;
    using CoreBase::_identificationSystem;
    using CoreBase::_moduleValidator;
    using CoreBase::_modulesDependencies;
    using CoreBase::_pendingDeprovision;
    using CoreBase::_registerManager;
    using CoreBase::_stopFlag;

    // The blocks of a start-up sequence up to the module system, as the service runs them.
    void BuildUpToModules() {
        CreateModuleDependecies();
        CreateCoreModule();
        AddCoreModuleToModuleDependencies();
        _moduleValidator = CreateModuleSystem();
        _coreModule->SetModuleValidator(_moduleValidator.Get());
    }

    // Codes the core answers; its function's response carries the code as value.
    std::set<std::uint32_t> coreCodes;
    std::vector<std::uint32_t> CoreAsked() {
        std::lock_guard lock(_mutex);
        return _coreAsked;
    }
    std::function<void(TestCore&)> postStart;

protected:
    void InitializeDataBase() override {
        auto dataBase = std::make_shared<DataBase>(AgentDataBaseFile());
        if (!dataBase->Open()) throw std::runtime_error("cannot open the agent database");
        Common::V2::DataBase::OpenDataBase(AgentDataBaseFile());
        _dataBase = dataBase;
    }
    void PostStart() override {
        if (postStart) postStart(*this);
    }
    Common::ActionFunction ResolveCoreAction(std::uint32_t actionCode, Common::ActionParameters&) override {
        std::lock_guard lock(_mutex);
        _coreAsked.push_back(actionCode);
        if (!coreCodes.count(actionCode)) return {};
        return [actionCode] {
            Common::ActionResponse response;
            response.value = actionCode;
            return response;
        };
    }

private:
    std::mutex _mutex;
    std::vector<std::uint32_t> _coreAsked;
};

}  // namespace Testing
}  // namespace Orvena::CORE
