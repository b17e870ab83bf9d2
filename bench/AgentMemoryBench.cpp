// The agent's resident memory as a service: the executable runs "service-nosvc" on a fresh
// machine with a test node, and once it has started, its VmRSS (with the file-backed and the
// anonymous part) is printed beside the limit, with the windowing libraries it has mapped,
// which must be none: only a user-session process with a display loads the toolkit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using namespace std::chrono_literals;
using Orvena::CORE::Testing::CoreMachine;

// What the service may keep resident after its start-up.
constexpr double kLimitMiB = 30.0;
// Library names of the windowing toolkit and the display connection a service must not map.
constexpr const char* kWindowingLibraries[] = {"libwx_gtk", "libgtk-", "libgdk-", "libX11"};

std::filesystem::path AgentLogFile() {
    return std::filesystem::path(Orvena::Common::Paths(Orvena::Common::Paths::Logs, true).AppData()) / "Orvena.Agent.log";
}

bool AgentLogged(const std::string& text) {
    const auto file = AgentLogFile();
    return std::filesystem::exists(file) && Orvena::Testing::ReadFile(file).find(text) != std::string::npos;
}

// The "Vm*"/"Rss*" lines of /proc/<pid>/status, in KiB.
std::map<std::string, long> MemoryOf(pid_t pid) {
    std::map<std::string, long> values;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || (line.rfind("Vm", 0) != 0 && line.rfind("Rss", 0) != 0)) continue;
        values[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
    }
    return values;
}

std::set<std::string> WindowingLibrariesOf(pid_t pid) {
    std::set<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const std::string name = std::filesystem::path(path).filename().string();
        for (const char* library : kWindowingLibraries) {
            if (name.rfind(library, 0) == 0) found.insert(path);
        }
    }
    return found;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main() {
    CoreMachine machine;
    machine.Configure(CoreMachine::Settings{});
    CoreMachine::InstallModule(Orvena::CORE::Testing::kRecordingModule);
    // The start-up's polls and retries pass ten times faster.
    Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");

    const pid_t agent = ::fork();
    if (agent < 0) return 2;
    if (agent == 0) {
        // The sanitizers' leak report at the end is not what this program measures.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::execl(ORV_AGENT_EXECUTABLE, ORV_AGENT_EXECUTABLE, "service-nosvc", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const bool started = Orvena::Testing::Eventually([] { return AgentLogged("OCORE Agent started"); }, 300s);
    int result = 0;
    if (!started) {
        std::cout << "the agent did not start; its log: " << AgentLogFile() << std::endl;
        result = 1;
    } else {
        // The first registration and the start-up's tasks settle.
        std::this_thread::sleep_for(2s);
        const auto memory = MemoryOf(agent);
        const auto windowing = WindowingLibrariesOf(agent);
        std::cout << std::fixed << std::setprecision(1)
                  << "service VmRSS after start-up: " << MiB(memory.count("VmRSS") ? memory.at("VmRSS") : 0)
                  << " MiB (limit " << kLimitMiB << " MiB): file-backed "
                  << MiB(memory.count("RssFile") ? memory.at("RssFile") : 0) << " MiB, anonymous "
                  << MiB(memory.count("RssAnon") ? memory.at("RssAnon") : 0) << " MiB; peak VmHWM "
                  << MiB(memory.count("VmHWM") ? memory.at("VmHWM") : 0) << " MiB" << std::endl;
        std::cout << "windowing libraries mapped:";
        if (windowing.empty()) std::cout << " none";
        for (const auto& path : windowing) std::cout << "\n  " << path;
        std::cout << std::endl;
        if (!windowing.empty()) result = 1;
    }
    ::kill(agent, SIGTERM);
    int status = 0;
    if (!Orvena::Testing::Eventually([&] { return ::waitpid(agent, &status, WNOHANG) == agent; }, 60s)) {
        ::kill(agent, SIGKILL);
        ::waitpid(agent, &status, 0);
    }
    return result;
}
