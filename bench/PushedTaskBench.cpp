// Tasks pushed through a real broker on loopback until they run, beside a bare libmosquitto
// subscriber on the same broker receiving the same messages in the same run. Reported (lower
// ratios are better):
//   run   publish -> the task's handler running on a worker: the MQTT client, the remote task
//         processor, the service actions' task callback, the schedule stored in the agent's
//         SQLite database, the scheduler's pass and the worker pool;
//   bare  publish -> the bare subscriber's message callback;
//   syncs_per_task  the disk syncs SQLite asked for (the database file and its write-ahead log)
//         per task: one for storing the task, committed before the agent acknowledges it, one
//         for the bookkeeping after its run, and a share of the checkpoints.
// The tasks address the core module, whose table holds the handler: a module library's handler
// is reached the same way once the module is found. Each task is sent once the previous one has
// run and reached the bare subscriber, so the figures are latencies, not queueing.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/Actions/Service/ServiceActions.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "CORE/CommunicationSystem/Client/MQTT/MqttClient.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"
#include "bench/MqttBenchSupport.h"

namespace {

using namespace Orvena;
using MqttBenchSupport::Clock;
using CORE::Testing::TableModule;
using MqttBenchSupport::LibraryClient;
using MqttBenchSupport::Percentile;

constexpr int kWarmUp = 20;
constexpr int kTasks = 200;
constexpr std::uint32_t kTaskAction = 1500;
const std::string kTaskTopic = "bench/agent/tasks";

// Arrival times on both paths, filled by the workers and the bare client's thread.
struct Arrivals : MqttBenchSupport::ArrivalTimes {
    explicit Arrivals(int count) : sent(count), run(count), bare(count) {}
    bool WaitForBoth(int sequence) { return WaitFor(sequence, {&run, &bare}); }

    Path sent, run, bare;
};

std::string Task(int sequence) {
    return R"({"type": 32027, "value": 1, "data": {"requestId": )" + std::to_string(sequence) +
           R"(, "productCode": 0, "actionCode": )" + std::to_string(kTaskAction) +
           R"(, "taskName": "bench", "parameters": {"Path": "C:\\Temp"}, "schedule": {"period": 5}}})";
}

int SequenceOf(const std::string& payload) { return MqttBenchSupport::NumberAfter(payload, "\"requestId\""); }

// The default VFS with the syncs of its files counted: each file is the default VFS's own,
// followed by the methods it came with; its method table is a copy of those with the sync
// counted.
class SyncCountingVfs {
public:
    // Made the default VFS for every connection opened from now on.
    static void Install() {
        static const bool installed = [] {
            Base() = sqlite3_vfs_find(nullptr);
            if (Base() == nullptr) throw std::runtime_error("SQLite has no default VFS");
            static sqlite3_vfs vfs = *Base();
            vfs.szOsFile = static_cast<int>(Offset() + sizeof(const sqlite3_io_methods*));
            vfs.zName = "orvena-sync-counting";
            vfs.xOpen = &Open;
            return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
        }();
        if (!installed) throw std::runtime_error("the sync-counting VFS is not registered");
    }
    static std::uint64_t Syncs() { return Counter().load(); }

private:
    static sqlite3_vfs*& Base() {
        static sqlite3_vfs* base = nullptr;
        return base;
    }
    static std::atomic<std::uint64_t>& Counter() {
        static std::atomic<std::uint64_t> syncs{0};
        return syncs;
    }
    static std::size_t Offset() {
        constexpr std::size_t align = alignof(const sqlite3_io_methods*);
        return (static_cast<std::size_t>(Base()->szOsFile) + align - 1) / align * align;
    }
    static const sqlite3_io_methods*& MethodsOf(sqlite3_file* file) {
        return *reinterpret_cast<const sqlite3_io_methods**>(reinterpret_cast<char*>(file) + Offset());
    }
    static int Sync(sqlite3_file* file, int flags) {
        ++Counter();
        return MethodsOf(file)->xSync(file, flags);
    }
    static const sqlite3_io_methods* Counting(const sqlite3_io_methods* methods) {
        static std::mutex mutex;
        static std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> tables;
        std::lock_guard<std::mutex> guard(mutex);
        auto& table = tables[methods];
        if (!table) {
            table = std::make_unique<sqlite3_io_methods>(*methods);
            table->xSync = &Sync;
        }
        return table.get();
    }
    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        const int result = Base()->xOpen(Base(), name, file, flags, outFlags);
        if (file->pMethods != nullptr) {
            MethodsOf(file) = file->pMethods;
            file->pMethods = Counting(file->pMethods);
        }
        return result;
    }
};

void BM_PushedTaskToRun(benchmark::State& state) {
    MqttBenchSupport::BenchRoot(Common::Logger::Warning);
    mosquitto_lib_init();
    SyncCountingVfs::Install();
    Testing::MosquittoBroker broker;
    broker.Start();
    const int count = kWarmUp + kTasks;
    for (auto _ : state) {
        Arrivals arrivals(count);
        auto dataBase = std::make_shared<CORE::DataBase>(Common::Paths(Common::Paths::Database, true).LogFile());
        // Set up as the service sets up its database: write-ahead log, not the rollback journal.
        if (!dataBase->Open() || !dataBase->ChangeJournalMode()) {
            state.SkipWithError("the database does not open in WAL mode");
            return;
        }
        auto stopFlag = std::make_shared<std::atomic<bool>>(false);
        auto dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), dataBase,
            std::weak_ptr<Common::ICommunicationSystem>(), std::weak_ptr<Common::IModule>(),
            std::weak_ptr<Common::IIdentificationSystem>(), Common::CodeModes::Service);
        auto core = std::make_shared<TableModule>(dependencies);
        dependencies->coreModule = core;
        core->actions[kTaskAction] = [&](Common::ActionParameters& parameters) {
            arrivals.Mark(arrivals.run, parameters.GetValue<std::int32_t>("ParameterRequestId"));
            return Common::ActionResponse();
        };
        auto actionSystem = std::make_shared<CORE::ActionSystem>(dataBase, stopFlag);
        actionSystem->LoadSchedulesInScheduler([&](std::uint32_t code, Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters).function;
        });
        dependencies->actionSystem = actionSystem;
        auto configuration = std::make_shared<CORE::Testing::FakeConfigurationManager>();
        CORE::ServiceActions service(
            dependencies, nullptr, core->actions,
            [&](std::uint32_t code, const Common::ActionParameters& parameters) { return core->GetAction(code, parameters); },
            configuration);

        CORE::MqttConnectionInfo info;
        info.broker = Testing::MosquittoBroker::kHost;
        info.port = std::to_string(broker.Port());
        info.guid = "BENCH-AGENT";
        info.topic = kTaskTopic;
        // The client hands the task to the service actions as the communication system does.
        CORE::MqttClient client(
            [&](const Common::ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType& schedule,
                ProductCodes product, std::uint32_t actionCode) {
                return service.OnNewNotifyTask(parameters, schedule, product, actionCode);
            },
            [] {}, [](const auto&, auto) {}, info);
        client.Start();
        LibraryClient bare("bench-bare", broker.Port(), {kTaskTopic}, [&](const std::string&, const std::string& payload) {
            arrivals.Mark(arrivals.bare, SequenceOf(payload));
        });
        LibraryClient server("bench-server", broker.Port(), {}, [](const std::string&, const std::string&) {});
        if (!broker.WaitForLog("Sending SUBACK to BENCH-AGENT")) {
            state.SkipWithError("the client did not subscribe");
            return;
        }

        const auto start = Clock::now();
        std::uint64_t syncsBefore = 0;
        for (int sequence = 0; sequence < count; ++sequence) {
            if (sequence == kWarmUp) syncsBefore = SyncCountingVfs::Syncs();
            arrivals.Mark(arrivals.sent, sequence);
            server.Publish(kTaskTopic, Task(sequence), 1);
            if (!arrivals.WaitForBoth(sequence)) {
                state.SkipWithError(("task " + std::to_string(sequence) + " did not come through").c_str());
                actionSystem->Stop();
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Stopping waits for the bookkeeping of the last run, whose syncs belong to its task.
        actionSystem->Stop();
        const std::uint64_t syncs = SyncCountingVfs::Syncs() - syncsBefore;

        const auto held = arrivals.Hold();
        const auto run = MqttBenchSupport::Micros(arrivals.sent, arrivals.run, kWarmUp);
        const auto bareDelivery = MqttBenchSupport::Micros(arrivals.sent, arrivals.bare, kWarmUp);
        state.counters["run_p50_us"] = Percentile(run, 0.5);
        state.counters["run_p99_us"] = Percentile(run, 0.99);
        state.counters["bare_p50_us"] = Percentile(bareDelivery, 0.5);
        state.counters["bare_p99_us"] = Percentile(bareDelivery, 0.99);
        state.counters["ratio_p50"] = Percentile(run, 0.5) / Percentile(bareDelivery, 0.5);
        state.counters["ratio_p99"] = Percentile(run, 0.99) / Percentile(bareDelivery, 0.99);
        state.counters["syncs_per_task"] = static_cast<double>(syncs) / kTasks;
    }
}
BENCHMARK(BM_PushedTaskToRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
