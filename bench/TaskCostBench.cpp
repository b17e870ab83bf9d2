// What a task costs the agent's service, measured from outside as a user would: the executable
// runs "service-nosvc" on a fresh machine with a test node and a real broker, and the program
// reads the service's /proc entries around each step.
//   pushed   a task published on the agent's task topic, of 4 parameters and of 16,384 JSON
//            values (the most a task may hold): the time from the publish to the agent's
//            acknowledgement, which it sends once the task is stored as a schedule; the peak
//            resident growth (the peak since the publish, less the resident size before it) up
//            to that point and up to the end of the task's run; the service's CPU time.
//   rest     16 tasks of that size posted to the local task service at once: the time until
//            every one is answered, the peak resident growth, and the resident size 10 s after.
// The tasks address the recording module, which records every run of them.
//
// ORV_BENCH_AGENT and ORV_BENCH_MODULES_DIR name another executable and the folder of its
// recording module, to measure another build the same way.
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "Platform/AgentCommon/JsonDepth.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "bench/MqttBenchSupport.h"
#include "tests/integration/AgentServiceProbes.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace Orvena;
using CORE::Testing::CoreMachine;
using MqttBenchSupport::Clock;
namespace fs = std::filesystem;

constexpr const char* kGuid = "5B1E7D2C-9A43-4C6F-8E05-2D7B9F1A3C84";
const std::string kTopic = std::string("agents/") + kGuid + "/tasks";
const std::string kResponseTopic = std::string("agents/") + kGuid + "/responses";
const std::string kModule = "Orvena.Agent.RecordingOktLibrary.so";
constexpr std::uint32_t kModuleAction = 1001;
constexpr int kRestTasks = 16;
constexpr auto kAfterBurst = 10s;
constexpr auto kSettle = 2s;
// The aims, in MiB and milliseconds.
constexpr double kTaskGrowthAim = 32;
constexpr double kTaskStoreAim = 250;
constexpr double kBurstPeakAim = 300;
constexpr double kAfterBurstAim = 100;

std::string Setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// A /proc/<pid>/status line's value, in KiB.
long StatusKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return 0;
}
double ResidentMiB(pid_t pid) { return StatusKiB(pid, "VmRSS") / 1024.0; }
double PeakMiB(pid_t pid) { return StatusKiB(pid, "VmHWM") / 1024.0; }
// Starts a new peak at the present resident size.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The service's user and system time so far, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The task's data with `parameters` entries of short texts.
nlohmann::json TaskData(int requestId, int parameters) {
    nlohmann::json list = nlohmann::json::object();
    char name[16];
    for (int i = 0; i < parameters; ++i) {
        std::snprintf(name, sizeof name, "p%05d", i);
        list[name] = std::to_string(i % 1000);
    }
    return {{"requestId", std::to_string(requestId)},
            {"productCode", "1"},
            {"actionCode", std::to_string(kModuleAction)},
            {"taskName", "cost"},
            {"parameters", std::move(list)}};
}
nlohmann::json PushedTask(int requestId, int parameters) {
    return {{"type", 32027}, {"value", 1}, {"status", 0}, {"data", TaskData(requestId, parameters)}};
}
nlohmann::json RestTask(int requestId, int parameters) { return {{"data", TaskData(requestId, parameters)}}; }

// The most parameters whose task stays within the bound of values (and of bytes).
template <typename Make>
int WidestTask(Make make) {
    int parameters = static_cast<int>(Common::JsonLimits::kTask.values);
    while (parameters > 0) {
        const std::string text = make(parameters).dump();
        if (Common::JsonValueCount(text, Common::JsonLimits::kTask.values + 1) <= Common::JsonLimits::kTask.values &&
            text.size() <= Common::JsonLimits::kTask.bytes) {
            return parameters;
        }
        --parameters;
    }
    return 0;
}

// One request to the task service; the answer's status line, empty when there was none.
std::string PostTask(std::uint16_t port, const std::string& body) {
    using namespace std::chrono_literals;
    return CORE::Testing::StatusLine(
        CORE::Testing::Exchange(port, CORE::Testing::TaskServiceRequest(kGuid, body), 120s, CORE::Testing::HasStatusLine));
}

// Runs the recording module has recorded: one line each.
std::size_t Runs(const fs::path& root) {
    std::ifstream calls(root / "outside" / (kModule + ".calls.jsonl"));
    std::size_t lines = 0;
    for (std::string line; std::getline(calls, line);) ++lines;
    return lines;
}

class Acknowledgements {
public:
    void Mark() {
        std::lock_guard<std::mutex> guard(_mutex);
        ++_count;
        _changed.notify_all();
    }
    int Count() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _count;
    }
    bool WaitBeyond(int count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _count > count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
};

}  // namespace

int main() {
    const std::string executable = Setting("ORV_BENCH_AGENT", ORV_AGENT_EXECUTABLE);
    const fs::path modules = Setting("ORV_BENCH_MODULES_DIR", ORV_RECORDING_MODULES_DIR);
    CoreMachine machine;
    CoreMachine::Settings settings;
    settings.port = Orvena::Testing::FreeLoopbackPort();
    settings.registerPeriod = 1;
    machine.Configure(settings);
    if (!CORE::Guid().Set(kGuid)) return 2;
    // The start-up's polls and retries pass ten times faster.
    Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");
    Orvena::Testing::WriteFile(CORE::Testing::AgentLogFile().parent_path() / "LogLevel.log", "4");
    fs::copy_file(modules / kModule,
                  fs::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / kModule,
                  fs::copy_options::overwrite_existing);
    Orvena::Outside::WriteFakeConfiguration(machine.log.Root(), kModule, {{"codes", {kModuleAction}}});

    mosquitto_lib_init();
    Orvena::Testing::MosquittoBroker broker;
    broker.Start();
    const nlohmann::json brokerAnswer{{"status", true},
                                      {"guid", kGuid},
                                      {"token", "node-token-bench"},
                                      {"brokerIp", Orvena::Testing::MosquittoBroker::kHost},
                                      {"brokerPort", broker.Port()},
                                      {"topic", kTopic},
                                      {"responseTopic", kResponseTopic},
                                      {"updateTaskMqtt", true}};
    Orvena::Testing::WriteFile(machine.node->Folder() / "register.json", brokerAnswer.dump());
    Orvena::Testing::WriteFile(machine.node->Folder() / "message.json", nlohmann::json{{"result", 0}, {"text", "[]"}}.dump());
    machine.node->SetScript(
        {{"rules",
          {{{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"status", 200},
            {"bodyFile", (machine.node->Folder() / "register.json").string()}},
           {{"method", "POST"}, {"path", "/node/CommunicationNodeV2/processMessage"}, {"status", 200},
            {"bodyFile", (machine.node->Folder() / "message.json").string()}}}},
         {"keepBodyLimit", 4096}});

    pid_t service = -1;
    std::string mode = "service-nosvc";
    std::string program = executable;
    std::vector<char*> argv{program.data(), mode.data(), nullptr};
    if (posix_spawn(&service, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 2;
    int result = 0;
    const auto fail = [&](const std::string& what) {
        std::cout << "FAILED: " << what << "\nAgent log (end):\n" << CORE::Testing::AgentLogEnd(4000) << std::endl;
        result = 1;
    };
    if (!CORE::Testing::Logged("OCORE Agent started") ||
        !broker.WaitForLog(std::string("Sending SUBACK to ") + kGuid, 1, 180s)) {
        fail("the service did not start or subscribe");
        CORE::Testing::KillService(service);
        return result;
    }
    Acknowledgements acknowledgements;
    MqttBenchSupport::LibraryClient client("cost-bench", broker.Port(), {kResponseTopic},
                                           [&](const std::string&, const std::string&) { acknowledgements.Mark(); });
    // The first registration and the start-up's tasks settle.
    std::this_thread::sleep_for(3s);

    const int widePushed = WidestTask([](int parameters) { return PushedTask(1, parameters); });
    const int wideRest = WidestTask([](int parameters) { return RestTask(1, parameters); });
    std::cout << std::fixed << std::setprecision(1) << "agent: " << executable << "\n"
              << "service resident after start-up: " << ResidentMiB(service) << " MiB\n";

    int requestId = 1000;
    const auto push = [&](int parameters, const char* label) {
        const std::string text = PushedTask(++requestId, parameters).dump();
        // Each task starts from a settled service: the previous one's memory given back.
        std::this_thread::sleep_for(kSettle);
        const auto runs = Runs(machine.log.Root());
        const int acknowledged = acknowledgements.Count();
        const double before = ResidentMiB(service);
        const double cpuBefore = CpuSeconds(service);
        ResetPeak(service);
        const auto sent = Clock::now();
        client.Publish(kTopic, text, 1);
        if (!acknowledgements.WaitBeyond(acknowledged, 300s)) return fail(std::string(label) + ": no acknowledgement");
        const double storedMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        const double peakStored = PeakMiB(service) - before;
        const bool ran = Orvena::Testing::Eventually([&] { return Runs(machine.log.Root()) > runs; }, 60s);
        const double peakRun = PeakMiB(service) - before;
        const double cpu = CpuSeconds(service) - cpuBefore;
        std::cout << "pushed task, " << label << " (" << text.size() << " bytes, "
                  << Common::JsonValueCount(text, SIZE_MAX) << " values): stored in " << storedMs
                  << " ms; peak resident growth " << peakStored << " MiB stored, " << peakRun << " MiB through its run"
                  << (ran ? "" : " (no run seen)") << "; CPU " << cpu << " s; resident after " << ResidentMiB(service)
                  << " MiB" << std::endl;
        return void();
    };
    push(4, "4 parameters");
    for (int round = 0; round < 3 && result == 0; ++round) push(widePushed, "widest");
    push(4, "4 parameters");

    if (result == 0) {
        std::vector<std::string> bodies;
        for (int i = 0; i < kRestTasks; ++i) bodies.push_back(RestTask(++requestId, wideRest).dump());
        std::this_thread::sleep_for(kSettle);
        const auto runs = Runs(machine.log.Root());
        const double before = ResidentMiB(service);
        const double cpuBefore = CpuSeconds(service);
        ResetPeak(service);
        std::atomic<int> answered{0};
        std::vector<std::thread> callers;
        const auto start = Clock::now();
        for (const auto& body : bodies) {
            callers.emplace_back([&, &body = body] {
                if (PostTask(settings.port, body) == "HTTP/1.1 200 OK") ++answered;
            });
        }
        for (auto& caller : callers) caller.join();
        const double answeredMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        Orvena::Testing::Eventually([&] { return Runs(machine.log.Root()) >= runs + kRestTasks; }, 300s);
        const double peak = PeakMiB(service);
        const double cpu = CpuSeconds(service) - cpuBefore;
        std::this_thread::sleep_for(kAfterBurst);
        const double after = ResidentMiB(service);
        std::cout << kRestTasks << " REST tasks at once (" << bodies.front().size() << " bytes each): " << answered
                  << " answered 200 in " << answeredMs << " ms, " << Runs(machine.log.Root()) - runs
                  << " runs; resident before " << before << " MiB, peak " << peak << " MiB (growth " << peak - before
                  << " MiB); " << std::chrono::duration_cast<std::chrono::seconds>(kAfterBurst).count() << " s after "
                  << after << " MiB; CPU " << cpu << " s" << std::endl;
        std::cout << "aims: one task under " << kTaskGrowthAim << " MiB and " << kTaskStoreAim << " ms; " << kRestTasks
                  << " at once: peak under " << kBurstPeakAim << " MiB, under " << kAfterBurstAim << " MiB after"
                  << std::endl;
        if (!CORE::Testing::ServiceRunning(service)) fail("the service ended");
    }
    CORE::Testing::KillService(service);
    mosquitto_lib_cleanup();
    return result;
}
