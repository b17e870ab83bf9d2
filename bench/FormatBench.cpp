// CString::Format, the orchestrator's own wide formatter that every trace line goes through,
// beside swprintf on the same format and values as the baseline. After the run it prints the
// ratio of the two times per line.
#include <benchmark/benchmark.h>

#include <cwchar>
#include <iostream>
#include <map>
#include <string>

#include "NativeFramework/KVCore/KVCore/String.h"

namespace {

// A trace line's typical mix: texts, a count, a hexadecimal code, a 64-bit id and a fraction.
// Both sides get the same directives in their own dialects ("%s"/"%S" swap meaning).
constexpr const wchar_t* kOurs = L"%s: copied %d of %u files to '%s' (code 0x%08lx, id %I64d, %.2f%%) by %S";
constexpr const wchar_t* kCrt = L"%ls: copied %d of %u files to '%ls' (code 0x%08lx, id %lld, %.2f%%) by %s";

void BM_CStringFormat(benchmark::State& state) {
    for (auto _ : state) {
        std::wstring line = KVCore::CString::Format(kOurs, L"KVN.Deploy", 17, 20u, L"C:\\Windows\\Temp\\Sandbox",
                                                    0x80070005ul, 1234567890123LL, 85.0, "worker");
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_CStringFormat);

// Baseline: measure with a null buffer is not available for swprintf, so it writes into a
// buffer large enough and copies the result into a string, as Format returns one.
void BM_Swprintf(benchmark::State& state) {
    wchar_t buffer[512];
    for (auto _ : state) {
        int length = std::swprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), kCrt, L"KVN.Deploy", 17, 20u,
                                   L"C:\\Windows\\Temp\\Sandbox", 0x80070005ul, 1234567890123LL, 85.0, "worker");
        std::wstring line(buffer, static_cast<std::size_t>(length));
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_Swprintf);

// Keeps the console output and remembers each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.times.find("BM_CStringFormat");
    const auto crt = reporter.times.find("BM_Swprintf");
    if (ours != reporter.times.end() && crt != reporter.times.end() && crt->second > 0) {
        std::cout << "CString::Format / swprintf time ratio: " << ours->second / crt->second << std::endl;
    }
    benchmark::Shutdown();
    return 0;
}
