// Trace lines per second from eight threads through one rolling file listener (the program's
// own: 5 MiB files, two of them, rollover included), beside the same lines written to one
// buffered file (stdio) from the same eight threads. Both sides format each line with the trace
// formatter; the difference is the listener's path: source, switch, list snapshot and one
// unbuffered appending write per line (one system call). After the run it prints both rates
// and the listener's as a share of the buffered one ("ratio", goal at least 0.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace KVCore;
using namespace KVCore::Diagnostics;

constexpr int kThreads = 8;

struct Shared {
    std::unique_ptr<Orvena::Testing::TempDir> directory;
    std::unique_ptr<CTraceSource> source;
    std::FILE* file = nullptr;
};
Shared g_shared;

void SetUpListener(const benchmark::State&) {
    g_shared.directory = std::make_unique<Orvena::Testing::TempDir>();
    g_shared.source = std::make_unique<CTraceSource>(L"Bench.Trace");
    g_shared.source->GetSwitch()->SetLevel(SourceLevels::All);
    const std::wstring path = CString::FromUtf8((g_shared.directory->Path() / "KVDeploy.log").string());
    g_shared.source->AddListener(std::make_shared<CLogWriterTraceListener>(path.c_str(), L"KVDeploy", 5'242'880, 2));
}

void TearDownListener(const benchmark::State&) {
    g_shared.source->ClearListeners();
    g_shared.source.reset();
    g_shared.directory.reset();
}

void BM_RollingFileListener(benchmark::State& state) {
    CTraceSource& source = *g_shared.source;
    int i = 0;
    for (auto _ : state) {
        KV_TRACE(source, TraceEventKind::Information, L"Copied %d of %u files to '%s' (code 0x%08lx).", ++i, 20u,
                 L"C:\\Windows\\Temp\\Sandbox", 0x80070005ul);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RollingFileListener)->Setup(SetUpListener)->Teardown(TearDownListener)->Threads(kThreads)->UseRealTime();

void SetUpBuffered(const benchmark::State&) {
    g_shared.directory = std::make_unique<Orvena::Testing::TempDir>();
    g_shared.file = std::fopen((g_shared.directory->Path() / "plain.log").c_str(), "ab");
}

void TearDownBuffered(const benchmark::State&) {
    std::fclose(g_shared.file);
    g_shared.file = nullptr;
    g_shared.directory.reset();
}

// The same line, formatted the same way, appended with one buffered (locked) stdio write.
void BM_BufferedFileWrites(benchmark::State& state) {
    const CTraceFormatter formatter;
    int i = 0;
    for (auto _ : state) {
        const CTraceEventInfo event(L"BM_BufferedFileWrites", KV_WIDEN(__FILE__), __LINE__);
        std::string line = CString::ToMultiByte(formatter.Format(
            event, L"Bench.Trace", TraceEventKind::Information, 0,
            CString::Format(L"Copied %d of %u files to '%s' (code 0x%08lx).", ++i, 20u, L"C:\\Windows\\Temp\\Sandbox",
                            0x80070005ul)));
        line.append("\r\n");
        std::fwrite(line.data(), 1, line.size(), g_shared.file);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferedFileWrites)->Setup(SetUpBuffered)->Teardown(TearDownBuffered)->Threads(kThreads)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) rates[run.run_name.function_name] = items->second;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, rate] : reporter.rates) {
        std::cout << name << ": " << static_cast<long long>(rate) << " lines/s from " << kThreads << " threads"
                  << std::endl;
    }
    const auto listener = reporter.rates.find("BM_RollingFileListener");
    const auto buffered = reporter.rates.find("BM_BufferedFileWrites");
    if (listener != reporter.rates.end() && buffered != reporter.rates.end() && buffered->second > 0) {
        // The listener's rate as a share of plain buffered writes; the goal is at least 0.5.
        std::cout << "ratio: " << listener->second / buffered->second << std::endl;
    }
    benchmark::Shutdown();
    return 0;
}
