/*
 * Checks the crypto stream against the openssl tool in both directions: the tool's ciphertext must
 * read back as the plaintext, and plaintext written through the stream must become the tool's
 * ciphertext. The parameterised tests repeat this for AES and DES with several data sizes and
 * chunk patterns, since the caller's chunks must not affect the result. The remaining tests cover
 * constructor arguments, the operations a read stream refuses, the state after Close, and a hash
 * used as the transform.
 */
#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoStream.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/HashAlgorithm.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SymmetricAlgorithm.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/tests/CryptoTestSupport.h"

namespace {

using namespace KVCore;
using namespace KVCore::Security::Cryptography;
using namespace CryptoTesting;
using Bytes = std::vector<std::uint8_t>;

// The same hex text goes to openssl and, through FromHex, to the transform, so both sides share
// one key. The 64 digits are the 32 bytes AES-256 needs.
const char* kAesKey = "603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f";
const char* kAesIv = "000102030405060708090a0b0c0d0e0f";
const char* kDesKey = "133457799bbcdff1";
const char* kDesIv = "0102030405060708";

// chunks must not be empty, because its size is used as a modulus, and must not hold 0: a zero
// chunk would end the read loop early and could stall the write loop.
struct StreamCase {
    bool des;
    std::size_t size;
    std::vector<std::uint32_t> chunks;  // repeated in turn
};

// With -K and -iv the tool derives nothing from a password and writes no salt header, so the file
// is pure CBC output. It pads by default: 16 AES bytes become 32, and empty input becomes 16.
Bytes OpensslEncrypt(bool des, const Bytes& plain) {
    Orvena::Testing::TempDir dir;
    WriteBytes(dir.Path() / "plain", plain);
    std::vector<std::string> args = {"enc", des ? "-des-cbc" : "-aes-256-cbc", "-K", des ? kDesKey : kAesKey,
                                     "-iv", des ? kDesIv : kAesIv, "-in", (dir.Path() / "plain").string(),
                                     "-out", (dir.Path() / "cipher").string()};
    // OpenSSL 3 keeps single DES in its legacy provider. Naming a provider turns off the implicit
    // loading of the default one, so both are named.
    if (des) args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    Openssl(args);
    return ReadBytes(dir.Path() / "cipher");
}

// The sizes 64 and 128 match the IV lengths in bits, 8 bytes for DES and 16 for AES.
std::unique_ptr<ICryptoTransform> Transform(bool des, bool encrypt) {
    const Bytes key = FromHex(des ? kDesKey : kAesKey);
    const Bytes iv = FromHex(des ? kDesIv : kAesIv);
    return des ? CDes::CreateTransform(key, iv, 64, encrypt) : CAes::CreateTransform(key, iv, 128, encrypt);
}

class CryptoStreamChunkTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CryptoStreamChunkTest, ReadModeDecryptsOpensslOutputInAnyChunks) {
    const StreamCase& c = GetParam();
    const Bytes plain = Pattern(c.size, 5);
    const Bytes cipher = OpensslEncrypt(c.des, plain);

    CCryptoStream stream(std::make_unique<IO::CReadOnlyRefMemoryStream>(cipher.data(), static_cast<std::uint32_t>(cipher.size())),
                         Transform(c.des, false), CryptoStreamMode::Read);
    Bytes out;
    // A read may return less than asked, so only 0 ends the loop. For the empty case the first
    // read must already return 0, as the ciphertext holds nothing but padding.
    for (std::size_t turn = 0;; ++turn) {
        const std::uint32_t chunk = c.chunks[turn % c.chunks.size()];
        // The filler makes bytes that are counted as read but never written show up as a mismatch
        // in the final comparison.
        Bytes buffer(chunk, 0xEE);
        const std::uint32_t read = stream.Read(buffer.data(), chunk);
        ASSERT_LE(read, chunk);
        if (read == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + read);
        // Stops the test if the stream hands out padding or never reports its end.
        ASSERT_LE(out.size(), plain.size());
    }
    EXPECT_EQ(out, plain);
    Bytes more(16);
    EXPECT_EQ(stream.Read(more.data(), 16), 0u) << "reading after the end gives nothing";
}

TEST_P(CryptoStreamChunkTest, WriteModeEncryptsToOpensslOutputInAnyChunks) {
    const StreamCase& c = GetParam();
    const Bytes plain = Pattern(c.size, 5);
    const Bytes expected = OpensslEncrypt(c.des, plain);

    auto inner = std::make_unique<IO::CReadWriteMemoryStream>();
    // The stream takes ownership of the inner stream, so this pointer is good only while the
    // stream object lives. It is used after Close, which must therefore leave the inner object in
    // place.
    IO::CReadWriteMemoryStream* target = inner.get();
    CCryptoStream stream(std::move(inner), Transform(c.des, true), CryptoStreamMode::Write);
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < plain.size(); ++turn) {
        // The last chunk is cut to what remains. With 5000 bytes and chunks 4096, 33 and 15, the
        // fourth turn asks for 4096 again and writes 856.
        const std::uint32_t chunk =
            static_cast<std::uint32_t>(std::min<std::size_t>(c.chunks[turn % c.chunks.size()], plain.size() - offset));
        stream.Write(plain.data() + offset, chunk);
        offset += chunk;
    }
    // The last padded block can only be made once the input is known to have ended, so the output
    // is complete only after Close. With empty input the loop writes nothing and Close alone must
    // produce the padding block.
    stream.Close();
    const auto written = target->DetachBuffer();
    EXPECT_EQ(Hex(Bytes(written.begin(), written.end())), Hex(expected));
}

// The sizes cover no data, exact blocks and one byte past a block; the chunks cover single bytes,
// pieces that straddle block boundaries and a request larger than all the data.
INSTANTIATE_TEST_SUITE_P(
    Chunks, CryptoStreamChunkTest,
    ::testing::Values(StreamCase{false, 0, {7}}, StreamCase{false, 16, {16}}, StreamCase{false, 17, {1}},
                      StreamCase{false, 5000, {1, 3, 16, 17, 100, 4096}}, StreamCase{false, 5000, {4096, 33, 15}},
                      StreamCase{false, 4096, {10000}}, StreamCase{true, 5000, {1, 7, 8, 9, 64, 1000}},
                      StreamCase{true, 8, {3, 5}}));

TEST(CryptoStreamTest, ConstructionChecks) {
    Bytes data(16);
    // Factories rather than objects, because each constructor call consumes the stream and
    // transform it is given.
    auto readable = [&] { return std::make_unique<IO::CReadOnlyRefMemoryStream>(data.data(), 16); };
    auto aes = [] { return Transform(false, true); };
    EXPECT_EQ(Catch<CArgumentNullException>([&] { CCryptoStream(nullptr, aes(), CryptoStreamMode::Read); }).GetParamName(),
              L"stream");
    EXPECT_EQ(Catch<CArgumentNullException>([&] { CCryptoStream(readable(), nullptr, CryptoStreamMode::Read); })
                  .GetParamName(),
              L"transform");
    auto write = Catch<CArgumentException>([&] { CCryptoStream(readable(), aes(), CryptoStreamMode::Write); });
    EXPECT_NE(write.GetMessage().find(L"Stream must be writeable"), std::wstring::npos);
    // An undefined mode is reported with the text "Unknown" as its actual value, not with the
    // number 5.
    auto mode = Catch<CArgumentOutOfRangeException>(
        [&] { CCryptoStream(readable(), aes(), static_cast<CryptoStreamMode>(5)); });
    EXPECT_EQ(mode.GetParamName(), L"mode");
    EXPECT_EQ(mode.GetActualValue(), L"Unknown");
}

TEST(CryptoStreamTest, UnsupportedOperationsAndClosedState) {
    Bytes data = Pattern(32);
    // The pattern is not real ciphertext. That does not matter here, as the only read before Close
    // asks for zero bytes.
    CCryptoStream stream(std::make_unique<IO::CReadOnlyRefMemoryStream>(data.data(), 32), Transform(false, false),
                         CryptoStreamMode::Read);
    EXPECT_EQ(stream.GetCapabilities(), IO::StreamCapabilities::CanRead);
    Catch<CNotSupportedException>([&] { stream.GetLength(); });
    Catch<CNotSupportedException>([&] { stream.GetPosition(); });
    Catch<CNotSupportedException>([&] { stream.Seek(0, IO::SeekOrigin::Begin); });
    auto write = Catch<CInvalidOperationException>([&] { stream.Write(data.data(), 1); });
    EXPECT_NE(write.GetMessage().find(L"Cannot write to the stream"), std::wstring::npos);
    // A null buffer is accepted when the count is zero.
    EXPECT_EQ(stream.Read(nullptr, 0), 0u);

    stream.Close();
    EXPECT_EQ(stream.GetCapabilities(), 0u);
    // While the stream was open, Write complained about the mode. Now it must report the closed
    // handle, so the closed state takes precedence over the mode.
    for (auto action : std::vector<std::function<void()>>{[&] { stream.Read(data.data(), 1); },
                                                          [&] { stream.Write(data.data(), 1); },
                                                          [&] { stream.Flush(); }}) {
        auto closed = Catch<CInvalidOperationException>(action);
        EXPECT_NE(closed.GetMessage().find(L"The handle is invalid"), std::wstring::npos);
    }
}

TEST(CryptoStreamTest, HashTransformThroughAWriteStream) {
    const Bytes data = Pattern(1000);
    auto inner = std::make_unique<IO::CReadWriteMemoryStream>();
    IO::CReadWriteMemoryStream* target = inner.get();
    {
        // A hash returns nothing from its ordinary blocks, so the two writes leave the target
        // empty of data and only Close puts the 20 digest bytes there.
        CCryptoStream stream(std::move(inner), std::make_unique<CSha1>(), CryptoStreamMode::Write);
        stream.Write(data.data(), 400);
        stream.Write(data.data() + 400, 600);
        stream.Close();
        // The final block of a hash is its digest.
        EXPECT_EQ(Hex(Bytes(target->GetBuffer(), target->GetBuffer() + target->GetLength())),
                  Hex(CSha1().ComputeHash(data)));
    }
}

}  // namespace
