/*
 * Compares the SHA-1 and SHA-256 classes with openssl's digests for data fed whole, from a stream
 * and in uneven blocks. The other tests fix the rule that a hash object yields one digest and then
 * refuses more work, and how null input and an unknown algorithm name are handled.
 */
#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/HashAlgorithm.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/tests/CryptoTestSupport.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace {

using namespace KVCore;
using namespace KVCore::Security::Cryptography;
using namespace CryptoTesting;
using Bytes = std::vector<std::uint8_t>;

// With -binary the tool writes the raw digest bytes instead of a line of hex text.
Bytes OpensslDigest(const char* digest, const Bytes& data) {
    Orvena::Testing::TempDir dir;
    WriteBytes(dir.Path() / "data", data);
    Openssl({"dgst", std::string("-") + digest, "-binary", "-out", (dir.Path() / "digest").string(),
             (dir.Path() / "data").string()});
    return ReadBytes(dir.Path() / "digest");
}

// Any name other than "sha1" gives SHA-256, so a further digest in the test values needs its own
// branch here.
std::unique_ptr<CHashAlgorithm> MakeHash(const char* digest) {
    if (std::string(digest) == "sha1") return std::make_unique<CSha1>();
    return std::make_unique<CSha256>();
}

struct HashCase {
    const char* digest;
    std::size_t size;
};

class HashKnownAnswerTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashKnownAnswerTest, EveryWayOfFeedingGivesOpensslsDigest) {
    const HashCase& c = GetParam();
    const Bytes data = Pattern(c.size, 11);
    const std::string expected = Hex(OpensslDigest(c.digest, data));

    // Each way of feeding uses a new object, since a finished one cannot be used again.
    EXPECT_EQ(Hex(MakeHash(c.digest)->ComputeHash(data)), expected);

    IO::CReadOnlyRefMemoryStream stream(data.data(), static_cast<std::uint32_t>(data.size()));
    EXPECT_EQ(Hex(MakeHash(c.digest)->ComputeHash(stream)), expected);

    auto hash = MakeHash(c.digest);
    std::size_t offset = 0;
    // The steps grow as 1, 4, 13, 40, 121 while they fit. For 64 bytes the blocks take 1, 4, 13
    // and 40, and the final call gets the last 6. With no data the loop is skipped and the final
    // call does all the work.
    for (std::size_t step = 1; offset + step <= data.size(); offset += step, step = step * 3 + 1) {
        EXPECT_TRUE(hash->TransformBlock(data.data() + offset, static_cast<std::uint32_t>(step)).empty());
    }
    EXPECT_EQ(Hex(hash->TransformFinalBlock(data.data() + offset, static_cast<std::uint32_t>(data.size() - offset))),
              expected);
}

// 64 bytes fill one SHA-256 block exactly, so the padding needs a block of its own.
INSTANTIATE_TEST_SUITE_P(Digests, HashKnownAnswerTest,
                         ::testing::Values(HashCase{"sha1", 0}, HashCase{"sha1", 3}, HashCase{"sha1", 10000},
                                           HashCase{"sha256", 0}, HashCase{"sha256", 64}, HashCase{"sha256", 10000}));

TEST(HashAlgorithmTest, OneDigestPerObject) {
    CSha256 hash;
    EXPECT_EQ(hash.GetBlockSize(), 1u);
    const Bytes data = Pattern(10);
    // Even an empty final block finishes the digest, so the data offered next must be refused.
    hash.TransformFinalBlock(nullptr, 0);
    auto again = Catch<CInvalidOperationException>([&] { hash.TransformFinalBlock(data.data(), 10); });
    EXPECT_NE(again.GetMessage().find(L"The digest is finalized, cannot add more data"), std::wstring::npos);

    CSha1 other;
    other.ComputeHash(data);
    // ComputeHash finishes the object as well, and a second call throws even though it adds no
    // bytes.
    auto second = Catch<CInvalidOperationException>([&] { other.ComputeHash(nullptr, 0); });
    EXPECT_NE(second.GetMessage().find(L"finalized"), std::wstring::npos);
}

TEST(HashAlgorithmTest, ArgumentsAndUnknownAlgorithm) {
    CSha1 hash;
    // The rejected call must leave the object usable, because the same one produces the empty
    // digest next.
    EXPECT_EQ(Catch<CArgumentNullException>([&] { hash.TransformBlock(nullptr, 1); }).GetParamName(), L"inputBuffer");
    // The empty digest: a null input with a zero count adds nothing.
    EXPECT_EQ(Hex(hash.TransformFinalBlock(nullptr, 0)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The constructor itself must reject the name, not the first use of the object.
    auto unknown = Catch<KVWin32::CWin32Exception>([] { CHashAlgorithm hash(L"NOSUCHHASH"); });
    EXPECT_EQ(static_cast<std::uint32_t>(unknown.GetCode()), 0xC0000225u);
}

}  // namespace
