/*
 * Drives the deflate stream in both directions over in-memory streams and checks bytes, errors and
 * state. Compress pushes sample data through a deflater into a growing sink, Decompress pulls it
 * back in reads of a chosen size, and the round-trip tests compare the two ends. One test takes
 * its input from the gzip program instead, so that a mistake made alike in both directions still
 * shows. The remaining tests feed broken data or call the stream in the wrong mode or after Close,
 * and Catch hands them the exception to inspect.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/DeflateStream.h"
#include "NativeFramework/KVCore/KVCore/IO/IOException.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace KVCore;
using namespace KVCore::IO;
using namespace KVCore::IO::Compression;
using Bytes = std::vector<std::uint8_t>;

// Text-like data that compresses, with a stretch of noise that does not.
Bytes SampleData(std::size_t size) {
    // The fixed seed gives the same bytes on every run. Words fill the first half and raw random
    // bytes the rest.
    Bytes data;
    data.reserve(size);
    std::mt19937 random(42);
    const std::string words[] = {"package ", "deploy ", "patch ", "sandbox ", "\r\n", "vendor "};
    while (data.size() < size / 2) {
        const auto& word = words[random() % 6];
        data.insert(data.end(), word.begin(), word.end());
    }
    while (data.size() < size) data.push_back(static_cast<std::uint8_t>(random()));
    // The word loop can overshoot a very small size: for 2 it appends one whole word of up to 8
    // bytes, and this cuts the result back to 2.
    data.resize(size);
    return data;
}

Bytes Compress(const Bytes& data, bool gzip = false) {
    CReadWriteMemoryStream sink;
    {
        // The deflater only borrows the sink here, so it lives in an inner scope and is gone
        // before the buffer is detached.
        CDeflateStream deflater(&sink, CompressionMode::Compress, gzip);
        // Written in uneven pieces, as callers do.
        std::size_t offset = 0;
        // The pieces grow as 1, 4, 13, 40 and so on, and the last is cut to what remains. Empty
        // data skips the loop, so Close alone produces the output.
        for (std::size_t piece = 1; offset < data.size(); piece = piece * 3 + 1) {
            const std::size_t n = std::min(piece, data.size() - offset);
            deflater.Write(data.data() + offset, static_cast<std::uint32_t>(n));
            offset += n;
        }
        deflater.Close();
    }
    return sink.DetachBuffer();
}

Bytes Decompress(const Bytes& compressed, std::uint32_t step, bool gzip = false) {
    // This overload takes the source over by unique_ptr; other tests pass a plain pointer and keep
    // the stream themselves.
    auto source = std::make_unique<CReadOnlyRefMemoryStream>(compressed.data(), static_cast<std::uint32_t>(compressed.size()));
    CDeflateStream inflater(std::move(source), CompressionMode::Decompress, gzip);
    Bytes out;
    std::vector<std::uint8_t> buffer(step);
    while (std::uint32_t n = inflater.Read(buffer.data(), step)) out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    // One more read after the loop has seen 0 must give 0 again, not an error or stale bytes.
    EXPECT_EQ(inflater.Read(buffer.data(), step), 0u) << "the end stays the end";
    return out;
}

// Runs the action and returns a copy of the exception, so that the caller can check its code and
// text. An exception of another type passes through and fails the test.
template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    // Thrown outside the try block, so the handler above cannot take it for the expected
    // exception.
    throw std::runtime_error("expected exception not thrown");
}

TEST(DeflateStreamTest, CompressingNothingWritesTheEmptyFinalBlock) {
    CReadWriteMemoryStream sink;
    CDeflateStream deflater(&sink, CompressionMode::Compress);
    deflater.Flush();
    EXPECT_EQ(sink.GetLength(), 0) << "Flush forces no output";
    deflater.Close();
    // The second Close must not append another final block, which the exact comparison below would
    // show.
    deflater.Close();
    // Read from the lowest bit, 0x03 is the final-block bit 1 and the type fixed Huffman; the
    // seven zero bits after them are the end-of-block code. That makes 10 bits, padded to two
    // bytes.
    EXPECT_EQ(sink.DetachBuffer(), (Bytes{0x03, 0x00}));
    EXPECT_EQ(deflater.GetCapabilities(), 0u);
}

TEST(DeflateStreamTest, RoundTripsInAnyReadSize) {
    const Bytes data = SampleData(300000);
    const Bytes compressed = Compress(data);
    EXPECT_LT(compressed.size(), data.size());
    // A step of 1 makes the inflater stop and resume after every byte; 1000000 asks for more than
    // the whole 300000 bytes at once.
    for (std::uint32_t step : {1u, 7u, 16384u, 1000000u}) EXPECT_EQ(Decompress(compressed, step), data) << step;

    const Bytes gzipped = Compress(data, true);
    ASSERT_GE(gzipped.size(), 2u);
    EXPECT_EQ(gzipped[0], 0x1F);
    EXPECT_EQ(gzipped[1], 0x8B);
    EXPECT_EQ(Decompress(gzipped, 4096, true), data);
}

TEST(DeflateStreamTest, ReadsAnotherImplementationsRawDeflate) {
    // GNU gzip has a deflate implementation of its own; its member without header and trailer
    // is a raw deflate stream.
    Orvena::Testing::TempDir dir;
    const Bytes data = SampleData(100000);
    Orvena::Testing::WriteFile(dir.Path() / "data", std::string(data.begin(), data.end()));
    // With -n gzip stores neither name nor time, so its header has the fixed length of 10 bytes
    // that the slice below relies on.
    const auto result = Orvena::Testing::RunProcess(
        "/bin/sh", {"-c", "cd \"$1\" && gzip -9 -n -c data > data.gz", "sh", dir.Path().string()}, {}, 60);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const std::string gz = Orvena::Testing::ReadFile(dir.Path() / "data.gz");
    ASSERT_GT(gz.size(), 18u);
    // Drops the 10 header bytes and the 8 trailer bytes (CRC-32 and size). The check for more than
    // 18 bytes keeps this range valid.
    const Bytes raw(gz.begin() + 10, gz.end() - 8);
    EXPECT_EQ(Decompress(raw, 1, false), data);
    EXPECT_EQ(Decompress(raw, 65536, false), data);
}

TEST(DeflateStreamTest, CorruptAndTruncatedDataThrowZlibCodes) {
    // In the first case the bits after the block header decode to a copy of length 3 from distance
    // 1, with no output yet to copy from. In the second the two type bits are 11, which deflate
    // reserves.
    const struct {
        Bytes data;
        const wchar_t* message;
    } corrupt[] = {
        {{0x03, 0x02, 0x00}, L"invalid distance too far back"},
        {{0xFF, 0xFF}, L"invalid block type"},
    };
    for (const auto& c : corrupt) {
        auto e = Catch<CIOException>([&] { Decompress(c.data, 100); });
        // zlib's Z_DATA_ERROR.
        EXPECT_EQ(e.GetCode(), -3);
        // Words first, zlib's own after them; the code stays out of the text an operator reads.
        EXPECT_EQ(e.GetMessage(), L"the compressed data is corrupt (" + std::wstring(c.message) + L")");
    }

    const Bytes data = SampleData(50000);
    Bytes truncated = Compress(data);
    truncated.resize(truncated.size() / 2);
    CReadOnlyRefMemoryStream source(truncated.data(), static_cast<std::uint32_t>(truncated.size()));
    CDeflateStream inflater(&source, CompressionMode::Decompress);
    std::vector<std::uint8_t> buffer(1000);
    // Counted outside the lambda, because the loop in it ends only by the exception and the count
    // must outlive that.
    std::size_t produced = 0;
    auto e = Catch<CIOException>([&] {
        while (true) produced += inflater.Read(buffer.data(), 1000);
    });
    // zlib's Z_BUF_ERROR: the input ran out before the final block ended, which is told apart from
    // corrupt data (-3).
    EXPECT_EQ(e.GetCode(), -5);
    EXPECT_GT(produced, 0u) << "the bytes before the cut come out first";
}

TEST(DeflateStreamTest, DestroyingWithoutCloseFinishesTheData) {
    const Bytes data = SampleData(20000);
    CReadWriteMemoryStream sink;
    {
        CDeflateStream deflater(&sink, CompressionMode::Compress);
        // No Close follows, so the destructor at the end of this scope has to write what is still
        // pending and the final block.
        deflater.Write(data.data(), static_cast<std::uint32_t>(data.size()));
    }
    EXPECT_EQ(Decompress(sink.DetachBuffer(), 4096), data);
}

TEST(DeflateStreamTest, ModeAndStateChecks) {
    const std::uint8_t bytes[4] = {};
    CReadOnlyRefMemoryStream readOnly(bytes, 4);
    auto e = Catch<CArgumentException>([&] { CDeflateStream(&readOnly, CompressionMode::Compress); });
    EXPECT_EQ(e.GetParamName(), L"mode");
    EXPECT_NE(e.GetMessage().find(L"Stream must be writable when mode is 'Compress'"), std::wstring::npos);

    CReadWriteMemoryStream closed;
    // Closing takes away the ability to read, so the constructor refuses the stream just as it
    // refuses one of the wrong kind.
    closed.Close();
    e = Catch<CArgumentException>([&] { CDeflateStream(&closed, CompressionMode::Decompress); });
    EXPECT_NE(e.GetMessage().find(L"Stream must be readable when mode is 'Decompress'"), std::wstring::npos);

    CReadWriteMemoryStream sink;
    auto range = Catch<CArgumentOutOfRangeException>([&] { CDeflateStream(&sink, static_cast<CompressionMode>(7)); });
    EXPECT_EQ(range.GetParamName(), L"mode");
    EXPECT_EQ(range.GetActualValue(), L"Unknown");
    // The borrowing and the owning constructor each have to refuse null.
    Catch<CArgumentNullException>([&] { CDeflateStream(static_cast<CStream*>(nullptr), CompressionMode::Compress); });
    Catch<CArgumentNullException>([&] { CDeflateStream(std::unique_ptr<CStream>(), CompressionMode::Decompress); });

    CDeflateStream deflater(&sink, CompressionMode::Compress);
    EXPECT_EQ(deflater.GetCapabilities(), StreamCapabilities::CanWrite);
    std::uint8_t buffer[4];
    EXPECT_EQ(Catch<CInvalidOperationException>([&] { deflater.Read(buffer, 4); }).GetMessage(),
              L"Cannot read from the compression stream");
    Catch<CNotSupportedException>([&] { deflater.GetLength(); });
    Catch<CNotSupportedException>([&] { deflater.GetPosition(); });
    Catch<CNotSupportedException>([&] { deflater.Seek(0, SeekOrigin::Begin); });
    EXPECT_EQ(deflater.GetName(), L"");
    deflater.Close();
    // The actions are wrapped in std::function because two lambdas have different types and could
    // not share one list.
    for (auto action : {std::function<void()>([&] { deflater.Write(buffer, 4); }),
                        std::function<void()>([&] { deflater.Flush(); })}) {
        EXPECT_EQ(Catch<CInvalidOperationException>(action).GetMessage(), L"The handle is invalid");
    }

    CReadOnlyRefMemoryStream source(bytes, 4);
    CDeflateStream inflater(&source, CompressionMode::Decompress);
    EXPECT_EQ(inflater.GetCapabilities(), StreamCapabilities::CanRead);
    EXPECT_EQ(Catch<CInvalidOperationException>([&] { inflater.Write(buffer, 4); }).GetMessage(),
              L"Cannot write to the decompression stream");
    // A request for no bytes returns 0 on an open inflater; after Close a read throws instead.
    EXPECT_EQ(inflater.Read(buffer, 0), 0u);
    inflater.Close();
    EXPECT_EQ(Catch<CInvalidOperationException>([&] { inflater.Read(buffer, 4); }).GetMessage(),
              L"The handle is invalid");
}

}  // namespace
