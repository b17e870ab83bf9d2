// The service and user-session sides of a configuration update on the real user-session channel,
// in one program as the agent has them, on the machine named by PLATFORM_ROOT.
//
//   ConfigurationHarness service --dir=<folder>
//       The service: the communication system in service mode and the configuration actions
//       over a configuration manager whose main configuration is <folder>/main.txt. Writes
//       "ready" to <folder>/state; once <folder>/send appears, sends the configuration update
//       to the connected user processes, writes "sent" and runs until <folder>/quit appears.
//   ConfigurationHarness user --dir=<folder>
//       A user-session process: the communication system in user mode and a core whose 32024
//       handler writes the "Configuration" it gets to <folder>/configuration-<n>.txt (n from 1).
//       Runs until it is ended.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Actions/CoreActionsBase.h"
#include "CORE/Actions/Service/ConfigurationActions.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace Orvena;

std::string Option(int argc, char** argv, const std::string& name) {
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with(name)) return argument.substr(name.size());
    }
    return {};
}

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written under another name and renamed: a reader never sees half a file.
void Write(const fs::path& file, const std::string& text) {
    {
        std::ofstream out(file.string() + ".part", std::ios::binary);
        out << text;
    }
    fs::rename(file.string() + ".part", file);
}

// What both sides have: a database, the action system over it running the core table, and the
// communication system of the side.
struct Agent {
    Agent(const fs::path& folder, const fs::path& dataBaseFile, Common::CodeModes mode, std::string mainConfiguration) {
        auto* logger = Common::Logger::ResetInstance();
        logger->SetLogLevel(Common::Logger::Detail);
        logger->SetLogName((folder / (mode == Common::CodeModes::Service ? "service.log" : "user.log")).string());
        configuration = std::make_shared<CORE::Testing::FakeConfigurationManager>(std::move(mainConfiguration));
        dataBase = std::make_shared<CORE::DataBase>(dataBaseFile);
        if (!dataBase->Open() || !dataBase->ChangeJournalMode()) throw std::runtime_error("cannot open the database");
        dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), dataBase,
            std::weak_ptr<Common::ICommunicationSystem>(), std::weak_ptr<Common::IModule>(), identity, mode);
        core = std::make_shared<CORE::Testing::TableModule>(dependencies);
        dependencies->coreModule = core;
        actionSystem = std::make_shared<CORE::ActionSystem>(dataBase, stopFlag);
        actionSystem->LoadSchedulesInScheduler([this](std::uint32_t code, Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters).function;
        });
        dependencies->actionSystem = actionSystem;
        communication = std::make_shared<CORE::CommunicationSystem>(dataBase, mode, identity);
        dependencies->communicationSystem = communication;
        getter = [this](std::uint32_t code, const Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters);
        };
    }
    ~Agent() {
        actionSystem->Stop();
        communication.reset();
    }

    std::shared_ptr<CORE::Testing::FixedIdentity> identity = std::make_shared<CORE::Testing::FixedIdentity>();
    std::shared_ptr<CORE::Testing::FakeConfigurationManager> configuration;
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CORE::DataBase> dataBase;
    std::shared_ptr<Common::ModuleDependencies> dependencies;
    std::shared_ptr<CORE::Testing::TableModule> core;
    std::shared_ptr<CORE::ActionSystem> actionSystem;
    std::shared_ptr<CORE::CommunicationSystem> communication;
    Common::ActionGetter getter;
};

int RunService(const fs::path& folder) {
    Agent agent(folder, Common::Paths(Common::Paths::Database, true).LogFile(), Common::CodeModes::Service,
                Read(folder / "main.txt"));
    CORE::ConfigurationActions actions(agent.dependencies, agent.communication, agent.core->actions, agent.getter,
                                       agent.configuration);
    Write(folder / "state", "ready\n");
    while (!fs::exists(folder / "send")) std::this_thread::sleep_for(100ms);
    actions.SendConfigurationUpdateIPC();
    Write(folder / "state", "ready\nsent\n");
    while (!fs::exists(folder / "quit")) std::this_thread::sleep_for(100ms);
    return 0;
}

int RunUser(const fs::path& folder) {
    Agent agent(folder, folder / "user.sqlite3", Common::CodeModes::User, "{}");
    std::atomic<int> received{0};
    agent.core->actions[CORE::ConfigurationActions::kConfigurationUpdateIpcAction] = [&](Common::ActionParameters& parameters) {
        const std::string text =
            Common::ToUtf8(parameters.GetValue<wxString>(CORE::ConfigurationActions::kConfigurationUpdateIpcName));
        Write(folder / ("configuration-" + std::to_string(++received) + ".txt"), text);
        return Common::ActionResponse();
    };
    CORE::CoreActionsBase receiver(agent.dependencies, agent.communication, agent.getter, agent.configuration);
    for (;;) std::this_thread::sleep_for(1s);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const fs::path folder = Option(argc, argv, "--dir=");
    if (mode == "service") return RunService(folder);
    if (mode == "user") return RunUser(folder);
    return 2;
}
