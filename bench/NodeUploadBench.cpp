// A 150 MiB upload to the test communication node by the agent's REST client, beside curl
// uploading the same file to the same node: wall time and peak memory, and their ratios.
// Aim: the client holds the file in memory at most once and takes at most 1.5x curl's time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "Platform/TestSupport/TestServer.h"

extern char** environ;

namespace {

using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

constexpr std::uint64_t kFileBytes = 150ull * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

struct Fixture {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::TempDir files;
    std::filesystem::path file = files.Path() / "inventory.zip";
    // The node keeps only the digest of each body: the benchmark measures the senders.
    TestServer node{TestServerOptions::Http(
        {{"saveBodies", false},
         {"rules", {{{"method", "POST"}, {"path", "/CommunicationNodeV2/uploadFilev2"}, {"body", "1"}}}}})};

    Fixture() {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> chunk(1024 * 1024);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 31) ^ (i >> 9));
        for (std::uint64_t written = 0; written < kFileBytes; written += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// Resident set size figures of a process, in KiB.
long StatusKiB(const char* file, const char* field) {
    std::ifstream status(file);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

double agentSeconds = 0, curlSeconds = 0, agentPeakMiB = 0, curlPeakMiB = 0;

void BM_AgentUpload(benchmark::State& state) {
    Fixture& fixture = Shared();
    for (auto _ : state) {
        // Starts the peak of the resident set again from the current size.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = StatusKiB("/proc/self/status", "VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        Orvena::CORE::CommunicationNodeRestClient client(fixture.node.Url(), "tenant");
        bool rejected = false;
        if (!client.OpenConnection() || !client.UploadFile(fixture.file, rejected)) state.SkipWithError("upload failed");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        agentSeconds += seconds;
        agentPeakMiB = std::max(agentPeakMiB, (StatusKiB("/proc/self/status", "VmHWM:") - before) / 1024.0);
    }
    state.counters["peakGrowthMiB"] = agentPeakMiB;
    state.counters["fileMiB"] = kFileBytes / kMiB;
}
BENCHMARK(BM_AgentUpload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CurlUpload(benchmark::State& state) {
    Fixture& fixture = Shared();
    const std::string url = fixture.node.Url("/CommunicationNodeV2/uploadFilev2");
    for (auto _ : state) {
        // -T streams the file (--data-binary would read it into memory first).
        std::vector<std::string> arguments{"/usr/bin/curl", "--silent", "--noproxy", "*", "-o", "/dev/null", "-X", "POST",
                                           "-T", fixture.file.string(), "-H", "Content-Type: application/zip", url};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) state.SkipWithError("no curl");
        // The child's resource usage would report this process's size (a spawned child starts
        // in its parent's memory), so curl's own peak is read from /proc while it runs.
        long peakKiB = 0;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            peakKiB = std::max(peakKiB, StatusKiB(("/proc/" + std::to_string(pid) + "/status").c_str(), "VmHWM:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
        state.SetIterationTime(seconds);
        curlSeconds += seconds;
        curlPeakMiB = std::max(curlPeakMiB, peakKiB / 1024.0);
    }
    state.counters["peakMiB"] = curlPeakMiB;
}
BENCHMARK(BM_CurlUpload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (agentSeconds > 0 && curlSeconds > 0) {
        std::printf("time agent/curl: %.2f (aim <= 1.5)\n", agentSeconds / curlSeconds);
        std::printf("agent peak growth: %.1f MiB for a %.0f MiB file, %.2f copies (aim <= 1 copy plus buffers); curl peak: %.1f MiB\n",
                    agentPeakMiB, kFileBytes / kMiB, agentPeakMiB / (kFileBytes / kMiB), curlPeakMiB);
    }
    return 0;
}
