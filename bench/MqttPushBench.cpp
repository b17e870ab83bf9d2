// Tasks pushed through a real broker on loopback, beside a bare libmosquitto subscriber on the
// same broker receiving the same messages in the same run. Reported (lower ratios are better):
//   delivery   publish -> product-task callback (MqttClient and the remote task processor)
//              against publish -> the bare subscriber's message callback;
//   round trip publish -> the client's acknowledgement back at the publisher's side, against
//              publish -> the bare subscriber's echo of the message back at the same place.
// Each message is sent once the previous one has come through every path, so the figures are
// latencies, not queueing.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CORE/CommunicationSystem/Client/MQTT/MqttClient.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"
#include "bench/MqttBenchSupport.h"

namespace {

using namespace Orvena;
using MqttBenchSupport::Clock;
using MqttBenchSupport::LibraryClient;
using MqttBenchSupport::Percentile;

constexpr int kWarmUp = 50;
constexpr int kMessages = 1000;
const std::string kTaskTopic = "bench/agent/tasks";
const std::string kResponseTopic = "bench/agent/responses";
const std::string kEchoTopic = "bench/bare/echo";

// The arrival times of every message on every path, filled by the clients' threads.
struct Arrivals : MqttBenchSupport::ArrivalTimes {
    explicit Arrivals(int count) : sent(count), callback(count), acknowledged(count), bare(count), echoed(count) {}
    bool WaitForAll(int sequence) { return WaitFor(sequence, {&callback, &acknowledged, &bare, &echoed}); }

    Path sent, callback, acknowledged, bare, echoed;
};

// The message's "seq" member, which the acknowledgement keeps.
int SequenceOf(const std::string& payload) { return MqttBenchSupport::NumberAfter(payload, "\"seq\""); }

std::string Task(int sequence) {
    return R"({"type": 32027, "value": 1, "seq": )" + std::to_string(sequence) +
           R"(, "data": {"requestId": )" + std::to_string(sequence) +
           R"(, "productCode": 1, "actionCode": 1500, "taskName": "bench", "parameters": {"Path": "C:\\Temp"}}})";
}

void BM_PushLatency(benchmark::State& state) {
    MqttBenchSupport::BenchRoot(Common::Logger::Information);
    mosquitto_lib_init();
    Testing::MosquittoBroker broker;
    broker.Start();
    const int count = kWarmUp + kMessages;
    for (auto _ : state) {
        Arrivals arrivals(count);
        CORE::MqttConnectionInfo info;
        info.broker = Testing::MosquittoBroker::kHost;
        info.port = std::to_string(broker.Port());
        info.guid = "BENCH-AGENT";
        info.topic = kTaskTopic;
        info.responseTopic = kResponseTopic;
        info.updateTaskMqtt = true;
        CORE::MqttClient client(
            [&](const Common::ActionParameters& parameters, const auto&, auto, auto) {
                auto copy = parameters;
                arrivals.Mark(arrivals.callback, copy.GetValue<std::int32_t>("ParameterRequestId"));
                return true;
            },
            [] {}, [](const auto&, auto) {}, info);
        client.Start();
        LibraryClient* bareSelf = nullptr;
        LibraryClient bare("bench-bare", broker.Port(), {kTaskTopic}, [&](const std::string&, const std::string& payload) {
            arrivals.Mark(arrivals.bare, SequenceOf(payload));
            bareSelf->Publish(kEchoTopic, payload, 2);
        });
        bareSelf = &bare;
        LibraryClient server("bench-server", broker.Port(), {kResponseTopic, kEchoTopic},
                             [&](const std::string& topic, const std::string& payload) {
                                 arrivals.Mark(topic == kEchoTopic ? arrivals.echoed : arrivals.acknowledged,
                                               SequenceOf(payload));
                             });
        if (!broker.WaitForLog("Sending SUBACK to BENCH-AGENT")) {
            state.SkipWithError("the client did not subscribe");
            return;
        }
        const auto start = Clock::now();
        for (int sequence = 0; sequence < count; ++sequence) {
            arrivals.Mark(arrivals.sent, sequence);
            server.Publish(kTaskTopic, Task(sequence), 1);
            if (!arrivals.WaitForAll(sequence)) {
                state.SkipWithError(("message " + std::to_string(sequence) + " did not come through").c_str());
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

        const auto held = arrivals.Hold();
        const auto delivery = MqttBenchSupport::Micros(arrivals.sent, arrivals.callback, kWarmUp);
        const auto bareDelivery = MqttBenchSupport::Micros(arrivals.sent, arrivals.bare, kWarmUp);
        const auto roundTrip = MqttBenchSupport::Micros(arrivals.sent, arrivals.acknowledged, kWarmUp);
        const auto echo = MqttBenchSupport::Micros(arrivals.sent, arrivals.echoed, kWarmUp);
        state.counters["delivery_p50_us"] = Percentile(delivery, 0.5);
        state.counters["delivery_p99_us"] = Percentile(delivery, 0.99);
        state.counters["bare_p50_us"] = Percentile(bareDelivery, 0.5);
        state.counters["bare_p99_us"] = Percentile(bareDelivery, 0.99);
        state.counters["ratio_delivery_p50"] = Percentile(delivery, 0.5) / Percentile(bareDelivery, 0.5);
        state.counters["ratio_delivery_p99"] = Percentile(delivery, 0.99) / Percentile(bareDelivery, 0.99);
        state.counters["ack_p50_us"] = Percentile(roundTrip, 0.5);
        state.counters["ack_p99_us"] = Percentile(roundTrip, 0.99);
        state.counters["echo_p50_us"] = Percentile(echo, 0.5);
        state.counters["echo_p99_us"] = Percentile(echo, 0.99);
        state.counters["ratio_roundtrip_p50"] = Percentile(roundTrip, 0.5) / Percentile(echo, 0.5);
        state.counters["ratio_roundtrip_p99"] = Percentile(roundTrip, 0.99) / Percentile(echo, 0.99);
    }
}
BENCHMARK(BM_PushLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
