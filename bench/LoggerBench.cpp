// The cost of a log call that the level filters out, and of one that is written, from one and
// from several threads, beside a plain write() of the same line as the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::Logger;

// One machine for the whole run; the logger writes below it.
Orvena::Testing::ScopedPlatformRoot& Root() {
    static Orvena::Testing::ScopedPlatformRoot root;
    return root;
}

void PrepareLogger(std::int32_t level) {
    Root();
    Logger* logger = Logger::GetInstance();
    if (logger->LogFilePath().empty()) logger->SetLogNameAndLevel();
    logger->SetLogLevel(level);
}

void BM_LogFilteredOut(benchmark::State& state) {
    if (state.thread_index() == 0) PrepareLogger(Logger::Information);
    for (auto _ : state) LOG_DET(">>");
}
BENCHMARK(BM_LogFilteredOut)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogFilteredOutFormatted(benchmark::State& state) {
    if (state.thread_index() == 0) PrepareLogger(Logger::Information);
    int i = 0;
    for (auto _ : state) LOG_DET(boost::format("action %1% of %2%") % ++i % "product");
}
BENCHMARK(BM_LogFilteredOutFormatted)->Threads(1)->UseRealTime();

void BM_LogWritten(benchmark::State& state) {
    if (state.thread_index() == 0) PrepareLogger(Logger::Detail);
    for (auto _ : state) LOG_INF("Action 507 finished, 12 messages sent");
}
BENCHMARK(BM_LogWritten)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: the same line appended with one write() per line, as the logger does.
void BM_BaselineWrite(benchmark::State& state) {
    static int fd = -1;
    if (state.thread_index() == 0) {
        fd = ::open((Root().Path() / "baseline.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    }
    const std::string line =
        "2026-12-13 07:32:04.123 INF  [MAIN] bench/LoggerBench.cpp:60 BM_BaselineWrite: Action 507 finished, 12 "
        "messages sent\n";
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
}
BENCHMARK(BM_BaselineWrite)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
