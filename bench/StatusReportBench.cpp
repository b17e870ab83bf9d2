// The status reporter's online channel under a handler that refuses every report (1237): 2,000
// patch reports, each appended to r2.txt as a whole, flushed line while the retry waits, beside
// one buffered append of the same lines and beside each line appended and synced on its own
// (write + fdatasync, the least a report that must survive a crash costs). The counter "ratio"
// is reporter time over buffered time, "syncedRatio" reporter time over synced time: what the
// reporter costs beyond durability.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVDeployment;

// All three measurements write this many lines in each pass of the loop, so the two ratios compare
// equal amounts of work.
constexpr int kReports = 2'000;
constexpr const wchar_t* kSandbox = L"C:\\Sandbox";
const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");

// Built on the first call and kept until the process exits. The benchmark calls it before it maps
// its first path, so that the root is in place by then.
Orvena::Testing::ScopedPlatformRoot& Root() {
    static Orvena::Testing::ScopedPlatformRoot root;
    return root;
}

// Resets the machine for one pass and is called before the clock starts. The handler's call log
// and r2.txt from the previous pass are removed, so each new reporter begins without the 2,000
// lines the last one left. Removing a file that does not exist is no error, which covers the first
// pass.
CNonCoreDeploymentOptions Options() {
    const std::filesystem::path target = Platform::MapPath(L"C:\\Handlers\\Online.dll");
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_directories(Platform::MapPath(kSandbox));
    // copy_file without an overwrite option fails when the target exists, so from the second pass
    // on the handler already in place is kept.
    if (!std::filesystem::exists(target)) std::filesystem::copy_file(KVDEPLOY_STATUS_HANDLER, target);
    Orvena::Outside::WriteFakeConfiguration(Root().Path(), "Online.dll", {{"defaultResult", 1237}});
    std::filesystem::remove(Root().Path() / "outside" / "Online.dll.calls.jsonl");
    std::filesystem::remove(Platform::MapPath(L"C:\\Sandbox\\r2.txt"));
    CNonCoreDeploymentOptions::Builder builder;
    builder.SetOnlineStatusHandlerPath(L"C:\\Handlers\\Online.dll");
    builder.SetOnlineTrackingServiceUri(L"https://track.example/status");
    return builder.Build();
}

// The framework's own time covers the whole loop body, set-up and both baselines included. The
// ratios therefore rest on separate steady_clock readings, summed over the passes.
void BM_OnlinePatchReportsWhileRefused(benchmark::State& state) {
    Root();
    double reporterSeconds = 0;
    double bufferedSeconds = 0;
    double syncedSeconds = 0;
    const std::filesystem::path syncedPath = Platform::MapPath(L"C:\\Sandbox\\synced.txt");
    for (auto _ : state) {
        const CNonCoreDeploymentOptions options = Options();
        // Constructed before the start reading and destroyed at the end of the pass, after the
        // last reading, so neither is counted as reporter time. The options are declared first and
        // so outlive the reporter.
        KVDeploy::CDeployStatusReporter reporter(7, kDeploymentId, options, kSandbox, false);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= kReports; ++i) reporter.ReportOnlinePatchProgress(PatchStateTarget::Executed, i, true);
        const auto middle = std::chrono::steady_clock::now();
        // Making the records and formatting them falls between the middle and end readings, so the
        // buffered time holds that work as well as the append.
        std::string text;
        for (int i = 1; i <= kReports; ++i) {
            text += CPingRecord{0, L"https://track.example/status", kDeploymentId, 7, i, 5, false, true, L"NR",
                                KVCore::CDateTime::UtcNow()}
                        .ToLine();
        }
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the end reading is taken.
        std::ofstream(Platform::MapPath(L"C:\\Sandbox\\baseline.txt"), std::ios::binary | std::ios::app) << text;
        const auto end = std::chrono::steady_clock::now();
        // These lines are formatted before the synced clock starts, so unlike the buffered time,
        // the synced time holds only file work.
        std::vector<std::string> lines;
        for (int i = 1; i <= kReports; ++i) {
            lines.push_back(CPingRecord{0, L"https://track.example/status", kDeploymentId, 7, i, 5, false, true, L"NR",
                                        KVCore::CDateTime::UtcNow()}
                                .ToLine());
        }
        // Removed before the clock starts, so each pass appends to a newly created file.
        std::filesystem::remove(syncedPath);
        const auto syncedStart = std::chrono::steady_clock::now();
        const int fd = ::open(syncedPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) state.SkipWithError("cannot open the synced baseline file");
        for (const auto& line : lines) {
            // The sync runs only after a whole line was written; a short write or a failed sync
            // ends the baseline with an error.
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
                state.SkipWithError("synced baseline write failed");
                break;
            }
        }
        ::close(fd);
        const auto syncedEnd = std::chrono::steady_clock::now();
        reporterSeconds += std::chrono::duration<double>(middle - start).count();
        bufferedSeconds += std::chrono::duration<double>(end - middle).count();
        syncedSeconds += std::chrono::duration<double>(syncedEnd - syncedStart).count();
    }
    state.SetItemsProcessed(state.iterations() * kReports);
    // A ratio of sums, not a mean of each pass's ratio: 0.6 s of reporter time over 0.02 s of
    // buffered time gives 30. With no time measured the counter is 0 instead of a division by
    // zero.
    state.counters["ratio"] = bufferedSeconds > 0 ? reporterSeconds / bufferedSeconds : 0;
    state.counters["syncedRatio"] = syncedSeconds > 0 ? reporterSeconds / syncedSeconds : 0;
}

// The fixed count makes 3 passes, thus 6,000 reports in one run.
BENCHMARK(BM_OnlinePatchReportsWhileRefused)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
