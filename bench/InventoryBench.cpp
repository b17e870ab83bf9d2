// One whole first inventory on this machine's live facts, beside a baseline that reads the same
// facts directly (procfs, sysfs, getifaddrs, statvfs and the SMBIOS table once). After the run
// it prints the ratio of the times.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CORE/IdentificationSystem/Private/FirstInventoryHarvester.h"
#include "Platform/AgentCommon/SmBios.h"
#include "Platform/TestSupport/TestSupport.h"
#include "bench/BenchSupport.h"

namespace {

// Reads to the end of the stream instead of asking for a size, since procfs files report 0. A file
// that can't be opened gives an empty string, so callers simply add 0 bytes.
std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The platform root and the SmBios object are made once, outside the timing; each iteration builds
// a new harvester on that same object.
void BM_FirstInventory(benchmark::State& state) {
    Orvena::Testing::ScopedPlatformRoot root;
    const auto smbios = std::make_shared<Orvena::Common::SmBios>();
    for (auto _ : state) {
        auto inventory = Orvena::CORE::FirstInventoryHarvester(smbios, 0).GetFirstInventory();
        benchmark::DoNotOptimize(inventory);
    }
}

void BM_DirectReading(benchmark::State& state) {
    for (auto _ : state) {
        // The DMI table is normally readable by root only; for other users it adds 0 bytes and the
        // baseline does less work.
        std::size_t bytes = Slurp("/proc/meminfo").size() + Slurp("/proc/cpuinfo").size() +
                            Slurp("/proc/swaps").size() + Slurp("/proc/self/mountinfo").size() +
                            Slurp("/sys/firmware/dmi/tables/DMI").size();
        // With an error code, a directory that can't be opened gives an empty loop instead of an
        // exception.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
            bytes += Slurp(entry.path() / "size").size() + Slurp(entry.path() / "device" / "model").size();
            for (const auto& part : std::filesystem::directory_iterator(entry.path(), error)) {
                // Only partition directories such as sda1 hold a "partition" file, which passes
                // over siblings such as queue.
                if (std::filesystem::exists(part.path() / "partition")) bytes += Slurp(part.path() / "start").size();
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
            bytes += Slurp(entry.path() / "address").size() + Slurp(entry.path() / "speed").size();
        }
        ifaddrs* addresses = nullptr;
        // The list is allocated only on success, so it is freed only then.
        if (::getifaddrs(&addresses) == 0) ::freeifaddrs(addresses);
        struct statvfs stats {};
        ::statvfs("/", &stats);
        // Using the sum keeps the compiler from treating the reads' results as unused.
        benchmark::DoNotOptimize(bytes);
    }
}

BENCHMARK(BM_FirstInventory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectReading)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchSupport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both names must match the registered functions, as the reporter's times are looked up by
    // them.
    BenchSupport::PrintRatio(reporter, "BM_FirstInventory", "BM_DirectReading");
    benchmark::Shutdown();
    return 0;
}
