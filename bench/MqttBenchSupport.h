#pragma once
// What the benchmarks on a real broker share: a bare libmosquitto client, the baseline every
// agent path is compared with, the platform root they run on, arrival times of numbered
// messages and percentiles of latencies.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"

namespace MqttBenchSupport {

using Clock = std::chrono::steady_clock;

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
        if (mosquitto_connect(_mosquitto, Orvena::Testing::MosquittoBroker::kHost, port, 60) != MOSQ_ERR_SUCCESS ||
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

// The platform root of the whole run, the agent logging from `level` up; made on the first call.
inline Orvena::Testing::ScopedPlatformRoot& BenchRoot(Orvena::Common::Logger::Level level) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const bool logging = [level] {
        Orvena::Common::Logger::GetInstance()->SetLogNameAndLevel();
        Orvena::Common::Logger::GetInstance()->SetLogLevel(level);
        return true;
    }();
    (void)logging;
    return root;
}

// When each numbered message arrived on each path, marked by the threads that receive them.
class ArrivalTimes {
public:
    using Path = std::vector<Clock::time_point>;

    void Mark(Path& path, int sequence) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> guard(_mutex);
        if (sequence < 0 || sequence >= static_cast<int>(path.size())) return;
        path[sequence] = now;
        _changed.notify_all();
    }
    // Waits up to 10 s for `sequence` to have arrived on every one of `paths`.
    bool WaitFor(int sequence, std::initializer_list<const Path*> paths) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const Path* path : paths) {
                if ((*path)[sequence] == Clock::time_point{}) return false;
            }
            return true;
        });
    }
    // Holds the marking threads off while the paths are read.
    std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(_mutex); }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
};

// The number after `key` in a message text; -1 without one.
inline int NumberAfter(const std::string& payload, const std::string& key) {
    const auto at = payload.find(key);
    if (at == std::string::npos) return -1;
    const auto digits = payload.find_first_of("0123456789", at);
    return digits == std::string::npos ? -1 : std::stoi(payload.substr(digits));
}

inline double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// Microseconds from each point of `from` to the same point of `to`, the first `skip` left out.
inline std::vector<double> Micros(const std::vector<Clock::time_point>& from, const std::vector<Clock::time_point>& to,
                                  std::size_t skip) {
    std::vector<double> micros;
    for (std::size_t i = skip; i < from.size(); ++i) {
        micros.push_back(std::chrono::duration<double, std::micro>(to[i] - from[i]).count());
    }
    return micros;
}

}  // namespace MqttBenchSupport
