// Opening signed packages and decoding opaque parts, beside the openssl and unzip tools doing
// the same work: four 100 MiB listed parts in a stored and in a deflated package (the digest
// pass of opening against `openssl dgst -sha256`, and against `unzip -p | openssl dgst`), and a
// 100 MiB opaque part against `openssl enc -d -des-cbc` on its ciphertext. The first benchmark
// reports the growth of the peak resident size while a package opens. A signed package of
// 65,000 small parts opens beside `unzip -tq` checking the same archive (the opening reads the
// directory and every part once, as unzip does), with its CPU time and the growth of the
// resident size (aim: under 2 s). The orchestrator's whole acceptance of that package (signer
// list, first look, verified open, required parts) runs beside the single open; after the run
// each of the two runs again in a fresh process of this program, so that neither inherits the
// other's heap, and their CPU time and peak resident growth are printed side by side (aim:
// within 1.3 times the single open's on both). A signed package whose XML signature holds ten
// million empty elements before its certificate is accepted the same way, beside one pass of
// the XML reader over that signature part, each in fresh processes (aim: the acceptance within
// 2.5 times the one pass's CPU time). After the run it also prints the ratios of the times and
// the many-part figures beside their aim.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "Deployment/KVDeploy/PackageAcceptance.h"
#include "Lib/Crypto/EncodedData.h"
#include "Lib/Opc/VersionedContainer.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"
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

// What the orchestrator does with a package before anything of it runs: the signer list, the
// first look at the signature, the verified open with the signer's acceptance, and the required
// parts (which this package, made of numbered text files, lacks: 573 is its expected answer).
// The package lies in the folder of drive C:, where the orchestrator names it by its Windows path.
void AcceptPackage(const std::filesystem::path& package) {
    const KVDeploy::AuthorizedSigners signers = KVDeploy::ParseAuthorizedMachineRemediatorsFile();
    if (signers.result != 0) throw std::runtime_error("the signer list cannot be read");
    const KVDeploy::OpenedPackage opened =
        KVDeploy::OpenDeploymentPackage(L"C:\\", package.filename().wstring(), signers.thumbprints);
    if (opened.result != 0) throw std::runtime_error("the package was refused");
    benchmark::DoNotOptimize(KVDeploy::VerifyDeploymentPackageHasRequiredParts(*opened.container));
}

// The acceptance of `package` once per iteration; a refusal ends the benchmark with its reason.
void AcceptEachIteration(benchmark::State& state, const std::filesystem::path& package) {
    for (auto _ : state) {
        try {
            AcceptPackage(package);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

void BM_AcceptManyParts(benchmark::State& state) {
    AcceptEachIteration(state, Many().package);
    state.counters["parts"] = kManyParts;
}
BENCHMARK(BM_AcceptManyParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr int kFillerElements = 10'000'000;
constexpr const char* kSignaturePart =
    "package/services/digital-signature/xml-signature/3f1c9a7e0b5d4e2c8a6f1b0d9e7c5a31.psdsxs";

// A consistently signed package of a few parts whose XML signature holds ten million empty
// elements before its certificate: the first look and the verified open both read past them.
struct FilledSignature {
    std::filesystem::path folder = TheMachine().root.Path() / "drive_c";
    std::filesystem::path package = folder / "filled.zip";

    FilledSignature() {
        const auto parts = folder / "filled";
        std::filesystem::create_directories(parts / "deployment");
        Orvena::Testing::WriteFile(parts / "machineManifest.xml", "<machineManifest/>");
        Orvena::Testing::WriteFile(parts / "deployment" / "languages.xml", "<languages/>");
        Orvena::Testing::MakePackage(
            parts, "{" + TheMachine().signer + ", \"signatureFiller\": " + std::to_string(kFillerElements) + "}",
            package);
        std::filesystem::remove_all(parts);
    }
};

FilledSignature& Filled() {
    static FilledSignature filled;
    return filled;
}

std::vector<std::uint8_t> ReadSignaturePart(const std::filesystem::path& package) {
    KVCore::IO::Compression::CZipArchive archive(package.wstring(), KVCore::IO::Compression::ZipArchiveMode::Read);
    const auto entry = archive.GetEntry(std::wstring(kSignaturePart, kSignaturePart + std::strlen(kSignaturePart)));
    if (!entry) throw std::runtime_error("the package has no XML signature part");
    std::vector<std::uint8_t> bytes(entry->GetUncompressedSize());
    entry->GetStream().GreedyRead(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

// One pass of the XML reader over the bytes, node by node to the end.
void ParseOnce(const std::vector<std::uint8_t>& bytes) {
    KVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    KVXml::CXmlReader reader(stream);
    std::uint64_t nodes = 0;
    while (reader.Read() != KVXml::XmlNodeType_None) ++nodes;
    benchmark::DoNotOptimize(nodes);
}

void BM_AcceptFilledSignature(benchmark::State& state) {
    AcceptEachIteration(state, Filled().package);
    state.counters["elements"] = kFillerElements;
}
BENCHMARK(BM_AcceptFilledSignature)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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

// --- One measurement in a fresh process ---
// A process that has opened a large package keeps much of what it freed, and reuses it for the
// next one: the peak growth of a second measurement in the same process would be too small.

constexpr const char* kChildOption = "--many-parts-child";

// In the child: one open ("open") or one acceptance ("accept") of `package`, then its CPU
// seconds and peak resident growth in KiB on one line.
// One pass of the XML reader over the package's XML signature ("parse") counts the pass
// alone: the part is read out of the archive before the measurement starts.
int RunChild(const std::string& mode, const std::filesystem::path& package) {
    std::vector<std::uint8_t> signature;
    try {
        if (mode == "parse") signature = ReadSignaturePart(package);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKiB("VmRSS:");
    const double cpuBefore = ProcessCpuSeconds();
    try {
        if (mode == "open") {
            Open(package);
        } else if (mode == "accept") {
            AcceptPackage(package);
        } else if (mode == "parse") {
            ParseOnce(signature);
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    std::printf("figures %.6f %ld\n", cpu, StatusKiB("VmHWM:") - before);
    return 0;
}

struct ChildFigures {
    double cpuSeconds = 0;
    double growthMiB = 0;
};

std::optional<ChildFigures> MeasureInChild(const std::string& mode, const std::filesystem::path& package) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    std::string command = "'";
    command.append(self.string()).append("' ").append(kChildOption).append(" ").append(mode);
    command.append(" '").append(package.string()).append("'");
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) return std::nullopt;
    ChildFigures figures;
    long growthKiB = 0;
    int read = 0;
    char line[256];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        if (std::sscanf(line, "figures %lf %ld", &figures.cpuSeconds, &growthKiB) == 2) read = 2;
    }
    if (::pclose(child) != 0 || read != 2) return std::nullopt;
    figures.growthMiB = static_cast<double>(growthKiB) / 1024.0;
    return figures;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr int kRounds = 3;

// The medians of `rounds` measurements of each mode, taken alternately, each in a fresh process.
struct MedianFigures {
    double cpuSeconds = 0;
    double growthMiB = 0;
};
std::optional<std::map<std::string, MedianFigures>> MediansInFreshProcesses(std::initializer_list<const char*> modes,
                                                                            const std::filesystem::path& package) {
    std::map<std::string, std::vector<double>> cpu;
    std::map<std::string, std::vector<double>> growth;
    for (int round = 0; round < kRounds; ++round) {
        for (const char* mode : modes) {
            const auto figures = MeasureInChild(mode, package);
            if (!figures) {
                std::printf("the %s measurement in a fresh process failed\n", mode);
                return std::nullopt;
            }
            cpu[mode].push_back(figures->cpuSeconds);
            growth[mode].push_back(figures->growthMiB);
        }
    }
    std::map<std::string, MedianFigures> medians;
    for (const char* mode : modes) medians[mode] = {Median(cpu[mode]), Median(growth[mode])};
    return medians;
}

// The whole acceptance beside one container open, the medians side by side.
void PrintAcceptanceBesideOpen() {
    const auto medians = MediansInFreshProcesses({"open", "accept"}, Many().package);
    if (!medians) return;
    const MedianFigures& open = medians->at("open");
    const MedianFigures& accept = medians->at("accept");
    const double cpuRatio = accept.cpuSeconds / open.cpuSeconds, growthRatio = accept.growthMiB / open.growthMiB;
    std::printf("%d parts, each in a fresh process (median of %d): whole acceptance %.2f s CPU, peak resident growth "
                "%.1f MiB; one container open %.2f s CPU, %.1f MiB; ratios %.2fx CPU, %.2fx memory; aim within 1.3x: "
                "%s\n",
                kManyParts, kRounds, accept.cpuSeconds, accept.growthMiB, open.cpuSeconds, open.growthMiB, cpuRatio,
                growthRatio, cpuRatio <= 1.3 && growthRatio <= 1.3 ? "met" : "not met");
}

// The acceptance of the package with the filled signature beside one pass of the reader over
// that signature, the medians side by side.
void PrintFilledSignatureBesideParse() {
    const auto medians = MediansInFreshProcesses({"parse", "accept"}, Filled().package);
    if (!medians) return;
    const double parseCpu = medians->at("parse").cpuSeconds, acceptCpu = medians->at("accept").cpuSeconds;
    const double ratio = acceptCpu / parseCpu;
    std::printf("%d empty elements in the XML signature (%.1f MiB part), each in a fresh process (median of %d): "
                "whole acceptance %.2f s CPU; one pass of the XML reader over the part %.2f s CPU; ratio %.2fx; "
                "aim within 2.5x: %s\n",
                kFillerElements, static_cast<double>(kFillerElements) * 4.0 / (1024.0 * 1024.0), kRounds, acceptCpu,
                parseCpu, ratio, ratio <= 2.5 ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], kChildOption) == 0) return RunChild(argv[2], argv[3]);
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
    if (reporter.times.count("BM_AcceptManyParts") != 0) PrintAcceptanceBesideOpen();
    if (reporter.times.count("BM_AcceptFilledSignature") != 0) PrintFilledSignatureBesideParse();
    benchmark::Shutdown();
    return 0;
}
