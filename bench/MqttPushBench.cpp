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

namespace {

using namespace Orvena;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 50;
constexpr int kMessages = 1000;
const std::string kTaskTopic = "bench/agent/tasks";
const std::string kResponseTopic = "bench/agent/responses";
const std::string kEchoTopic = "bench/bare/echo";

Testing::ScopedPlatformRoot& Root() {
    static Testing::ScopedPlatformRoot root;
    static bool logging = [] {
        Common::Logger::GetInstance()->SetLogNameAndLevel();
        Common::Logger::GetInstance()->SetLogLevel(Common::Logger::Information);
        return true;
    }();
    (void)logging;
    return root;
}

// The arrival times of every message on every path, filled by the clients' threads.
struct Arrivals {
    explicit Arrivals(int count) : sent(count), callback(count), acknowledged(count), bare(count), echoed(count) {}

    void Mark(std::vector<Clock::time_point>& path, int sequence) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> guard(mutex);
        if (sequence < 0 || sequence >= static_cast<int>(path.size())) return;
        path[sequence] = now;
        changed.notify_all();
    }
    bool WaitForAll(int sequence) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (auto* path : {&callback, &acknowledged, &bare, &echoed}) {
                if ((*path)[sequence] == Clock::time_point{}) return false;
            }
            return true;
        });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> sent, callback, acknowledged, bare, echoed;
};

// The message's "seq" member, which the acknowledgement keeps.
int SequenceOf(const std::string& payload) {
    const auto at = payload.find("\"seq\"");
    if (at == std::string::npos) return -1;
    const auto digits = payload.find_first_of("0123456789", at);
    return digits == std::string::npos ? -1 : std::stoi(payload.substr(digits));
}

std::string Task(int sequence) {
    return R"({"type": 32027, "value": 1, "seq": )" + std::to_string(sequence) +
           R"(, "data": {"requestId": )" + std::to_string(sequence) +
           R"(, "productCode": 1, "actionCode": 1500, "taskName": "bench", "parameters": {"Path": "C:\\Temp"}}})";
}

// A libmosquitto client on its own library thread, as any other party on the broker would be.
class LibraryClient {
public:
    using OnMessage = std::function<void(const std::string& topic, const std::string& payload)>;

    LibraryClient(const std::string& id, std::uint16_t port, std::vector<std::string> topics, OnMessage onMessage)
        : _topics(std::move(topics)), _onMessage(std::move(onMessage)) {
        _mosquitto = mosquitto_new(id.c_str(), true, this);
        mosquitto_int_option(_mosquitto, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Small packets one after the other: without this, Nagle's algorithm holds them for
        // the peer's delayed acknowledgement and every path measures that instead.
        mosquitto_int_option(_mosquitto, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(_mosquitto, [](mosquitto* client, void* self, int) {
            for (const auto& topic : static_cast<LibraryClient*>(self)->_topics) {
                mosquitto_subscribe(client, nullptr, topic.c_str(), 2);
            }
        });
        mosquitto_subscribe_callback_set(_mosquitto, [](mosquitto*, void* self, int, int, const int*) {
            ++static_cast<LibraryClient*>(self)->_subscribed;
        });
        mosquitto_message_callback_set(_mosquitto, [](mosquitto*, void* self, const mosquitto_message* message) {
            static_cast<LibraryClient*>(self)->_onMessage(
                message->topic, std::string(static_cast<const char*>(message->payload), message->payloadlen));
        });
        if (mosquitto_connect(_mosquitto, Testing::MosquittoBroker::kHost, port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(_mosquitto) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("bench client " + id + " cannot connect");
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (_subscribed < static_cast<int>(_topics.size()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LibraryClient() {
        mosquitto_disconnect(_mosquitto);
        mosquitto_loop_stop(_mosquitto, true);
        mosquitto_destroy(_mosquitto);
    }
    void Publish(const std::string& topic, const std::string& payload, int qos) {
        mosquitto_publish(_mosquitto, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          false);
    }

private:
    mosquitto* _mosquitto = nullptr;
    std::vector<std::string> _topics;
    OnMessage _onMessage;
    std::atomic<int> _subscribed{0};
};

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

std::vector<double> Micros(const std::vector<Clock::time_point>& from, const std::vector<Clock::time_point>& to) {
    std::vector<double> micros;
    for (std::size_t i = kWarmUp; i < from.size(); ++i) {
        micros.push_back(std::chrono::duration<double, std::micro>(to[i] - from[i]).count());
    }
    return micros;
}

void BM_PushLatency(benchmark::State& state) {
    Root();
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
            {
                std::lock_guard<std::mutex> guard(arrivals.mutex);
                arrivals.sent[sequence] = Clock::now();
            }
            server.Publish(kTaskTopic, Task(sequence), 1);
            if (!arrivals.WaitForAll(sequence)) {
                state.SkipWithError(("message " + std::to_string(sequence) + " did not come through").c_str());
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

        std::lock_guard<std::mutex> guard(arrivals.mutex);
        const auto delivery = Micros(arrivals.sent, arrivals.callback);
        const auto bareDelivery = Micros(arrivals.sent, arrivals.bare);
        const auto roundTrip = Micros(arrivals.sent, arrivals.acknowledged);
        const auto echo = Micros(arrivals.sent, arrivals.echoed);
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
