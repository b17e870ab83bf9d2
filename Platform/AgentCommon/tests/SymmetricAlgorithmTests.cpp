#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/AgentCommon/SymmetricAlgorithm.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::DerivePasswordBytes;
using Orvena::Common::SymmetricAlgorithm;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<std::uint8_t> Sequence(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// Exposes the derived key material to compare it with outside tools.
class InspectableAlgorithm : public SymmetricAlgorithm {
public:
    std::string KeyHex() const { return Hex(_key.data(), static_cast<std::size_t>(_keyLength)); }
    std::string IvHex() const { return Hex(_iv.data(), static_cast<std::size_t>(_ivLength)); }
};

TEST(SymmetricAlgorithmTest, DefaultsToAes256CbcAndCopiesItsState) {
    const Orvena::Common::SymmetricAlgorithm aes;
    EXPECT_EQ(aes.Cipher(), EVP_aes_256_cbc());
    Orvena::Common::SymmetricAlgorithm other(EVP_des_ede3_cbc());
    other = aes;
    EXPECT_EQ(other.Cipher(), EVP_aes_256_cbc());
}

// Expected values were computed with an independent implementation of the derivation (Python's
// hashlib); the first 32 bytes of each also equal PBKDF1-SHA-256 with the same count.
TEST(SymmetricAlgorithmTest, DerivationMatchesIndependentlyComputedValues) {
    struct Case {
        std::vector<std::uint8_t> password;
        std::vector<std::uint8_t> salt;
        std::int32_t iterations;
        std::size_t offset;
        std::size_t length;
        const char* expected;
    };
    const std::vector<Case> cases{
        {Bytes("password"), Bytes("saltsalt"), 1000, 0, 48,
         "4c694f466b05876b5e8dc42c9f4c9365e08058daafd41790003e673efc8dd515"
         "fa7cff44358b048a6807925c6a6add49"},
        {Sequence(100), Sequence(10), 1000, 0, 48,
         "6654087e1adad54bac6e4816e7f5e3d8a15098d797bdc2e55475aa2139ef3ba7"
         "22058adcf955c778839e95b286d63b55"},
        {{}, {}, 2, 0, 48,
         "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"
         "0c6f0efb340fa85ce438cbec1c33861e"},
        {Bytes("abc"), {}, 1, 0, 40, "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358d5c98f18fad150ba"},
        // Blocks 9 to 11 and 99 to 100: one-, two- and three-digit block numbers.
        {Bytes("key"), Bytes("NaCl"), 5, 32 * 9, 96,
         "5f3d8442d81747ed5f578d0b88e035dddbabdcda3c88a838f0b52f8ed7003a2f"
         "7f954295c879dfbc6abef48542c007b51daa7521230493785a0d74deb84b6f53"
         "6a646dfe5094214ce211c0529b7f4d2c9d57580b3217b6513added4a88b2c5b0"},
        {Bytes("key"), Bytes("NaCl"), 5, 32 * 99, 64,
         "12ba7d1274ece2835b2bfdcea8d7f0360eed269b7991db68973bf1c50a1fecad"
         "ab61bcdc0d1119d1faebcbe22b61c55b5158130b7e0ff925071c5b3b6becfda6"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> output(c.offset + c.length);
        ASSERT_TRUE(DerivePasswordBytes(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(),
                                        c.iterations, output.data(), output.size()));
        EXPECT_EQ(Hex(output.data() + c.offset, c.length), c.expected) << c.iterations << " " << c.offset;
    }

    InspectableAlgorithm aes;
    const auto password = Bytes("password");
    const auto salt = Bytes("saltsalt");
    ASSERT_TRUE(aes.PasswordDeriveBytes(password.data(), password.size(), salt.data(), salt.size(), 1000));
    EXPECT_EQ(aes.KeyHex(), "4c694f466b05876b5e8dc42c9f4c9365e08058daafd41790003e673efc8dd515");
    EXPECT_EQ(aes.IvHex(), "fa7cff44358b048a6807925c6a6add49");
}

TEST(SymmetricAlgorithmTest, DerivationRefusesWhatItCannotProduce) {
    std::vector<std::uint8_t> output(32 * 1001);
    const auto password = Bytes("p");
    EXPECT_FALSE(DerivePasswordBytes(password.data(), 1, nullptr, 0, 0, output.data(), 32));
    EXPECT_FALSE(DerivePasswordBytes(password.data(), 1, nullptr, 0, -5, output.data(), 32));
    EXPECT_TRUE(DerivePasswordBytes(password.data(), 1, nullptr, 0, 3, output.data(), 32 * 1000));
    EXPECT_FALSE(DerivePasswordBytes(password.data(), 1, nullptr, 0, 3, output.data(), 32 * 1000 + 1));

    SymmetricAlgorithm aes;
    EXPECT_FALSE(aes.PasswordDeriveBytes(password.data(), 1, nullptr, 0, 0));
    EXPECT_FALSE(aes.Initialize(SymmetricAlgorithm::Encrypt, false));  // no key material
}

TEST(SymmetricAlgorithmTest, ProcessReportsEveryFailureAndProducesNothingThen) {
    const auto password = Bytes("password");
    const auto salt = Bytes("saltsalt");
    const std::string text = "<Configuration><profile id=\"7\"/></Configuration>";
    std::vector<std::uint8_t> cipher(text.size() + 256);
    std::size_t produced = 99;

    SymmetricAlgorithm aes;
    EXPECT_FALSE(aes.Process(Bytes(text).data(), text.size(), cipher.data(), cipher.size(), produced));
    EXPECT_EQ(produced, 0u);
    ASSERT_TRUE(aes.PasswordDeriveBytes(password.data(), password.size(), salt.data(), salt.size(), 1000));
    EXPECT_FALSE(aes.Initialize(static_cast<SymmetricAlgorithm::Mode>(7), false));
    ASSERT_TRUE(aes.Initialize(SymmetricAlgorithm::Encrypt, false));
    // No room for the padding block.
    EXPECT_FALSE(aes.Process(Bytes(text).data(), text.size(), cipher.data(), text.size(), produced));
    ASSERT_TRUE(aes.Process(Bytes(text).data(), text.size(), cipher.data(), cipher.size(), produced));
    EXPECT_EQ(produced % 16, 0u);
    EXPECT_GT(produced, text.size());
    cipher.resize(produced);

    SymmetricAlgorithm reader;
    ASSERT_TRUE(reader.PasswordDeriveBytes(password.data(), password.size(), salt.data(), salt.size(), 1000));
    ASSERT_TRUE(reader.Initialize(SymmetricAlgorithm::Decrypt, true));
    std::vector<std::uint8_t> plain(cipher.size() + 256);
    ASSERT_TRUE(reader.Process(cipher.data(), cipher.size(), plain.data(), plain.size(), produced));
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(produced)), text);

    // Without the padding check the last block comes back as it is, padding included.
    ASSERT_TRUE(reader.Initialize(SymmetricAlgorithm::Decrypt, false));
    ASSERT_TRUE(reader.Process(cipher.data(), cipher.size(), plain.data(), plain.size(), produced));
    EXPECT_EQ(produced, cipher.size());

    // A cut cipher text fails; a wrong key fails its padding check (a tiny share of wrong keys
    // does pass it, which is why readers parse what comes out). Either way nothing is produced.
    ASSERT_TRUE(reader.Initialize(SymmetricAlgorithm::Decrypt, true));
    EXPECT_FALSE(reader.Process(cipher.data(), cipher.size() - 1, plain.data(), plain.size(), produced));
    EXPECT_EQ(produced, 0u);
    SymmetricAlgorithm wrong;
    const auto otherSalt = Bytes("saltsalu");
    ASSERT_TRUE(wrong.PasswordDeriveBytes(password.data(), password.size(), otherSalt.data(), otherSalt.size(), 1000));
    ASSERT_TRUE(wrong.Initialize(SymmetricAlgorithm::Decrypt, true));
    EXPECT_FALSE(wrong.Process(cipher.data(), cipher.size(), plain.data(), plain.size(), produced));
    EXPECT_EQ(produced, 0u);
}

// The cipher text is plain AES-256-CBC with PKCS#7 padding: the openssl tool reads it and
// writes what we read.
TEST(SymmetricAlgorithmTest, InteroperatesWithTheOpensslTool) {
    Orvena::Testing::TempDir dir;
    const auto password = Bytes("password");
    const auto salt = Bytes("saltsalt");
    InspectableAlgorithm aes;
    ASSERT_TRUE(aes.PasswordDeriveBytes(password.data(), password.size(), salt.data(), salt.size(), 1000));
    ASSERT_TRUE(aes.Initialize(SymmetricAlgorithm::Encrypt, false));
    const std::string text(1000, 'x');
    std::vector<std::uint8_t> cipher(text.size() + 256);
    std::size_t produced = 0;
    ASSERT_TRUE(aes.Process(Bytes(text).data(), text.size(), cipher.data(), cipher.size(), produced));
    Orvena::Testing::WriteFile(dir.Path() / "ours.bin", std::string(cipher.begin(), cipher.begin() + produced));

    auto result = Orvena::Testing::RunProcess(
        "/usr/bin/openssl", {"enc", "-d", "-aes-256-cbc", "-K", aes.KeyHex(), "-iv", aes.IvHex(), "-in",
                             (dir.Path() / "ours.bin").string(), "-out", (dir.Path() / "ours.txt").string()});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(Orvena::Testing::ReadFile(dir.Path() / "ours.txt"), text);

    Orvena::Testing::WriteFile(dir.Path() / "theirs.txt", "written by the tool\n");
    result = Orvena::Testing::RunProcess(
        "/usr/bin/openssl", {"enc", "-aes-256-cbc", "-K", aes.KeyHex(), "-iv", aes.IvHex(), "-in",
                             (dir.Path() / "theirs.txt").string(), "-out", (dir.Path() / "theirs.bin").string()});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const std::string theirs = Orvena::Testing::ReadFile(dir.Path() / "theirs.bin");
    ASSERT_TRUE(aes.Initialize(SymmetricAlgorithm::Decrypt, true));
    std::vector<std::uint8_t> plain(theirs.size() + 256);
    ASSERT_TRUE(aes.Process(Bytes(theirs).data(), theirs.size(), plain.data(), plain.size(), produced));
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(produced)), "written by the tool\n");
}

}  // namespace
