// A 1 GiB body over loopback HTTP and HTTPS: the orchestrator's HTTP download beside curl -o
// from the same test server in the same run. Aims: at most 1.2x curl's time, and resident
// memory growing by under 16 MiB during a download.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "Lib/HttpDownload/HTTPDownload.h"
#include "Platform/TestSupport/TestServer.h"

extern char** environ;

namespace {

using Orvena::Testing::StandardTlsMaterial;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

constexpr std::uint64_t kBodyBytes = 1024ull * 1024 * 1024;

// Builds {"rules": [{"path": "/big", "bodySize": 1073741824}]}. The explicit json::array keeps the
// single rule inside a list, whatever nlohmann would make of the nested braces.
nlohmann::json Script() {
    return {{"rules", nlohmann::json::array({{{"path", "/big"}, {"bodySize", kBodyBytes}}})}};
}

struct Fixture {
    // Members are built in this order and destroyed in reverse, so the platform root exists before
    // either server starts and outlasts both.
    Orvena::Testing::ScopedPlatformRoot root;
    TestServer plain{TestServerOptions::Http(Script())};
    TestServer secure{TestServerOptions::Https(StandardTlsMaterial().server, Script())};

    // The download trusts the machine's store; the test CA goes there.
    Fixture() { Orvena::Testing::TrustInMachineRoot(StandardTlsMaterial().ca.certificate); }
    TestServer& Server(bool tls) { return tls ? secure : plain; }
};

// Built on the first call and kept until the process exits; both benchmarks call it ahead of their
// loops, so server start-up is never timed.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// The field must include its colon and stand at the start of the line. stol skips the padding and
// stops at the unit, so "VmRSS:   5120 kB" gives 5120; a field that is not found gives 0.
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

double seconds[2][2];  // [tls][curl]
double growthMiB[2];

void BM_Download(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    TestServer& server = Shared().Server(tls);
    for (auto _ : state) {
        // Writing 5 resets the kernel's peak resident size (VmHWM) to the current one; otherwise
        // an earlier, higher peak would count as this download's growth. The temporary stream
        // closes at the end of the statement, so the reset is done before the reading below.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = StatusKiB("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        httpDownload::CHTTPDownload download(L"Bench/1.0");
        download.SetURL(std::wstring(tls ? L"https" : L"http") + L"://127.0.0.1/big");
        download.SetPort(server.Port());
        download.SetOutputPath(L"/dev/null");
        download.SetExpectedSize(static_cast<std::int64_t>(kBodyBytes));
        if (!download.Download()) state.SkipWithError("download failed");
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds[tls][0] += elapsed;
        // Peak less starting size, in KiB, turned into MiB: 20480 before and 28672 at the peak
        // give 8.0. The largest growth of the iterations is kept, not their mean.
        growthMiB[tls] = std::max(growthMiB[tls], (StatusKiB("VmHWM:") - before) / 1024.0);
    }
    state.counters["rssGrowthMiB"] = growthMiB[tls];
}
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Curl(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    TestServer& server = Shared().Server(tls);
    for (auto _ : state) {
        // The noproxy option keeps proxy settings in the environment from sending the loopback
        // request elsewhere.
        std::vector<std::string> arguments{"/usr/bin/curl", "--silent", "--noproxy", "*", "-o", "/dev/null"};
        if (tls) arguments.insert(arguments.end(), {"--cacert", StandardTlsMaterial().ca.certificate.string()});
        arguments.push_back(server.Url("/big"));
        // These pointers lead into the strings of arguments, so they are taken only after its last
        // push_back, which could move them. posix_spawn needs the closing null.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) state.SkipWithError("no curl");
        int status = 0;
        // Waits for curl to exit, so its time includes process start and end as well as the
        // transfer.
        waitpid(pid, &status, 0);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
        state.SetIterationTime(elapsed);
        seconds[tls][1] += elapsed;
    }
}
BENCHMARK(BM_Curl)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int tls = 0; tls < 2; ++tls) {
        // A filter can leave curl unrun for this scheme; its sum is then 0 and there is nothing to
        // divide by.
        if (seconds[tls][1] <= 0) continue;
        std::printf("%s: time download/curl %.2f (aim <= 1.2), resident growth %.1f MiB (aim < 16)\n", tls ? "https" : "http",
                    seconds[tls][0] / seconds[tls][1], growthMiB[tls]);
    }
    return 0;
}
