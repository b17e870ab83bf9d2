/*
 * Tests the in-memory streams and the behaviour that CStream gives to its derived classes. Small
 * byte arrays go in, and results are checked through positions, lengths, buffers and exceptions,
 * which Catch fetches. CReadOnlyRefMemoryStream reads from memory the caller keeps, while
 * CReadWriteMemoryStream owns a growing buffer that can be detached. CTrickleStream, defined here,
 * delivers short reads and counts them, which makes the looping of GreedyRead and CopyTo
 * observable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"

namespace {

using namespace KVCore;
using namespace KVCore::IO;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Returns the caught exception by value so that a test can look at its message or parameter
// afterwards. Another type passes through, and no exception at all becomes a runtime_error, so
// both fail the test.
template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

TEST(MemoryStreamTest, SeekLimitsAreTheStreamEnds) {
    const auto data = Bytes("0123456789");
    CReadOnlyRefMemoryStream stream(data.data(), static_cast<std::uint32_t>(data.size()));
    // The offsets build on each other: 10, then 10 - 3 = 7, then 7 + 2 = 9. The last check expects
    // 9 again after all the refused seeks.
    EXPECT_EQ(stream.Seek(0, SeekOrigin::End), 10);
    EXPECT_EQ(stream.Seek(-3, SeekOrigin::Current), 7);
    EXPECT_EQ(stream.Seek(2, static_cast<SeekOrigin>(7)), 9);  // any other origin counts from the position

    auto after = Catch<CArgumentException>([&] { stream.Seek(1, SeekOrigin::End); });
    EXPECT_EQ(after.GetParamName(), L"offset");
    EXPECT_NE(after.GetMessage().find(L"Attempt to seek after the end of the stream"), std::wstring::npos);
    auto before = Catch<CArgumentException>([&] { stream.Seek(-1, SeekOrigin::Begin); });
    EXPECT_NE(before.GetMessage().find(L"Attempt to seek before the beginning of the stream"), std::wstring::npos);
    // 10 + INT64_MAX would overflow a signed 64-bit sum, so the limit has to be checked without
    // simply adding the offset.
    Catch<CArgumentException>([&] { stream.Seek(INT64_MAX, SeekOrigin::End); });
    Catch<CArgumentException>([&] { stream.Seek(INT64_MIN, SeekOrigin::End); });
    EXPECT_EQ(stream.GetPosition(), 9) << "a refused seek leaves the position alone";
}

TEST(MemoryStreamTest, ReadsAreBoundedByTheLength) {
    const auto data = Bytes("abcdef");
    CReadOnlyRefMemoryStream stream(data.data(), 6);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 4u);
    // Asks for 8 with only e and f left. The stream's length, not the count, bounds the copy to
    // buffer[4] and buffer[5].
    EXPECT_EQ(stream.Read(buffer + 4, 8), 2u);
    EXPECT_EQ(stream.Read(buffer, 8), 0u);
    EXPECT_EQ(std::string(buffer, buffer + 6), "abcdef");
    EXPECT_EQ(stream.GetBuffer(), data.data()) << "the read-only stream never copies";
    EXPECT_EQ(stream.GetCapabilities(), StreamCapabilities::CanRead | StreamCapabilities::CanSeek);
    EXPECT_EQ(stream.Read(nullptr, 0), 0u);
    Catch<CArgumentNullException>([&] { stream.Read(nullptr, 1); });
    Catch<CNotSupportedException>([&] { stream.Write(buffer, 1); });
}

TEST(MemoryStreamTest, ClosedStreamRefusesEverythingButItsLength) {
    const auto data = Bytes("abc");
    CReadOnlyRefMemoryStream stream(data.data(), 3);
    stream.Close();
    EXPECT_EQ(stream.GetCapabilities(), 0u);
    // The read-only stream still knows its length after Close, unlike the owning stream below,
    // whose GetLength throws.
    EXPECT_EQ(stream.GetLength(), 3);
    std::uint8_t byte;
    auto e = Catch<CInvalidOperationException>([&] { stream.Read(&byte, 1); });
    EXPECT_EQ(e.GetMessage(), L"The handle is invalid");
    Catch<CInvalidOperationException>([&] { stream.Seek(0, SeekOrigin::Begin); });
    Catch<CInvalidOperationException>([&] { stream.GetPosition(); });
    Catch<CInvalidOperationException>([&] { stream.Flush(); });

    CReadWriteMemoryStream owned;
    owned.Close();
    Catch<CInvalidOperationException>([&] { owned.GetLength(); });
    Catch<CInvalidOperationException>([&] { owned.Write(&byte, 1); });
    Catch<CInvalidOperationException>([&] { owned.DetachBuffer(); });
}

TEST(MemoryStreamTest, WriteOverwritesThenAppends) {
    CReadWriteMemoryStream stream;
    const auto ten = Bytes("0123456789");
    stream.Write(ten.data(), 10);
    stream.Seek(8, SeekOrigin::Begin);
    const auto five = Bytes("abcde");
    // Bytes 8 and 9 are overwritten and three more are appended: 8 + 5 = 13, now both length and
    // position.
    stream.Write(five.data(), 5);
    EXPECT_EQ(stream.GetLength(), 13);
    EXPECT_EQ(stream.GetPosition(), 13);
    EXPECT_EQ(std::string(stream.GetBuffer(), stream.GetBuffer() + 13), "01234567abcde");

    // A write that ends inside the data moves only the position, 2 + 2 = 4. A count of 0 changes
    // nothing, even with a null pointer.
    stream.Seek(2, SeekOrigin::Begin);
    stream.Write(five.data(), 2);
    EXPECT_EQ(stream.GetLength(), 13);
    EXPECT_EQ(stream.GetPosition(), 4);
    stream.Write(five.data(), 0);
    EXPECT_EQ(stream.GetPosition(), 4);
    stream.Write(nullptr, 0);
    EXPECT_EQ(stream.GetLength(), 13);
    Catch<CArgumentNullException>([&] { stream.Write(nullptr, 1); });
    EXPECT_EQ(stream.GetCapabilities(), 7u);
}

TEST(MemoryStreamTest, DetachBufferHandsOverTheBytesAndStaysOpen) {
    CReadWriteMemoryStream stream;
    stream.Reserve(64);
    const auto data = Bytes("xyz");
    stream.Write(data.data(), 3);
    auto bytes = stream.DetachBuffer();
    EXPECT_EQ(bytes, data);
    EXPECT_GE(bytes.capacity(), 64u) << "capacity travels with the bytes";
    EXPECT_EQ(stream.GetLength(), 0);
    EXPECT_EQ(stream.GetPosition(), 0);
    stream.Write(data.data(), 1);
    EXPECT_EQ(stream.GetLength(), 1);
}

TEST(StreamTest, TimeOutsAreUnsupportedEverywhere) {
    // The stream is open, so these refusals come from timeouts being unsupported and not from a
    // closed handle.
    CReadWriteMemoryStream stream;
    Catch<CInvalidOperationException>([&] { stream.GetReadTimeout(); });
    Catch<CInvalidOperationException>([&] { stream.GetWriteTimeout(); });
    Catch<CInvalidOperationException>([&] { stream.SetReadTimeout(StreamTimeout(1)); });
    Catch<CInvalidOperationException>([&] { stream.SetWriteTimeout(StreamTimeout(1)); });
}

// A stream that hands out at most `step` bytes a read, as pipes and inflaters do.
class CTrickleStream final : public CStream {
public:
    CTrickleStream(std::vector<std::uint8_t> data, std::uint32_t step) : m_data(std::move(data)), m_step(step) {}
    void Close() override {}
    void Flush() override {}
    std::uint32_t GetCapabilities() override { return StreamCapabilities::CanRead; }
    std::int64_t GetLength() override { return static_cast<std::int64_t>(m_data.size()); }
    std::wstring GetName() override { return {}; }
    std::int64_t GetPosition() override { return static_cast<std::int64_t>(m_position); }
    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        ++reads;
        // The smallest of request, step and rest decides, and 0 means the end. The explicit size_t
        // is needed because the listed values differ in type.
        const std::size_t n = std::min<std::size_t>({count, m_step, m_data.size() - m_position});
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        return static_cast<std::uint32_t>(n);
    }
    std::int64_t Seek(std::int64_t, SeekOrigin) override { return 0; }
    void Write(const void*, std::uint32_t) override {}
    int reads = 0;

private:
    std::vector<std::uint8_t> m_data;
    std::uint32_t m_step;
    std::size_t m_position = 0;
};

TEST(StreamTest, GreedyReadFillsAcrossShortReads) {
    std::vector<std::uint8_t> data(10000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    CTrickleStream stream(data, 333);
    std::vector<std::uint8_t> out(46);
    EXPECT_EQ(stream.GreedyRead(out.data(), 46), 46u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    out.resize(20000);
    // 9954 bytes are left, and at 333 per read that takes at least 30 reads, so a single call has
    // to loop. The request for 20000 stops short at the end of the data.
    EXPECT_EQ(stream.GreedyRead(out.data(), 20000), 10000u - 46u);
    EXPECT_EQ(stream.GreedyRead(out.data(), 0), 0u);
    EXPECT_EQ(stream.GreedyRead(nullptr, 0), 0u);
    Catch<CArgumentNullException>([&] { stream.GreedyRead(nullptr, 1); });
}

TEST(StreamTest, CopyToCopiesTheRestInPages) {
    std::vector<std::uint8_t> data(10000, 0x5A);
    data[9999] = 1;
    CReadOnlyRefMemoryStream source(data.data(), 10000);
    // Starting at 100 shows that CopyTo begins at the current position: 10000 - 100 = 9900 bytes
    // arrive, and the marker from index 9999 lands at 9899.
    source.Seek(100, SeekOrigin::Begin);
    CReadWriteMemoryStream destination;
    source.CopyTo(destination);
    EXPECT_EQ(destination.GetLength(), 9900);
    EXPECT_EQ(destination.GetBuffer()[9899], 1);

    // A step above the data size takes the trickle away, so the copy's own page size decides: 4096
    // + 4096 + 1808 = 10000, then a read of 0.
    CTrickleStream counted(data, 100000);
    CReadWriteMemoryStream sink;
    counted.CopyTo(sink);
    EXPECT_EQ(counted.reads, 4) << "three 4,096-byte pages and the final empty read";
}

}  // namespace
