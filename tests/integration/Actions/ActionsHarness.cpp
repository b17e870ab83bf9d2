// The service and user-session sides of the agent's action classes on the real user-session
// channel, in one program as the agent has them, on the machine named by PLATFORM_ROOT.
//
//   ActionsHarness service --log=<file>
//       The service: the real action system and database, the communication system in service
//       mode, the module libraries of the installation folder (product 1 configured), the
//       service tray-icon actions (which also receive the user sessions' messages) and a core
//       handler of 515 that prints "core-ran 515". Prints "ready", then answers commands read
//       from standard input:
//         users        prints "user <session>" lines, then "end"
//         tray <size>  runs 32028 with a "message" of <size> letters, prints "done"
//         quit         destroys the tray-icon actions (the hidden icon goes out), prints
//                      "tray-stopped", then stops the rest, prints "stopped" and exits 0
//   ActionsHarness user --dir=<folder>
//       A user-session process: the communication system in user mode and a core whose 32028
//       handler writes each "message" it gets to <folder>/tray-<n>.bin (n from 1). Every
//       200 ms it sends the messages listed in <folder>/send ("<product> <action> <name>
//       [<payload>]" per line) to the service and removes the file. Runs until it is ended.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Actions/CoreActionsBase.h"
#include "CORE/Actions/Service/ServiceTrayIconActions.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "CORE/Actions/tests/HarnessAgent.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "CORE/ModuleSystem/Private/ModuleManager.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace Orvena;

using CORE::Testing::HarnessOption;
using CORE::Testing::StartHarnessLog;
using Agent = CORE::Testing::HarnessAgent;

int RunService(const std::string& log) {
    StartHarnessLog(log);
    std::mutex outputMutex;
    const auto print = [&](const std::string& line) {
        std::lock_guard lock(outputMutex);
        std::cout << line << std::endl;
    };
    Agent agent(Common::Paths(Common::Paths::Database, true).LogFile(), Common::CodeModes::Service);
    agent.core->actions[515] = [&](Common::ActionParameters&) {
        print("core-ran 515");
        return Common::ActionResponse();
    };
    auto validator = std::make_shared<CORE::ModuleValidator>(std::make_unique<CORE::ModuleManager>(agent.dependencies));
    validator->SetConfiguredModules({1});
    auto tray = std::make_unique<CORE::ServiceTrayIconActions>(agent.dependencies, agent.core->actions,
                                                               agent.communication, agent.getter, agent.configuration);
    tray->SetModuleValidator(validator);
    print("ready");
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "users") {
            for (const auto& [session, user] : agent.communication->GetUsersList()) print("user " + std::to_string(session));
            print("end");
        } else if (command == "tray") {
            std::size_t size = 0;
            words >> size;
            std::string text(size, 'a');
            for (std::size_t index = 0; index < size; ++index) text[index] = static_cast<char>('a' + index % 26);
            Common::ActionParameters parameters;
            parameters.SetValue("message", text);
            agent.core->GetAction(CORE::ServiceTrayIconActions::kUpdateTrayIconAction, parameters).function();
            print("done");
        } else if (command == "quit") {
            break;
        }
    }
    tray.reset();
    print("tray-stopped");
    validator.reset();
    print("stopped");
    return 0;
}

int RunUser(const fs::path& folder) {
    StartHarnessLog((folder / "user.log").string());
    Agent agent(folder / "user.sqlite3", Common::CodeModes::User);
    std::atomic<int> received{0};
    agent.core->actions[CORE::ServiceTrayIconActions::kUpdateTrayIconAction] = [&](Common::ActionParameters& parameters) {
        const std::string text = Common::ToUtf8(parameters.GetValue<wxString>("message"));
        const fs::path file = folder / ("tray-" + std::to_string(++received) + ".bin");
        {
            std::ofstream out(file.string() + ".part", std::ios::binary);
            out << text;
        }
        fs::rename(file.string() + ".part", file);
        return Common::ActionResponse();
    };
    CORE::CoreActionsBase receiver(agent.dependencies, agent.communication, agent.getter, agent.configuration);
    for (;;) {
        std::this_thread::sleep_for(200ms);
        const fs::path list = folder / "send";
        if (!fs::exists(list)) continue;
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            Common::IPCMessage message;
            words >> message.productCode >> message.actionCode >> message.name;
            std::getline(words >> std::ws, message.payload);
            agent.communication->IPCSendMessage(message, 0);
        }
        fs::remove(list);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "service") return RunService(HarnessOption(argc, argv, "--log="));
    if (mode == "user") return RunUser(HarnessOption(argc, argv, "--dir="));
    std::cerr << "usage: ActionsHarness service --log=<file> | user --dir=<folder>\n";
    return 2;
}
