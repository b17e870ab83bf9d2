// A 1 GiB file from a file share through the file-set download (throttle -1: the copy yields
// once per progress step), beside cp of the same file in the same run. Aim: at most 1.3x cp.
// Every timed copy starts from the same state, the source read into the cache and nothing left
// to write back, so neither side pays for the other's (or the fixture's) pages.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Lib/FileDownloader/FileDownloader.h"
#include "Platform/TestSupport/TestSupport.h"

extern char** environ;

namespace {

constexpr std::uint64_t kFileBytes = 1024ull * 1024 * 1024;

struct Fixture {
    Orvena::Testing::ScopedPlatformRoot root;
    std::filesystem::path share = root.Path() / "unc" / "srv" / "share";
    std::filesystem::path dest = root.Path() / "drive_c" / "dest";

    Fixture() {
        std::filesystem::create_directories(share);
        std::filesystem::create_directories(dest);
        std::ofstream out(share / "big.bin", std::ios::binary);
        std::string chunk(1 << 20, 'x');
        for (std::uint64_t written = 0; written < kFileBytes; written += chunk.size()) out.write(chunk.data(), chunk.size());
    }
    ~Fixture() {
        std::filesystem::remove(share / "big.bin");
        std::filesystem::remove(dest / "big.bin");
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

double seconds[2];  // [cp]

void Settle(const std::filesystem::path& source) {
    std::ifstream in(source, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
    ::sync();
}

void BM_FileSet(benchmark::State& state) {
    Shared();
    for (auto _ : state) {
        auto set = std::make_shared<fileDownloader::CFileSet>();
        auto file = std::make_shared<fileDownloader::CDownloadableFile>();
        file->destinationFolder = L"C:\\dest";
        file->fileName = L"big.bin";
        set->files.push_back(file);
        auto download = std::make_shared<fileDownloader::CFileSetDownload>(set, true, -1);
        download->sources.push_back(std::make_shared<fileDownloader::CDownloadSource>(L"file://srv/share", L"distro"));
        // Both sides copy to a fresh destination, as cp does after the remove below.
        std::filesystem::remove(Shared().dest / "big.bin");
        Settle(Shared().share / "big.bin");
        const auto start = std::chrono::steady_clock::now();
        download->StartFileSet();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (file->result != 0) state.SkipWithError("copy failed");
        state.SetIterationTime(elapsed);
        seconds[0] += elapsed;
    }
}
BENCHMARK(BM_FileSet)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Cp(benchmark::State& state) {
    Fixture& fixture = Shared();
    for (auto _ : state) {
        std::filesystem::remove(fixture.dest / "big.bin");
        std::string source = (fixture.share / "big.bin").string();
        std::string target = (fixture.dest / "big.bin").string();
        std::string program = "/bin/cp";
        char* argv[] = {program.data(), source.data(), target.data(), nullptr};
        Settle(fixture.share / "big.bin");
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) state.SkipWithError("no cp");
        int status = 0;
        waitpid(pid, &status, 0);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
        state.SetIterationTime(elapsed);
        seconds[1] += elapsed;
    }
}
BENCHMARK(BM_Cp)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (seconds[1] > 0) std::printf("time file set/cp %.2f (aim <= 1.3)\n", seconds[0] / seconds[1]);
    return 0;
}
