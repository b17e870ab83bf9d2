// A 100 MiB log folder packed and encrypted as the agent sends it to the server (ZIP with
// deflate, then AES-256-CBC with the agent's key), beside `tar -cz` piped into
// `openssl enc -aes-256-cbc` on the same folder in the same run. The first benchmark reports
// how much the peak resident size grows while the folder is packed; both report the packed size
// as a fraction of the folder's. After the run it prints the ratio of the times.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Platform/AgentCommon/AgentEncryptFile.h"
#include "Platform/AgentCommon/FolderCompressor.h"
#include "Platform/TestSupport/TestSupport.h"
#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFolderSize = 100u * 1024 * 1024;
constexpr int kFiles = 40;
// Any key: the cost of the cipher does not depend on it.
const char* const kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const kIv = "0f0e0d0c0b0a09080706050403020100";

// Log files as the agent writes them: time stamps, levels, sources and varying numbers.
struct Fixture {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::TempDir temp;
    fs::path folder = temp.Path() / "Logs";
    fs::path zip = temp.Path() / "packed.zip";
    fs::path encrypted = temp.Path() / "packed.zipcore";
    fs::path baseline = temp.Path() / "packed.tgz.enc";

    Fixture() {
        fs::create_directories(folder / "old");
        std::mt19937 generator(11);
        static const char* const kLevels[] = {"INF  ", "DBG  ", "WRN  ", "ERR  ", "DET  "};
        for (int file = 0; file < kFiles; ++file) {
            std::ofstream out(folder / (file % 4 == 0 ? "old" : ".") / ("Orvena.Agent." + std::to_string(file) + ".log"),
                              std::ios::binary);
            std::size_t written = 0;
            while (written < kFolderSize / kFiles) {
                const std::string line = "2026-12-13 16:" + std::to_string(generator() % 60) + ":" +
                                         std::to_string(generator() % 60) + "." + std::to_string(generator() % 1000) +
                                         " " + kLevels[generator() % 5] + "[POOL<" + std::to_string(generator() % 8) +
                                         ">] CORE/ActionSystem/Worker.cpp:" + std::to_string(generator() % 400) +
                                         " Run: action " + std::to_string(generator()) + " id " +
                                         std::to_string(generator() % 100000) + " done\n";
                out << line;
                written += line.size();
            }
        }
    }
};

Fixture& Sample() {
    static Fixture fixture;
    return fixture;
}

double PackedFraction(const fs::path& packed) {
    return static_cast<double>(fs::file_size(packed)) / static_cast<double>(kFolderSize);
}

void PackAndEncrypt(Fixture& fixture, benchmark::State& state) {
    if (!Orvena::Common::FolderCompressor::CompressFolder(fixture.folder.string(), fixture.zip.string()) ||
        !Orvena::Common::AgentEncryptFile(fixture.zip.string(), fixture.encrypted.string())) {
        state.SkipWithError("packing failed");
    }
}

// Registered first, so that the fixture's own buffers are all that was allocated before.
void BM_PackPeakRss(benchmark::State& state) {
    Fixture& fixture = Sample();
    const long before = BenchSupport::PeakRssKiB();
    for (auto _ : state) PackAndEncrypt(fixture, state);
    state.counters["rss_growth_MiB"] = static_cast<double>(BenchSupport::PeakRssKiB() - before) / 1024.0;
}
BENCHMARK(BM_PackPeakRss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PackAndEncrypt(benchmark::State& state) {
    Fixture& fixture = Sample();
    for (auto _ : state) PackAndEncrypt(fixture, state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFolderSize));
    state.counters["packed_fraction"] = PackedFraction(fixture.encrypted);
}
BENCHMARK(BM_PackAndEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarGzipOpenssl(benchmark::State& state) {
    Fixture& fixture = Sample();
    const std::string command = "tar -cz -C '" + fixture.folder.string() + "' . | openssl enc -aes-256-cbc -K " + kKey +
                                " -iv " + kIv + " -out '" + fixture.baseline.string() + "'";
    for (auto _ : state) {
        if (!BenchSupport::RunQuietly({"sh", "-c", command}, fixture.temp.Path())) state.SkipWithError("tar | openssl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFolderSize));
    state.counters["packed_fraction"] = PackedFraction(fixture.baseline);
}
BENCHMARK(BM_TarGzipOpenssl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchSupport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    BenchSupport::PrintRatio(reporter, "BM_PackAndEncrypt", "BM_TarGzipOpenssl");
    benchmark::Shutdown();
    return 0;
}
