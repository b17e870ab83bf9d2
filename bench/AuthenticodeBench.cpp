// Checking the signature of a 200 MB signed PE file beside `osslsigncode verify` of the same
// file with the same trusted root. After the run it prints the ratio of the times.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Lib/SignatureVerifier/Authenticode.h"
#include "Lib/SignatureVerifier/PublisherNames.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/TestSupport.h"
#include "bench/BenchSupport.h"

namespace {

constexpr int kSectionSize = 200 * 1024 * 1024;

// The platform root is declared first, so it exists before the constructor asks it for a path and
// is destroyed last.
struct Fixture {
    Orvena::Testing::ScopedPlatformRoot root;
    std::filesystem::path folder;
    std::filesystem::path signedFile;

    Fixture() {
        folder = root.Path() / "drive_c";
        std::filesystem::create_directories(folder);
        const auto& certificates = Orvena::Testing::GetCodeSigningCertificates();
        // The root certificate is trusted only after the scoped platform root exists, and before
        // the first check, whose GoodDigest result is expected from a file signed under that root.
        Orvena::Testing::TrustRootCertificate(certificates.Der("root"));
        Orvena::Testing::MakePe(folder / "plain.exe", kSectionSize);
        signedFile = folder / "signed.exe";
        Orvena::Testing::SignPe(folder / "plain.exe", signedFile, "publisher");
    }
};

// The static is built on the first call, so the large file is made and signed once, outside the
// timed loops, and both benchmarks check the same bytes.
Fixture& Sample() {
    static Fixture fixture;
    return fixture;
}

void BM_IsSignedByOneOf(benchmark::State& state) {
    Fixture& fixture = Sample();
    const std::vector<const wchar_t*> subjects(authenticode::MakerPublisherNames.begin(),
                                               authenticode::MakerPublisherNames.end());
    for (auto _ : state) {
        if (authenticode::IsSignedByOneOf(fixture.signedFile.wstring(), subjects, {}) !=
            authenticode::VerificationResult::GoodDigest) {
            state.SkipWithError("not GoodDigest");
        }
    }
    // The cast keeps the product in 64 bits: 11 iterations would already give 2,306,867,200 bytes,
    // more than a 32-bit int holds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSectionSize);
}
BENCHMARK(BM_IsSignedByOneOf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Each iteration starts a new process, so its start-up is part of the baseline's time.
void BM_OsslsigncodeVerify(benchmark::State& state) {
    Fixture& fixture = Sample();
    const auto root = Orvena::Testing::GetCodeSigningCertificates().Pem("root").string();
    for (auto _ : state) {
        if (!BenchSupport::RunQuietly({"osslsigncode", "verify", "-CAfile", root, "-in", fixture.signedFile.string()},
                                      fixture.folder)) {
            state.SkipWithError("osslsigncode verify failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSectionSize);
}
// Wall time is needed here because the work runs in a child process, which this process's CPU time
// leaves out.
BENCHMARK(BM_OsslsigncodeVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchSupport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must equal the reporter's keys, which hold the function name and arguments but not
    // the iteration or real-time suffixes shown on the console. If a filter left one benchmark
    // out, no ratio is printed.
    BenchSupport::PrintRatio(reporter, "BM_IsSignedByOneOf", "BM_OsslsigncodeVerify");
    benchmark::Shutdown();
    return 0;
}
