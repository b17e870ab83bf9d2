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
#include "CORE/Actions/tests/HarnessAgent.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace Orvena;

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

// Each side logs to a file of its own in the test's folder.
std::shared_ptr<CORE::Testing::FakeConfigurationManager> StartSide(const fs::path& folder, Common::CodeModes mode,
                                                                   std::string mainConfiguration) {
    CORE::Testing::StartHarnessLog((folder / (mode == Common::CodeModes::Service ? "service.log" : "user.log")).string());
    return std::make_shared<CORE::Testing::FakeConfigurationManager>(std::move(mainConfiguration));
}

int RunService(const fs::path& folder) {
    CORE::Testing::HarnessAgent agent(Common::Paths(Common::Paths::Database, true).LogFile(), Common::CodeModes::Service,
                                      StartSide(folder, Common::CodeModes::Service, Read(folder / "main.txt")));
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
    CORE::Testing::HarnessAgent agent(folder / "user.sqlite3", Common::CodeModes::User,
                                      StartSide(folder, Common::CodeModes::User, "{}"));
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
    const fs::path folder = CORE::Testing::HarnessOption(argc, argv, "--dir=");
    if (mode == "service") return RunService(folder);
    if (mode == "user") return RunUser(folder);
    return 2;
}
