#pragma once
// What every side of a multi-process harness of the action classes has: a database, the action
// system over it with its schedules loaded through the core table, the communication system of
// the side, and the dependencies that name them.
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"

namespace Orvena::CORE::Testing {

// The value of `--name=value` among a harness's arguments after its mode; empty when absent.
inline std::string HarnessOption(int argc, char** argv, const std::string& name) {
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with(name)) return argument.substr(name.size());
    }
    return {};
}

// Every line of the harness's side to `file`.
inline void StartHarnessLog(const std::string& file) {
    auto* logger = Common::Logger::ResetInstance();
    logger->SetLogLevel(Common::Logger::Detail);
    logger->SetLogName(file);
}

struct HarnessAgent {
    HarnessAgent(const std::filesystem::path& dataBaseFile, Common::CodeModes mode,
                 std::shared_ptr<FakeConfigurationManager> configurationManager = std::make_shared<FakeConfigurationManager>())
        : configuration(std::move(configurationManager)) {
        dataBase = std::make_shared<DataBase>(dataBaseFile);
        if (!dataBase->Open() || !dataBase->ChangeJournalMode()) throw std::runtime_error("cannot open the database");
        dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), dataBase,
            std::weak_ptr<Common::ICommunicationSystem>(), std::weak_ptr<Common::IModule>(), identity, mode);
        core = std::make_shared<TableModule>(dependencies);
        dependencies->coreModule = core;
        actionSystem = std::make_shared<ActionSystem>(dataBase, stopFlag);
        actionSystem->LoadSchedulesInScheduler([this](std::uint32_t code, Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters).function;
        });
        dependencies->actionSystem = actionSystem;
        communication = std::make_shared<CommunicationSystem>(dataBase, mode, identity);
        dependencies->communicationSystem = communication;
        getter = [this](std::uint32_t code, const Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters);
        };
    }
    ~HarnessAgent() {
        actionSystem->Stop();
        communication.reset();
    }
    HarnessAgent(const HarnessAgent&) = delete;
    HarnessAgent& operator=(const HarnessAgent&) = delete;

    std::shared_ptr<FixedIdentity> identity = std::make_shared<FixedIdentity>();
    std::shared_ptr<FakeConfigurationManager> configuration;
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DataBase> dataBase;
    std::shared_ptr<Common::ModuleDependencies> dependencies;
    std::shared_ptr<TableModule> core;
    std::shared_ptr<ActionSystem> actionSystem;
    std::shared_ptr<CommunicationSystem> communication;
    Common::ActionGetter getter;
};

}  // namespace Orvena::CORE::Testing
