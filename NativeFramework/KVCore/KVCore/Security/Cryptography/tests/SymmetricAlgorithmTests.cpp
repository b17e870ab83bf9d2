/*
 * Checks the AES and DES transforms against the openssl tool, then their chaining, padding and
 * argument rules, and finally key and IV handling and the random number generator. A CipherCase
 * describes one cipher, key, IV and size; Make turns it into a transform, and OpensslEncrypt
 * produces the reference bytes for the same values. Tests that need no reference build a
 * CipherCase by hand just to call Make. Failures are taken through Catch, which hands back the
 * exception so that its parameter name, message or code can be compared.
 */
#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/RandomNumberGenerator.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SymmetricAlgorithm.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/tests/CryptoTestSupport.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace {

using namespace KVCore;
using namespace KVCore::Security::Cryptography;
using namespace CryptoTesting;
using Bytes = std::vector<std::uint8_t>;

// One row of the known answer test. The cipherSize is the padded length: 17 plain bytes under AES
// give 32, and 16 also give 32, because a full last block is followed by a whole block of padding.
struct CipherCase {
    const char* opensslCipher;
    bool des;
    const char* keyHex;
    const char* ivHex;
    std::size_t plainSize;
    std::size_t cipherSize;
};

// Reference cipher text from the openssl tool for the same key, IV and plain text.
Bytes OpensslEncrypt(const CipherCase& c, const Bytes& plain) {
    Orvena::Testing::TempDir dir;
    WriteBytes(dir.Path() / "plain", plain);
    // Passing -K and -iv gives openssl the raw key and IV in hex, so no password derivation takes
    // part. The enc command pads by default, which the final block of the transform must match.
    std::vector<std::string> args = {"enc", std::string("-") + c.opensslCipher, "-K", c.keyHex, "-iv", c.ivHex,
                                     "-in", (dir.Path() / "plain").string(), "-out", (dir.Path() / "cipher").string()};
    // OpenSSL 3 keeps single DES in its legacy provider. Naming one provider stops the default one
    // from loading by itself, so both are named.
    if (c.des) args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    Openssl(args);
    return ReadBytes(dir.Path() / "cipher");
}

std::unique_ptr<ICryptoTransform> Make(const CipherCase& c, bool encrypt) {
    const Bytes key = FromHex(c.keyHex);
    const Bytes iv = FromHex(c.ivHex);
    // The third argument is the block size in bits, 64 for DES and 128 for AES. The AES variant
    // follows from the key length: 32 hex digits make a 16-byte key, 64 make a 32-byte key.
    return c.des ? CDes::CreateTransform(key, iv, 64, encrypt) : CAes::CreateTransform(key, iv, 128, encrypt);
}

class CipherKnownAnswerTest : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherKnownAnswerTest, FinalBlockMatchesOpensslAndDecryptsBack) {
    const CipherCase& c = GetParam();
    const Bytes plain = Pattern(c.plainSize);
    const Bytes expected = OpensslEncrypt(c, plain);
    // Checks the table and the tool before the transform is judged, so a wrong row stops here
    // instead of looking like a cipher error.
    ASSERT_EQ(expected.size(), c.cipherSize);

    // An empty input still needs a buffer: a null one is refused.
    static const std::uint8_t none = 0;
    const std::uint8_t* input = plain.empty() ? &none : plain.data();
    auto encryptor = Make(c, true);
    const Bytes cipher = encryptor->TransformFinalBlock(input, static_cast<std::uint32_t>(plain.size()));
    EXPECT_EQ(Hex(cipher), Hex(expected));
    // After the final block the chain starts over: the same transform gives the same bytes.
    EXPECT_EQ(Hex(encryptor->TransformFinalBlock(input, static_cast<std::uint32_t>(plain.size()))), Hex(expected));

    // Decryption starts from the openssl bytes, not from the encryptor's output, so a mistake made
    // in both directions cannot cancel itself out. The second call shows that the decryptor also
    // starts over after a final block.
    auto decryptor = Make(c, false);
    EXPECT_EQ(decryptor->TransformFinalBlock(expected.data(), static_cast<std::uint32_t>(expected.size())), plain);
    EXPECT_EQ(decryptor->TransformFinalBlock(expected.data(), static_cast<std::uint32_t>(expected.size())), plain);
}

// The sizes cover empty input, whole blocks, partial blocks and long input. 1000 bytes give 1008
// under both ciphers for different reasons: AES rounds 62.5 blocks up to 63, while DES has 125
// whole blocks and adds a 126th of padding.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, CipherKnownAnswerTest,
    ::testing::Values(
        CipherCase{"aes-256-cbc", false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                   "0f0e0d0c0b0a09080706050403020100", 0, 16},
        CipherCase{"aes-256-cbc", false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                   "0f0e0d0c0b0a09080706050403020100", 16, 32},
        CipherCase{"aes-256-cbc", false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                   "0f0e0d0c0b0a09080706050403020100", 17, 32},
        CipherCase{"aes-256-cbc", false, "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677",
                   "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", 1000, 1008},
        CipherCase{"aes-128-cbc", false, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", 33, 48},
        CipherCase{"des-cbc", true, "133457799bbcdff1", "0102030405060708", 0, 8},
        CipherCase{"des-cbc", true, "133457799bbcdff1", "0102030405060708", 8, 16},
        CipherCase{"des-cbc", true, "133457799bbcdff1", "0102030405060708", 9, 16},
        CipherCase{"des-cbc", true, "0e329232ea6d0d73", "f0e1d2c3b4a59687", 1000, 1008}));

TEST(CipherTransformTest, BlockCallsContinueOneChain) {
    // Make does not read the two sizes, so they stay 0 here and in the tests below.
    const CipherCase c{"aes-256-cbc", false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                       "0f0e0d0c0b0a09080706050403020100", 0, 0};
    const Bytes plain = Pattern(70);
    auto whole = Make(c, true);
    const Bytes expected = whole->TransformFinalBlock(plain.data(), 70);

    auto split = Make(c, true);
    // The 70 bytes go in as 32, 16 and 22. Joined, the three results must equal the single call,
    // which holds only if each call continues from the last cipher block of the one before. The
    // final 22 bytes pad to 32, so the total is 80.
    Bytes cipher = split->TransformBlock(plain.data(), 32);
    const Bytes second = split->TransformBlock(plain.data() + 32, 16);
    const Bytes last = split->TransformFinalBlock(plain.data() + 48, 22);
    cipher.insert(cipher.end(), second.begin(), second.end());
    cipher.insert(cipher.end(), last.begin(), last.end());
    EXPECT_EQ(cipher, expected);

    // The decryptor holds the last block back: it may be the padded one.
    auto decryptor = Make(c, false);
    EXPECT_TRUE(decryptor->TransformBlock(expected.data(), 16).empty());
    // 48 bytes go in and 48 come out: the block held back before plus the first two of these
    // three. The third is now held back in turn.
    Bytes plainBack = decryptor->TransformBlock(expected.data() + 16, 48);
    EXPECT_EQ(plainBack.size(), 48u);
    // The last 16 cipher bytes join the held block to make 32, from which 10 bytes of padding are
    // dropped. That leaves 22, and 48 + 22 gives back the 70 plain bytes.
    const Bytes tail = decryptor->TransformFinalBlock(expected.data() + 64, static_cast<std::uint32_t>(expected.size() - 64));
    plainBack.insert(plainBack.end(), tail.begin(), tail.end());
    EXPECT_EQ(plainBack, plain);
}

TEST(CipherTransformTest, NonFinalCountMustBeWholeBlocks) {
    const CipherCase c{"des-cbc", true, "133457799bbcdff1", "0102030405060708", 0, 0};
    const Bytes data = Pattern(24);
    for (bool encrypt : {true, false}) {
        auto transform = Make(c, encrypt);
        // Zero is refused although it is a multiple of the block size; 7 and 9 lie on either side
        // of the 8-byte DES block.
        for (std::uint32_t count : {0u, 7u, 9u}) {
            auto e = Catch<CArgumentException>([&] { transform->TransformBlock(data.data(), count); });
            EXPECT_EQ(e.GetParamName(), L"inputBufferSize");
            EXPECT_NE(e.GetMessage().find(L"Invalid count. Must be a multiple of the block size."), std::wstring::npos);
        }
        auto null = Catch<CArgumentNullException>([&] { transform->TransformBlock(nullptr, 8); });
        EXPECT_EQ(null.GetParamName(), L"inputBuffer");
    }
    auto decryptor = Make(c, false);
    // The final call may take a partial block when encrypting, since padding fills it, but cipher
    // text must come in whole blocks, and 5 bytes are not one.
    Catch<CArgumentException>([&] { decryptor->TransformFinalBlock(data.data(), 5); });
}

TEST(CipherTransformTest, BadPaddingFailsTheFinalBlock) {
    const CipherCase c{"aes-256-cbc", false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                       "0f0e0d0c0b0a09080706050403020100", 0, 0};
    // Two whole blocks encrypted without padding: the last plain byte, 0, is no valid padding.
    Bytes plain = Pattern(32, 3);
    plain.back() = 0;
    const Bytes cipher = Make(c, true)->TransformBlock(plain.data(), 32);
    auto decryptor = Make(c, false);
    // Key and IV are the ones used to encrypt, so the blocks decrypt correctly and the padding
    // check is what fails.
    auto e = Catch<KVWin32::CWin32Exception>([&] { decryptor->TransformFinalBlock(cipher.data(), 32); });
    EXPECT_EQ(static_cast<std::uint32_t>(e.GetCode()), 0xC000003Eu);
}

TEST(CipherTransformTest, KeyOfWrongLengthIsRefusedByThePlatform) {
    // AES takes keys of 16, 24 or 32 bytes, so 20 fits none. The IV has the right length, which
    // leaves the key as the cause. CreateTransform reports this as a Win32 failure, while SetKey
    // below refuses the same length with an argument exception.
    const Bytes key(20, 1);
    const Bytes iv(16, 0);
    Catch<KVWin32::CWin32Exception>([&] { CAes::CreateTransform(key, iv, 128, true); });
}

TEST(SymmetricAlgorithmTest, KeyAndIvChecks) {
    CAes aes;
    EXPECT_EQ(aes.GetBlockSize(), 128);
    EXPECT_EQ(aes.GetKeySize(), 256);
    EXPECT_EQ(aes.GetMode(), 1);
    auto empty = Catch<CArgumentException>([&] { aes.SetKey(Bytes()); });
    EXPECT_EQ(empty.GetParamName(), L"key");
    auto size = Catch<CArgumentException>([&] { aes.SetKey(Bytes(20, 1)); });
    EXPECT_NE(size.GetMessage().find(L"Invalid key size"), std::wstring::npos);
    // Setting a key also sets the key size, in bits: 16 bytes turn the initial 256 into 128.
    aes.SetKey(Bytes(16, 1));
    EXPECT_EQ(aes.GetKeySize(), 128);
    // The IV must be as long as a block, 16 bytes for AES, whatever the key size.
    auto iv = Catch<CArgumentException>([&] { aes.SetIV(Bytes(8, 0)); });
    EXPECT_EQ(iv.GetParamName(), L"iv");
    EXPECT_EQ(iv.GetMessage().find(L"Invalid"), std::wstring::npos) << "the IV length error has no message";
    Catch<CArgumentException>([&] { aes.SetIV(Bytes()); });

    CDes des;
    EXPECT_EQ(des.GetBlockSize(), 64);
    // 16 bytes were a good key for AES above, but DES takes 8.
    auto desSize = Catch<CArgumentException>([&] { des.SetKey(Bytes(16, 1)); });
    EXPECT_NE(desSize.GetMessage().find(L"Invalid key size"), std::wstring::npos);
    des.SetKey(Bytes(8, 1));
    des.SetIV(Bytes(8, 2));
}

TEST(SymmetricAlgorithmTest, TransformsWithoutArgumentsGenerateKeyAndIv) {
    CAes aes;
    // Called without arguments, this leaves the generated key and IV in the object.
    // CreateDecryptor below has to pick up the same pair for the round trip to work.
    auto encryptor = aes.CreateEncryptor();
    ASSERT_EQ(aes.GetKey().size(), 32u);
    ASSERT_EQ(aes.GetIV().size(), 16u);
    const Bytes plain = Pattern(50);
    const Bytes cipher = encryptor->TransformFinalBlock(plain.data(), 50);
    EXPECT_EQ(aes.CreateDecryptor()->TransformFinalBlock(cipher.data(), static_cast<std::uint32_t>(cipher.size())), plain);

    CAes other;
    // A fixed key would pass the round trip above, so the keys of two objects are compared as
    // well.
    EXPECT_NE(Hex(Bytes(other.GetKey().begin(), other.GetKey().end())),
              Hex(Bytes(aes.GetKey().begin(), aes.GetKey().end())));
}

TEST(RandomNumberGeneratorTest, FillsAndChecksArguments) {
    CRandomNumberGenerator random;
    Bytes a(32, 0), b(32, 0);
    random.GetBytes(a.data(), 32);
    random.GetBytes(b.data(), 32);
    // Two 32-byte draws are equal by chance once in 2^256, so equality means that the buffers were
    // not filled with fresh bytes.
    EXPECT_NE(a, b);
    // Each bad argument is paired with a good one, a valid pointer with size 0 and then a null
    // pointer with size 4, so each check is met alone.
    auto empty = Catch<CArgumentException>([&] { random.GetBytes(a.data(), 0); });
    EXPECT_EQ(empty.GetParamName(), L"dataSize");
    EXPECT_NE(empty.GetMessage().find(L"Cannot be empty"), std::wstring::npos);
    EXPECT_EQ(Catch<CArgumentNullException>([&] { random.GetBytes(nullptr, 4); }).GetParamName(), L"data");
}

}  // namespace
