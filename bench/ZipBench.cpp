// The ZIP archive on a 200 MB entry: inflating it through the archive beside zlib's own inflate
// loop over the same bytes and beside `unzip -p`, and writing the archive beside a plain raw
// deflate of the same data and beside `zip`. After the run it prints the ratios of the times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"
#include "Platform/TestSupport/TestSupport.h"
#include "bench/BenchSupport.h"

namespace {

using KVCore::IO::Compression::CZipArchive;
using KVCore::IO::Compression::ZipArchiveMode;

// 209,715,200 bytes. The size is cast to 32 bits for AddEntry and for zlib's avail_in, so it has
// to stay below 4 GiB.
constexpr std::size_t kEntrySize = 200u * 1024 * 1024;
constexpr const wchar_t* kEntryName = L"data.bin";

// One machine and one 200 MB sample for the whole run: log-like text lines with random numbers
// and ids, which deflate to roughly a third, as the packages' patches and manifests do.
struct Fixture {
    Orvena::Testing::ScopedPlatformRoot root;
    std::vector<std::uint8_t> data;
    std::filesystem::path folder;
    std::filesystem::path archive;
    std::filesystem::path dataFile;
    // Where the entry's compressed bytes begin in bench.zip; BM_ZlibInflate seeks here to skip the
    // ZIP header.
    off_t deflateOffset = 0;

    Fixture() {
        folder = root.Path() / "drive_c";
        std::filesystem::create_directories(folder);
        archive = folder / "bench.zip";
        dataFile = folder / "data.bin";

        data.reserve(kEntrySize);
        // The fixed seed gives the same sample in every run, so times from different runs compare
        // the same data.
        std::mt19937_64 random(7);
        static const char* words[] = {"patch", "deploy", "vendor", "sandbox", "status", "KB", "install", "reboot"};
        char line[160];
        while (data.size() < kEntrySize) {
            const std::uint64_t r = random();
            // One random number feeds the whole line: the low 32 bits as hex, three words chosen
            // by bits 0-2, 8-10 and 40-42, and the number above bit 20. A hex field ending in d
            // (13) gives 13 % 8 = 5, so the first word is "KB". The longest line is 49 characters,
            // well within the buffer, so n is the full length written.
            const int n = std::snprintf(line, sizeof(line), "%08llx %s %s %llu %s\r\n",
                                        static_cast<unsigned long long>(r & 0xFFFFFFFF), words[r % 8],
                                        words[(r >> 8) % 8], static_cast<unsigned long long>(r >> 20),
                                        words[(r >> 40) % 8]);
            data.insert(data.end(), line, line + n);
        }
        // The last line usually runs past the target; cutting it makes the size exactly
        // kEntrySize, which the inflate benchmarks check their totals against.
        data.resize(kEntrySize);
        // The plain copy is the input of the zip command.
        Orvena::Testing::WriteFile(dataFile, std::string(data.begin(), data.end()));

        CZipArchive zip(L"C:\\bench.zip", ZipArchiveMode::Create);
        zip.AddEntry(kEntryName, data.data(), static_cast<std::uint32_t>(data.size()), true);
        // The header is read back from the file just below while zip is still open, so the commit
        // has to come first.
        zip.Commit();

        // One entry at offset 0: its data follows the 30-byte local header, name and extra field.
        const std::string head = Orvena::Testing::ReadFile(archive).substr(0, 30);
        // Reads a little-endian 16-bit field. The casts keep bytes of 0x80 and above from being
        // sign-extended.
        const auto u16 = [&](int at) { return static_cast<unsigned char>(head[at]) | (static_cast<unsigned char>(head[at + 1]) << 8); };
        // The local header holds the name length at 26 and the extra field length at 28. With the
        // 8-byte name data.bin and no extra field, the data would start at 30 + 8 + 0 = 38.
        deflateOffset = 30 + u16(26) + u16(28);
    }
};

// Built by whichever benchmark calls it first. Each one calls it ahead of its timed loop, so
// generating the sample and its archive is not measured.
Fixture& Sample() {
    static Fixture fixture;
    return fixture;
}

// The argument is the size of the read buffer. Opening the archive and finding the entry are
// repeated in each pass and are part of the time.
void BM_ArchiveInflate(benchmark::State& state) {
    Fixture& fixture = Sample();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        CZipArchive zip(L"C:\\bench.zip", ZipArchiveMode::Read);
        auto entry = zip.GetEntry(kEntryName);
        std::size_t total = 0;
        // A read of 0 bytes ends the loop; the total then shows whether the entry came out at its
        // full length.
        while (std::uint32_t n = entry->GetStream().Read(buffer.data(), static_cast<std::uint32_t>(buffer.size())))
            total += n;
        if (total != fixture.data.size()) state.SkipWithError("short entry");
    }
    // Counts uncompressed bytes, as the other benchmarks here do, so their throughputs can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}
// main looks these runs up by name and argument, so a changed size has to be changed there too.
BENCHMARK(BM_ArchiveInflate)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// zlib's own loop (as in its zpipe example) over the same compressed bytes of the same file.
void BM_ZlibInflate(benchmark::State& state) {
    Fixture& fixture = Sample();
    std::vector<std::uint8_t> in(16384);
    std::vector<std::uint8_t> out(65536);
    for (auto _ : state) {
        const int fd = ::open(fixture.archive.c_str(), O_RDONLY | O_CLOEXEC);
        ::lseek(fd, fixture.deflateOffset, SEEK_SET);
        // Zeroed fields make zlib use its default allocators and start without input. The negative
        // window bits below select raw deflate data with a 32 KiB window, because a ZIP entry has
        // no zlib header or checksum trailer.
        z_stream stream{};
        inflateInit2(&stream, -15);
        std::size_t total = 0;
        int result = Z_OK;
        // The last read may run past the entry into the archive's directory. Inflate finds the end
        // of the stream by itself, so those bytes are left unused.
        while (result != Z_STREAM_END) {
            const ssize_t got = ::read(fd, in.data(), in.size());
            if (got <= 0) break;
            stream.next_in = in.data();
            stream.avail_in = static_cast<uInt>(got);
            do {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                result = inflate(&stream, Z_NO_FLUSH);
                // Adds what this call produced: with 1,536 bytes of the 65,536 left free, 64,000.
                total += out.size() - stream.avail_out;
            } while (stream.avail_out == 0 && result == Z_OK);
            if (result != Z_OK && result != Z_STREAM_END) break;
        }
        inflateEnd(&stream);
        ::close(fd);
        if (total != fixture.data.size()) state.SkipWithError("zlib inflate failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UnzipPipe(benchmark::State& state) {
    Fixture& fixture = Sample();
    for (auto _ : state) {
        // Runs in the sample's folder, so the relative names resolve there. The time includes
        // starting the process.
        if (!BenchSupport::RunQuietly({"unzip", "-p", "bench.zip", "data.bin"}, fixture.folder)) {
            state.SkipWithError("unzip failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}
// Wall-clock time matters here, since the work is done in a child process and would not show in
// this process's CPU time.
BENCHMARK(BM_UnzipPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ArchiveWrite(benchmark::State& state) {
    Fixture& fixture = Sample();
    for (auto _ : state) {
        // The archive object lives inside the loop, so its construction and destruction are timed
        // along with the entry and the commit.
        CZipArchive zip(L"C:\\written.zip", ZipArchiveMode::Create);
        zip.AddEntry(kEntryName, fixture.data.data(), static_cast<std::uint32_t>(fixture.data.size()), true);
        zip.Commit();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}
BENCHMARK(BM_ArchiveWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Raw deflate of the same data at the same level into a file, 16 KiB at a time.
void BM_ZlibDeflate(benchmark::State& state) {
    Fixture& fixture = Sample();
    std::vector<std::uint8_t> out(16384);
    const auto path = fixture.folder / "deflated.raw";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        z_stream stream{};
        // Level 6 matches the -6 given to the zip command, and the negative window bits again
        // leave out the zlib header and trailer.
        deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        stream.next_in = fixture.data.data();
        stream.avail_in = static_cast<uInt>(fixture.data.size());
        int result = Z_OK;
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            // All the input is supplied at once, so Z_FINISH is right from the first call: Z_OK
            // means the output buffer filled up and more is to come, Z_STREAM_END that the data is
            // complete. A failed write replaces the result, which ends the loop and marks the run
            // as failed.
            result = deflate(&stream, Z_FINISH);
            if (::write(fd, out.data(), out.size() - stream.avail_out) < 0) result = Z_ERRNO;
        } while (result == Z_OK);
        // Frees the compressor state that each pass allocates, after a failure too. The fsync that
        // follows is inside the timed loop, so this baseline includes bringing the file to disk.
        deflateEnd(&stream);
        ::fsync(fd);
        ::close(fd);
        if (result != Z_STREAM_END) state.SkipWithError("zlib deflate failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}
BENCHMARK(BM_ZlibDeflate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ZipCommand(benchmark::State& state) {
    Fixture& fixture = Sample();
    for (auto _ : state) {
        // zip updates an archive that already exists, so the old one is removed to make each pass
        // create it anew.
        std::filesystem::remove(fixture.folder / "zipped.zip");
        if (!BenchSupport::RunQuietly({"zip", "-q", "-6", "zipped.zip", "data.bin"}, fixture.folder)) {
            state.SkipWithError("zip failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}
BENCHMARK(BM_ZipCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

// Initialize takes the benchmark flags out of the arguments, and whatever is left over ends the
// program with 1. The reporter has to outlive the run, because the ratios are printed from what it
// gathered.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchSupport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both read sizes are set against both inflate baselines, which makes four comparisons; the
    // two for writing follow.
    for (const char* ours : {"BM_ArchiveInflate/4096", "BM_ArchiveInflate/65536"}) {
        BenchSupport::PrintRatio(reporter, ours, "BM_ZlibInflate");
        BenchSupport::PrintRatio(reporter, ours, "BM_UnzipPipe");
    }
    BenchSupport::PrintRatio(reporter, "BM_ArchiveWrite", "BM_ZlibDeflate");
    BenchSupport::PrintRatio(reporter, "BM_ArchiveWrite", "BM_ZipCommand");
    benchmark::Shutdown();
    return 0;
}
