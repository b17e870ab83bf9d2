// The online status queue with 5,000 reports: queuing them while a retry is pending (one
// append of a whole, flushed line each) and one pass that delivers a backlog of 5,000 records
// (read, 5,000 handler calls, the file removed), each beside one buffered write of the same
// lines as the baseline. Each queued report is on disk before the call returns, so queuing is
// also set beside the least that costs: each line appended and synced (write + fdatasync) on
// one open file; that ratio says what the queue costs beyond durability. The handler is the
// stand-in library, which logs every call. After the run it prints the ratios of the times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/StatusRetryQueue.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "bench/BenchSupport.h"

namespace {

using namespace KVDeployment;

constexpr int kReports = 5'000;
constexpr const wchar_t* kQueueFile = L"C:\\Deploy\\r2.txt";
const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");

Orvena::Testing::ScopedPlatformRoot& Root() {
    static Orvena::Testing::ScopedPlatformRoot root;
    return root;
}

std::wstring InstallHandler(const nlohmann::json& configuration) {
    const std::filesystem::path target = Platform::MapPath(L"C:\\Handlers\\Online.dll");
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_directories(Platform::MapPath(L"C:\\Deploy"));
    if (!std::filesystem::exists(target)) std::filesystem::copy_file(KVDEPLOYMENT_STATUS_HANDLER, target);
    Orvena::Outside::WriteFakeConfiguration(Root().Path(), "Online.dll", configuration);
    std::filesystem::remove(Root().Path() / "outside" / "Online.dll.calls.jsonl");
    std::filesystem::remove(Platform::MapPath(kQueueFile));
    return L"C:\\Handlers\\Online.dll";
}

PingQueue Records() {
    PingQueue records;
    for (int i = 0; i < kReports; ++i) {
        records.push_back(CPingRecord{0, L"https://track.example/status", kDeploymentId, 7, i, 99, false, true, L"NR",
                                      KVCore::CDateTime::UtcNow()});
    }
    return records;
}

void BufferedWrite(const PingQueue& records) {
    std::string text;
    for (const auto& record : records) text += record.ToLine();
    std::ofstream(Platform::MapPath(L"C:\\Deploy\\baseline.txt"), std::ios::binary) << text;
}

void BM_QueueReportsWhileRetryPending(benchmark::State& state) {
    Root();
    for (auto _ : state) {
        state.PauseTiming();
        CStatusRetryQueue queue(CStatusClient(InstallHandler({{"defaultResult", 1237}})), kQueueFile);
        queue.SendStatusMessage(L"https://track.example/status", kDeploymentId, 7, 0, L"NR", PatchStateTarget::Executing,
                                false, false);
        state.ResumeTiming();
        for (int i = 1; i <= kReports; ++i) {
            queue.SendStatusMessage(L"https://track.example/status", kDeploymentId, 7, i, L"NR",
                                    PatchStateTarget::Finished, false, true);
        }
    }
    state.SetItemsProcessed(state.iterations() * kReports);
}

void BM_DeliverBacklog(benchmark::State& state) {
    Root();
    const PingQueue records = Records();
    for (auto _ : state) {
        state.PauseTiming();
        CStatusRetryQueue queue(CStatusClient(InstallHandler(nlohmann::json::object())), kQueueFile);
        StatusQueueFile::Replace(kQueueFile, records);
        state.ResumeTiming();
        queue.SendFailedStatusMessages();
    }
    state.SetItemsProcessed(state.iterations() * kReports);
}

void BM_BaselineBufferedWrite(benchmark::State& state) {
    Root();
    std::filesystem::create_directories(Platform::MapPath(L"C:\\Deploy"));
    const PingQueue records = Records();
    for (auto _ : state) BufferedWrite(records);
    state.SetItemsProcessed(state.iterations() * kReports);
}

// Each line appended and synced on its own, as a durable queue must at the least.
void BM_BaselineSyncedAppends(benchmark::State& state) {
    Root();
    std::filesystem::create_directories(Platform::MapPath(L"C:\\Deploy"));
    const PingQueue records = Records();
    std::vector<std::string> lines;
    for (const auto& record : records) lines.push_back(record.ToLine());
    const std::filesystem::path path = Platform::MapPath(L"C:\\Deploy\\synced.txt");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) state.SkipWithError("cannot open the baseline file");
        for (const auto& line : lines) {
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
                state.SkipWithError("baseline write failed");
                break;
            }
        }
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * kReports);
}

BENCHMARK(BM_QueueReportsWhileRetryPending)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineSyncedAppends)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeliverBacklog)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineBufferedWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchSupport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    BenchSupport::PrintRatio(reporter, "BM_QueueReportsWhileRetryPending", "BM_BaselineSyncedAppends");
    BenchSupport::PrintRatio(reporter, "BM_DeliverBacklog", "BM_BaselineBufferedWrite");
    benchmark::Shutdown();
    return 0;
}
