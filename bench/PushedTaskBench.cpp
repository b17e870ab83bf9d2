// Tasks pushed through a real broker on loopback until they run, beside a bare libmosquitto
// subscriber on the same broker receiving the same messages in the same run. Reported (lower
// ratios are better):
//   run   publish -> the task's handler running on a worker: the MQTT client, the remote task
//         processor, the service actions' task callback, the schedule stored in the agent's
//         SQLite database, the scheduler's pass and the worker pool;
//   bare  publish -> the bare subscriber's message callback.
// The tasks address the core module, whose table holds the handler: a module library's handler
// is reached the same way once the module is found. Each task is sent once the previous one has
// run and reached the bare subscriber, so the figures are latencies, not queueing.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "CORE/CommunicationSystem/Client/MQTT/MqttClient.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace Orvena;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 20;
constexpr int kTasks = 200;
constexpr std::uint32_t kTaskAction = 1500;
const std::string kTaskTopic = "bench/agent/tasks";

Testing::ScopedPlatformRoot& Root() {
    static Testing::ScopedPlatformRoot root;
    static bool logging = [] {
        Common::Logger::GetInstance()->SetLogNameAndLevel();
        Common::Logger::GetInstance()->SetLogLevel(Common::Logger::Warning);
        return true;
    }();
    (void)logging;
    return root;
}

// Arrival times on both paths, filled by the workers and the bare client's thread.
struct Arrivals {
    explicit Arrivals(int count) : sent(count), run(count), bare(count) {}

    void Mark(std::vector<Clock::time_point>& path, int sequence) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> guard(mutex);
        if (sequence < 0 || sequence >= static_cast<int>(path.size())) return;
        path[sequence] = now;
        changed.notify_all();
    }
    bool WaitForBoth(int sequence) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return run[sequence] != Clock::time_point{} && bare[sequence] != Clock::time_point{};
        });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> sent, run, bare;
};

std::string Task(int sequence) {
    return R"({"type": 32027, "value": 1, "data": {"requestId": )" + std::to_string(sequence) +
           R"(, "productCode": 0, "actionCode": )" + std::to_string(kTaskAction) +
           R"(, "taskName": "bench", "parameters": {"Path": "C:\\Temp"}, "schedule": {"period": 5}}})";
}

int SequenceOf(const std::string& payload) {
    const auto at = payload.find("\"requestId\"");
    if (at == std::string::npos) return -1;
    const auto digits = payload.find_first_of("0123456789", at);
    return digits == std::string::npos ? -1 : std::stoi(payload.substr(digits));
}

// The core module: its table holds what the action classes enter, and the bench's handler.
class CoreTable : public Common::IModule, public Common::ActionPerformerBase {
public:
    explicit CoreTable(std::weak_ptr<Common::ModuleDependencies> dependencies)
        : ActionPerformerBase(ProductCodes::Core, nullptr, std::move(dependencies)) {}
    ~CoreTable() noexcept override = default;
    Common::ModuleAction GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) override {
        return ActionPerformerBase::GetAction(actionCode, parameters, actions);
    }
    std::vector<std::string> GetOutputExtensionFiles() override { return {}; }
    ProductCodes GetProductCode() override { return ProductCodes::Core; }

    Common::ActionHandlers actions;
};

// A libmosquitto client on its own library thread.
class LibraryClient {
public:
    using OnMessage = std::function<void(const std::string& payload)>;

    LibraryClient(const std::string& id, std::uint16_t port, const std::string& topic, OnMessage onMessage)
        : _topic(topic), _onMessage(std::move(onMessage)) {
        _mosquitto = mosquitto_new(id.c_str(), true, this);
        mosquitto_int_option(_mosquitto, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Small packets one after the other: without this, Nagle's algorithm holds them.
        mosquitto_int_option(_mosquitto, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(_mosquitto, [](mosquitto* client, void* self, int) {
            const auto& topic = static_cast<LibraryClient*>(self)->_topic;
            if (!topic.empty()) mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(_mosquitto, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<LibraryClient*>(self)->_subscribed = true;
        });
        mosquitto_message_callback_set(_mosquitto, [](mosquitto*, void* self, const mosquitto_message* message) {
            static_cast<LibraryClient*>(self)->_onMessage(
                std::string(static_cast<const char*>(message->payload), message->payloadlen));
        });
        if (mosquitto_connect(_mosquitto, Testing::MosquittoBroker::kHost, port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(_mosquitto) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("bench client " + id + " cannot connect");
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!_topic.empty() && !_subscribed && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LibraryClient() {
        mosquitto_disconnect(_mosquitto);
        mosquitto_loop_stop(_mosquitto, true);
        mosquitto_destroy(_mosquitto);
    }
    void Publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(_mosquitto, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          false);
    }

private:
    mosquitto* _mosquitto = nullptr;
    std::string _topic;
    OnMessage _onMessage;
    std::atomic<bool> _subscribed{false};
};

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

std::vector<double> Micros(const std::vector<Clock::time_point>& from, const std::vector<Clock::time_point>& to) {
    std::vector<double> micros;
    for (std::size_t i = kWarmUp; i < from.size(); ++i) {
        micros.push_back(std::chrono::duration<double, std::micro>(to[i] - from[i]).count());
    }
    return micros;
}

void BM_PushedTaskToRun(benchmark::State& state) {
    Root();
    mosquitto_lib_init();
    Testing::MosquittoBroker broker;
    broker.Start();
    const int count = kWarmUp + kTasks;
    for (auto _ : state) {
        Arrivals arrivals(count);
        auto dataBase = std::make_shared<CORE::DataBase>(Common::Paths(Common::Paths::Database, true).LogFile());
        if (!dataBase->Open()) {
            state.SkipWithError("the database does not open");
            return;
        }
        auto stopFlag = std::make_shared<std::atomic<bool>>(false);
        auto dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), dataBase,
            std::weak_ptr<Common::ICommunicationSystem>(), std::weak_ptr<Common::IModule>(),
            std::weak_ptr<Common::IIdentificationSystem>(), Common::CodeModes::Service);
        auto core = std::make_shared<CoreTable>(dependencies);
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
                service.OnNewNotifyTask(parameters, schedule, product, actionCode);
            },
            [] {}, [](const auto&, auto) {}, info);
        client.Start();
        LibraryClient bare("bench-bare", broker.Port(), kTaskTopic,
                           [&](const std::string& payload) { arrivals.Mark(arrivals.bare, SequenceOf(payload)); });
        LibraryClient server("bench-server", broker.Port(), "", [](const std::string&) {});
        if (!broker.WaitForLog("Sending SUBACK to BENCH-AGENT")) {
            state.SkipWithError("the client did not subscribe");
            return;
        }

        const auto start = Clock::now();
        for (int sequence = 0; sequence < count; ++sequence) {
            {
                std::lock_guard<std::mutex> guard(arrivals.mutex);
                arrivals.sent[sequence] = Clock::now();
            }
            server.Publish(kTaskTopic, Task(sequence));
            if (!arrivals.WaitForBoth(sequence)) {
                state.SkipWithError(("task " + std::to_string(sequence) + " did not come through").c_str());
                actionSystem->Stop();
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        actionSystem->Stop();

        std::lock_guard<std::mutex> guard(arrivals.mutex);
        const auto run = Micros(arrivals.sent, arrivals.run);
        const auto bareDelivery = Micros(arrivals.sent, arrivals.bare);
        state.counters["run_p50_us"] = Percentile(run, 0.5);
        state.counters["run_p99_us"] = Percentile(run, 0.99);
        state.counters["bare_p50_us"] = Percentile(bareDelivery, 0.5);
        state.counters["bare_p99_us"] = Percentile(bareDelivery, 0.99);
        state.counters["ratio_p50"] = Percentile(run, 0.5) / Percentile(bareDelivery, 0.5);
        state.counters["ratio_p99"] = Percentile(run, 0.99) / Percentile(bareDelivery, 0.99);
    }
}
BENCHMARK(BM_PushedTaskToRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
