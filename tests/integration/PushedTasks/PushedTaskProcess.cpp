// One run of the service's way for a pushed task, on a database file and a real broker: the MQTT
// client hands the task to the service actions, which store it as a schedule of the core module
// in the action system; the scheduler's pass gives it to the worker pool. Driven from the
// command line:
//   <database> <broker port> <client id> <task topic> <response topic> hold|free
// With "hold", every pool thread is first taken by an action that waits until the process
// ends, so a task that arrives afterwards is stored and acknowledged but does not run.
// Output lines: "HELD" once every pool thread is taken, "LOADED <0|1>", "RUN <requestId>" when
// a task's handler runs. The process runs until SIGTERM or SIGINT (or it is killed).
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/ActionSystem/Worker/Worker.h"
#include "CORE/Actions/Service/ServiceActions.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "CORE/CommunicationSystem/Client/MQTT/MqttClient.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"

namespace {

using namespace Orvena;

constexpr std::uint32_t kTaskAction = 1500;
constexpr std::uint32_t kHoldAction = 1501;

std::mutex g_outputMutex;
void Print(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_outputMutex);
    std::cout << line << std::endl;
}

// The pool threads taken by "hold", let go when the process ends cleanly.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t taken = 0;
    bool released = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "usage: <database> <broker port> <client id> <task topic> <response topic> hold|free\n";
        return 1;
    }
    // Only the main thread takes the end signals, so they are blocked before any thread starts.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    Common::Logger* logger = Common::Logger::GetInstance();
    logger->SetLogNameAndLevel();
    logger->SetLogLevel(Common::Logger::Debug);

    // Set up as the service sets up its database.
    auto dataBase = std::make_shared<CORE::DataBase>(argv[1]);
    if (!dataBase->Open() || !dataBase->ChangeJournalMode()) return 1;
    auto stopFlag = std::make_shared<std::atomic<bool>>(false);
    auto dependencies = std::make_shared<Common::ModuleDependencies>(
        std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), dataBase,
        std::weak_ptr<Common::ICommunicationSystem>(), std::weak_ptr<Common::IModule>(),
        std::weak_ptr<Common::IIdentificationSystem>(), Common::CodeModes::Service);
    auto core = std::make_shared<CORE::Testing::TableModule>(dependencies);
    dependencies->coreModule = core;
    core->actions[kTaskAction] = [](Common::ActionParameters& parameters) {
        Print("RUN " + std::to_string(parameters.GetValue<std::int32_t>("ParameterRequestId")));
        return Common::ActionResponse();
    };
    auto hold = std::make_shared<Hold>();
    core->actions[kHoldAction] = [hold](Common::ActionParameters&) {
        std::unique_lock<std::mutex> lock(hold->mutex);
        ++hold->taken;
        hold->changed.notify_all();
        hold->changed.wait(lock, [&] { return hold->released; });
        return Common::ActionResponse();
    };

    auto actionSystem = std::make_shared<CORE::ActionSystem>(dataBase, stopFlag);
    const bool loaded = actionSystem->LoadSchedulesInScheduler([&](std::uint32_t code, Common::ActionParameters& parameters) {
        return core->GetAction(code, parameters).function;
    });
    Print(std::string("LOADED ") + (loaded ? "1" : "0"));
    dependencies->actionSystem = actionSystem;

    if (std::string(argv[6]) == "hold") {
        const std::uint32_t poolSize = CORE::Worker::PoolSizeFor(std::thread::hardware_concurrency());
        for (std::uint32_t i = 0; i < poolSize; ++i) {
            actionSystem->RunActionAsync(core->GetAction(kHoldAction, Common::ActionParameters()));
        }
        std::unique_lock<std::mutex> lock(hold->mutex);
        hold->changed.wait(lock, [&] { return hold->taken == poolSize; });
        Print("HELD");
    }

    auto configuration = std::make_shared<CORE::Testing::FakeConfigurationManager>();
    CORE::ServiceActions service(
        dependencies, nullptr, core->actions,
        [&](std::uint32_t code, const Common::ActionParameters& parameters) { return core->GetAction(code, parameters); },
        configuration);
    CORE::MqttConnectionInfo info;
    info.broker = "127.0.0.1";
    info.port = argv[2];
    info.guid = argv[3];
    info.topic = argv[4];
    info.responseTopic = argv[5];
    info.updateTaskMqtt = true;
    {
        // The client hands the task to the service actions as the communication system does.
        CORE::MqttClient client(
            [&](const Common::ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType& schedule,
                ProductCodes product, std::uint32_t actionCode) {
                return service.OnNewNotifyTask(parameters, schedule, product, actionCode);
            },
            [] {}, [](const auto&, auto) {}, info);
        client.Start();
        int received = 0;
        sigwait(&endSignals, &received);
    }
    {
        std::lock_guard<std::mutex> guard(hold->mutex);
        hold->released = true;
    }
    hold->changed.notify_all();
    stopFlag->store(true);
    actionSystem->Stop();
    dataBase->Close();
    return 0;
}
