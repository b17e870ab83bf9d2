// One run of the agent's action system on a database file, driven from the command line:
//   store <database> <period seconds> <periodic in seconds> <one-shot in seconds>
//       runs the start-up's synchronous actions, loads the (empty) store, adds a periodic and a
//       one-shot schedule whose parameters hold every type, runs a synchronous and an
//       asynchronous action, and exits;
//   load <database> <time limit seconds>
//       runs the start-up's synchronous actions, loads the stored schedules through a resolver
//       and prints every run until the periodic schedule has run twice and the one-shot once.
// Output lines: "SCHEDULE <kind> <id> <next seconds>", "SYNC <id> <value>", "ASYNC done",
// "FIRED <code> <id-parameter> <milliseconds since 1970> <parameters intact 0|1>", "LOADED <0|1>".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"

namespace {

using namespace Orvena;
using Common::ActionParameters;

constexpr std::uint32_t kPeriodicCode = 701;
constexpr std::uint32_t kOneShotCode = 702;

std::mutex g_outputMutex;
void Print(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_outputMutex);
    std::cout << line << std::endl;
}

// The parameters every stored schedule carries: one of each type.
ActionParameters EveryType(const std::string& kind) {
    Common::AgentConfigurationInfo configuration;
    configuration.profileId = 77;
    configuration.communications.serverAddresses = {"https://node.example/"};
    ActionParameters parameters;
    parameters.SetValue("kind", kind);
    parameters.SetValue("bool", true);
    parameters.SetValue("uint32", std::uint32_t(4'000'000'000u));
    parameters.SetValue("uint64", std::uint64_t(18'000'000'000'000'000'000ull));
    parameters.SetValue("int32", std::int32_t(-2'000'000'000));
    parameters.SetValue("int64", std::int64_t(-9'000'000'000'000'000'000ll));
    parameters.SetValue("float", 0.1f);
    parameters.SetValue("double", 1.0 / 3.0);
    parameters.SetValue("wide", wxString::FromUTF8("Grüße"));
    parameters.SetValue("configuration", configuration);
    parameters.SetValue("time", Common::TimePoint(Common::Ticks(16'000'000'001'234'567ll)));
    return parameters;
}

Common::ActionResponse Answer(std::int64_t value) {
    Common::ActionResponse response;
    response.value = value;
    return response;
}

// The start-up runs the first configuration synchronously before the schedules are loaded.
void RunStartUpActions(CORE::ActionSystem& system) {
    for (int i = 0; i < 3; ++i) {
        Common::ModuleAction action{ActionParameters()};
        action.actionCode = 512;
        action.function = [] { return Answer(512); };
        const auto response = system.RunAction(action);
        Print("SYNC " + std::to_string(response.actionId) + " " + std::to_string(response.value));
    }
}

int Store(CORE::ActionSystem& system, std::int64_t period, std::int64_t periodicIn, std::int64_t oneShotIn) {
    RunStartUpActions(system);
    Print(std::string("LOADED ") +
          (system.LoadSchedulesInScheduler([](std::uint32_t, ActionParameters&) { return Common::ActionFunction(); }) ? "1"
                                                                                                                     : "0"));
    const auto now = Common::Now();
    auto add = [&](const std::string& kind, std::uint32_t code, std::int64_t in, std::int64_t everySeconds) {
        Common::ModuleAction action(EveryType(kind));
        action.actionCode = code;
        const auto next = now + std::chrono::seconds(in);
        const std::uint32_t id = system.AddScheduledAction(Common::Schedule(action, next, 0, everySeconds));
        Print("SCHEDULE " + kind + " " + std::to_string(id) + " " +
              std::to_string(next.time_since_epoch().count() / 10'000'000));
        return id != 0;
    };
    if (!add("periodic", kPeriodicCode, periodicIn, period) || !add("one-shot", kOneShotCode, oneShotIn, 0)) return 2;

    Common::ModuleAction synchronous{ActionParameters()};
    synchronous.actionCode = 600;
    synchronous.function = [] { return Answer(42); };
    const auto response = system.RunAction(synchronous);
    Print("SYNC " + std::to_string(response.actionId) + " " + std::to_string(response.value));

    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    Common::ModuleAction asynchronous{ActionParameters()};
    asynchronous.actionCode = 601;
    asynchronous.function = [ran] {
        ran->set_value();
        return Common::ActionResponse();
    };
    system.RunActionAsync(asynchronous);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 3;
    Print("ASYNC done");
    return 0;
}

// Shared with the action functions, which may still run while the runtime stops.
struct Runs {
    std::mutex mutex;
    std::condition_variable changed;
    int periodic = 0;
    int oneShot = 0;
};

int Load(CORE::ActionSystem& system, std::int64_t limitSeconds) {
    auto runs = std::make_shared<Runs>();
    RunStartUpActions(system);
    const bool loaded = system.LoadSchedulesInScheduler([&](std::uint32_t code, ActionParameters& parameters) {
        if (code != kPeriodicCode && code != kOneShotCode) return Common::ActionFunction();
        const ActionParameters expected = EveryType(code == kPeriodicCode ? "periodic" : "one-shot");
        const bool intact = parameters == expected;
        return Common::ActionFunction([runs, code, intact] {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                Common::Now().time_since_epoch());
            Print("FIRED " + std::to_string(code) + " " + std::to_string(now.count()) + " " + (intact ? "1" : "0"));
            {
                std::lock_guard<std::mutex> guard(runs->mutex);
                ++(code == kPeriodicCode ? runs->periodic : runs->oneShot);
            }
            runs->changed.notify_all();
            return Common::ActionResponse();
        });
    });
    Print(std::string("LOADED ") + (loaded ? "1" : "0"));
    std::unique_lock<std::mutex> lock(runs->mutex);
    const bool complete = runs->changed.wait_for(lock, std::chrono::seconds(limitSeconds),
                                                 [&] { return runs->periodic >= 2 && runs->oneShot >= 1; });
    // Let the bookkeeping of the last run store its result before the runtime stops.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return complete ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: store <database> <period> <periodic in> <one-shot in> | load <database> <limit>\n";
        return 1;
    }
    Common::Logger* logger = Common::Logger::GetInstance();
    logger->SetLogNameAndLevel();
    logger->SetLogLevel(Common::Logger::Debug);

    const std::string mode = argv[1];
    auto dataBase = std::make_shared<CORE::DataBase>(argv[2]);
    if (!dataBase->Open() || !dataBase->ChangeJournalMode()) return 1;
    auto stopFlag = std::make_shared<std::atomic<bool>>(false);
    int result = 1;
    {
        CORE::ActionSystem system(dataBase, stopFlag);
        if (mode == "store" && argc >= 6) {
            result = Store(system, std::stoll(argv[3]), std::stoll(argv[4]), std::stoll(argv[5]));
        } else if (mode == "load") {
            result = Load(system, std::stoll(argv[3]));
        }
        stopFlag->store(true);
        system.Stop();
    }
    dataBase->Close();
    return result;
}
