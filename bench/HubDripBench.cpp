// A hub that drips an unfinished message one byte a frame: what the WebSocket client spends
// finding the record separator, per byte received, with the splitter it uses, beside the former
// way (each frame searched the whole unfinished message again) as the baseline. The splitter's
// time per byte stays flat as the message grows; the baseline's grows with it.
#include <benchmark/benchmark.h>

#include <string>

#include "Platform/AgentCommon/HubRecordSplitter.h"

namespace {

constexpr char kSeparator = '\x1e';

void BM_SplitterDrip(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Orvena::Common::IO::HubRecordSplitter splitter(kSeparator);
        for (std::size_t i = 0; i < bytes; ++i) {
            splitter.Append("a");
            benchmark::DoNotOptimize(splitter.Next());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SplitterDrip)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);

void BM_RescanDrip(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::string pending;
        for (std::size_t i = 0; i < bytes; ++i) {
            pending += 'a';
            benchmark::DoNotOptimize(pending.find(kSeparator));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RescanDrip)->RangeMultiplier(4)->Range(16 << 10, 256 << 10)->Complexity(benchmark::oNSquared);

}  // namespace

BENCHMARK_MAIN();
