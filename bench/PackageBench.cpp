// Opening signed packages and decoding opaque parts, beside the openssl and unzip tools doing
// the same work: four 100 MiB listed parts in a stored and in a deflated package (the digest
// pass of opening against `openssl dgst -sha256`, and against `unzip -p | openssl dgst`), and a
// 100 MiB opaque part against `openssl enc -d -des-cbc` on its ciphertext. The first benchmark
// reports the growth of the peak resident size while a package opens. A signed package of
// 65,000 small parts opens beside `unzip -tq` checking the same archive (the opening reads the
// directory and every part once, as unzip does), with its CPU time and the growth of the
// resident size (aim: under 2 s). After the run it prints the ratios of the times and the
// many-part figures beside their aim.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Lib/Crypto/EncodedData.h"
#include "Lib/Opc/VersionedContainer.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/PackageMaker.h"
#include "Platform/TestSupport/TestSupport.h"
#include "bench/BenchSupport.h"

namespace {

constexpr std::size_t kPartSize = 100u * 1024 * 1024;
constexpr int kParts = 4;
const char* const kKey = "0123456789abcdef";
const char* const kIv = "fedcba9876543210";

// Writes `size` bytes of log-like text lines, which deflate to roughly a third as patches and
// manifests do, without holding them in memory.
void WriteSample(const std::filesystem::path& path, std::size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    static const char* words[] = {"patch", "deploy", "vendor", "sandbox", "status", "KB", "install", "reboot"};
    char line[160];
    std::size_t written = 0;
    while (written < size) {
        const std::uint64_t r = random();
        int n = std::snprintf(line, sizeof(line), "%08llx %s %s %llu %s\r\n",
                              static_cast<unsigned long long>(r & 0xFFFFFFFF), words[r % 8], words[(r >> 8) % 8],
                              static_cast<unsigned long long>(r >> 20), words[(r >> 40) % 8]);
        n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), size - written));
        out.write(line, n);
        written += static_cast<std::size_t>(n);
    }
}

// One machine for the whole run, trusting the signer's root.
struct Machine {
    Orvena::Testing::ScopedPlatformRoot root;
    std::string signer;

    Machine() {
        const auto& certificates = Orvena::Testing::GetCodeSigningCertificates();
        Orvena::Testing::TrustRootCertificate(certificates.Der("root"));
        signer = "\"certificate\": \"" + certificates.Pem("signer").string() + "\", \"key\": \"" +
                 certificates.Key("signer").string() + "\"";
    }
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
}

struct Fixture {
    Orvena::Testing::ScopedPlatformRoot& root = TheMachine().root;
    std::filesystem::path folder;
    std::filesystem::path stored;
    std::filesystem::path deflated;
    std::filesystem::path opaquePackage;
    std::filesystem::path encodedFile;
    std::filesystem::path cipherFile;
    std::vector<std::string> partFiles;
    std::vector<std::string> partNames;

    Fixture() {
        folder = root.Path() / "drive_c";
        const auto parts = folder / "parts";
        std::filesystem::create_directories(parts / "cabs");
        for (int i = 0; i < kParts; ++i) {
            const std::string name = "cabs/part" + std::to_string(i) + ".bin";
            WriteSample(parts / name, kPartSize, static_cast<unsigned>(i + 1));
            partFiles.push_back((parts / name).string());
            partNames.push_back(name);
        }
        const std::string& signer = TheMachine().signer;
        std::string storedParts;
        for (const auto& name : partNames) {
            storedParts += (storedParts.empty() ? "" : ", ") + ("\"" + name + "\": {\"compress\": false}");
        }
        stored = folder / "stored.zip";
        deflated = folder / "deflated.zip";
        Orvena::Testing::MakePackage(parts, "{" + signer + ", \"parts\": {" + storedParts + "}}", stored);
        Orvena::Testing::MakePackage(parts, "{" + signer + "}", deflated);

        const auto opaqueParts = folder / "opaque";
        std::filesystem::create_directories(opaqueParts);
        std::filesystem::copy_file(parts / partNames[0], opaqueParts / "data.bin");
        opaquePackage = folder / "opaque.zip";
        Orvena::Testing::MakePackage(opaqueParts,
                                     "{" + signer + ", \"parts\": {\"data.bin\": {\"encode\": {\"key\": \"" + kKey +
                                         "\", \"iv\": \"" + kIv + "\"}, \"compress\": false}}}",
                                     opaquePackage);
        encodedFile = folder / "encoded.bin";
        Orvena::Testing::EncodeFile(opaqueParts / "data.bin", encodedFile, {"--key", kKey, "--iv", kIv});
        // The ciphertext alone: what follows the 8-byte magic and the two 12-byte records and
        // the 4-byte end record.
        cipherFile = folder / "cipher.bin";
        const std::string encoded = Orvena::Testing::ReadFile(encodedFile);
        Orvena::Testing::WriteFile(cipherFile, encoded.substr(8 + 12 + 12 + 4));
    }
};

Fixture& Sample() {
    static Fixture fixture;
    return fixture;
}

void Open(const std::filesystem::path& package) {
    Opc::CVersionedContainer container(package.wstring(), Opc::IsCertificateChainTrusted, true);
    benchmark::DoNotOptimize(container.GetContainerVersion());
}


// Registered first, so that nothing larger than what the fixture holds has been allocated:
// the peak grows only by what opening needs (one part at a time).
void BM_OpenPeakRss(benchmark::State& state) {
    Fixture& fixture = Sample();
    const long before = BenchSupport::PeakRssKiB();
    for (auto _ : state) Open(fixture.deflated);
    const double growth = static_cast<double>(BenchSupport::PeakRssKiB() - before) * 1024.0;
    state.counters["rss_growth_per_largest_part"] = growth / static_cast<double>(kPartSize);
}
BENCHMARK(BM_OpenPeakRss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_OpenStored(benchmark::State& state) {
    Fixture& fixture = Sample();
    for (auto _ : state) Open(fixture.stored);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParts * kPartSize));
}
BENCHMARK(BM_OpenStored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpensslDigest(benchmark::State& state) {
    Fixture& fixture = Sample();
    std::vector<std::string> command = {"openssl", "dgst", "-sha256"};
    command.insert(command.end(), fixture.partFiles.begin(), fixture.partFiles.end());
    for (auto _ : state) {
        if (!BenchSupport::RunQuietly(command, fixture.folder)) state.SkipWithError("openssl dgst failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParts * kPartSize));
}
BENCHMARK(BM_OpensslDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpenDeflated(benchmark::State& state) {
    Fixture& fixture = Sample();
    for (auto _ : state) Open(fixture.deflated);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParts * kPartSize));
}
BENCHMARK(BM_OpenDeflated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UnzipDigest(benchmark::State& state) {
    Fixture& fixture = Sample();
    std::string pipeline = "unzip -p deflated.zip";
    for (const auto& name : fixture.partNames) pipeline += " " + name;
    pipeline += " | openssl dgst -sha256";
    for (auto _ : state) {
        if (!BenchSupport::RunQuietly({"/bin/sh", "-c", pipeline}, fixture.folder)) state.SkipWithError("unzip | openssl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParts * kPartSize));
}
BENCHMARK(BM_UnzipDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DecodeOpaquePart(benchmark::State& state) {
    Fixture& fixture = Sample();
    Opc::CVersionedContainer container(fixture.opaquePackage.wstring(), nullptr, true);
    for (auto _ : state) {
        const auto bytes = container.GetPartBytes(L"/data.bin", false);
        if (bytes.size() != kPartSize) state.SkipWithError("wrong decoded size");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPartSize));
}
BENCHMARK(BM_DecodeOpaquePart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The decoding stream alone, over the encoded bytes in memory.
void BM_DecodeAndExpand(benchmark::State& state) {
    Fixture& fixture = Sample();
    const std::string encoded = Orvena::Testing::ReadFile(fixture.encodedFile);
    std::vector<std::uint8_t> buffer(65536);
    for (auto _ : state) {
        auto decoded = crypto::DecodeAndExpand(std::make_unique<KVCore::IO::CReadOnlyRefMemoryStream>(
            encoded.data(), static_cast<std::uint32_t>(encoded.size())));
        std::size_t total = 0;
        while (std::uint32_t n = decoded->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()))) total += n;
        if (total != kPartSize) state.SkipWithError("wrong decoded size");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPartSize));
}
BENCHMARK(BM_DecodeAndExpand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpensslDecrypt(benchmark::State& state) {
    Fixture& fixture = Sample();
    for (auto _ : state) {
        if (!BenchSupport::RunQuietly({"openssl", "enc", "-d", "-des-cbc", "-K", kKey, "-iv", kIv, "-provider", "legacy", "-provider",
                  "default", "-in", fixture.cipherFile.string(), "-out", "/dev/null"},
                 fixture.folder)) {
            state.SkipWithError("openssl enc failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPartSize));
}
BENCHMARK(BM_OpensslDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr int kManyParts = 65000;

// A signed package of 65,000 small deflated parts in 65 folders: the directory, the XML
// signature and the manifest grow with the count, the parts themselves stay small.
struct ManyParts {
    std::filesystem::path folder = TheMachine().root.Path() / "drive_c";
    std::filesystem::path package = folder / "many.zip";

    ManyParts() {
        const auto parts = folder / "many";
        for (int i = 0; i < kManyParts; ++i) {
            const auto sub = parts / std::string("d").append(std::to_string(i / 1000));
            if (i % 1000 == 0) std::filesystem::create_directories(sub);
            std::string text;
            for (int line = 0; line < 3; ++line) {
                text.append("part ").append(std::to_string(i)).append(" of the many-part package\r\n");
            }
            Orvena::Testing::WriteFile(sub / std::string("f").append(std::to_string(i)).append(".txt"), text);
        }
        Orvena::Testing::MakePackage(parts, "{" + TheMachine().signer + ", \"version\": \"1.0.0.0\"}", package);
        std::filesystem::remove_all(parts);
    }
};

ManyParts& Many() {
    static ManyParts many;
    return many;
}

// The kernel's figures of this process, in KiB.
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the many-part case measured, for the summary after the run.
struct ManyPartsFigures {
    double cpuSeconds = 0;  // per opening, the mean
    double growthMiB = 0;   // the largest of the openings
    double packageMiB = 0;
};
ManyPartsFigures manyPartsFigures;

void BM_OpenManyParts(benchmark::State& state) {
    ManyParts& many = Many();
    double growthMiB = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        // Starts the peak of the resident set again from the current size.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = StatusKiB("VmRSS:");
        const double cpuBefore = ProcessCpuSeconds();
        Open(many.package);
        cpuSeconds += ProcessCpuSeconds() - cpuBefore;
        growthMiB = std::max(growthMiB, static_cast<double>(StatusKiB("VmHWM:") - before) / 1024.0);
    }
    manyPartsFigures.cpuSeconds = cpuSeconds / static_cast<double>(state.iterations());
    manyPartsFigures.growthMiB = growthMiB;
    manyPartsFigures.packageMiB = static_cast<double>(std::filesystem::file_size(many.package)) / (1024.0 * 1024.0);
    state.counters["parts"] = kManyParts;
    state.counters["peakGrowthMiB"] = growthMiB;
    state.counters["packageMiB"] = manyPartsFigures.packageMiB;
}
BENCHMARK(BM_OpenManyParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UnzipTestManyParts(benchmark::State& state) {
    ManyParts& many = Many();
    for (auto _ : state) {
        if (!BenchSupport::RunQuietly({"unzip", "-tq", many.package.string()}, many.folder)) {
            state.SkipWithError("unzip -t failed");
        }
    }
}
BENCHMARK(BM_UnzipTestManyParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The many-part opening beside its aim (under 2 s), with the load the machine was under: on a
// shared machine the wall time follows the load, the CPU time much less.
void PrintManyPartsSummary(const BenchSupport::RatioReporter& reporter) {
    const auto wall = reporter.times.find("BM_OpenManyParts");
    if (wall == reporter.times.end()) return;
    const double seconds = wall->second;  // the reporter keeps the time in the benchmark's unit, ms
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("%d parts (%.1f MiB package): open and verify %.2f s wall, %.2f s CPU, peak resident growth %.1f MiB "
                "(%.0f bytes per part); aim under 2 s: %s; load %.1f\n",
                kManyParts, manyPartsFigures.packageMiB, seconds / 1000.0, manyPartsFigures.cpuSeconds,
                manyPartsFigures.growthMiB, manyPartsFigures.growthMiB * 1024.0 * 1024.0 / kManyParts,
                seconds < 2000.0 ? "met" : "not met", load);
    if (const auto unzip = reporter.times.find("BM_UnzipTestManyParts"); unzip != reporter.times.end()) {
        std::printf("unzip -tq on the same package: %.2f s wall\n", unzip->second / 1000.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchSupport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    BenchSupport::PrintRatio(reporter, "BM_OpenStored", "BM_OpensslDigest");
    BenchSupport::PrintRatio(reporter, "BM_OpenDeflated", "BM_UnzipDigest");
    BenchSupport::PrintRatio(reporter, "BM_DecodeOpaquePart", "BM_OpensslDecrypt");
    BenchSupport::PrintRatio(reporter, "BM_DecodeAndExpand", "BM_OpensslDecrypt");
    BenchSupport::PrintRatio(reporter, "BM_OpenManyParts", "BM_UnzipTestManyParts");
    PrintManyPartsSummary(reporter);
    benchmark::Shutdown();
    return 0;
}
