#include "Platform/AgentCommon/SymmetricAlgorithm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace Orvena::Common {
namespace {

constexpr std::size_t kDigestLength = 32;  // SHA-256
// Block numbers are written as at most three decimal digits.
constexpr std::size_t kMaxBlocks = 1000;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// H(first || second) into `digest`.
bool Digest(EVP_MD_CTX* context, const std::uint8_t* first, std::size_t firstLength, const std::uint8_t* second,
            std::size_t secondLength, std::uint8_t* digest) {
    unsigned int length = 0;
    return EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
           (firstLength == 0 || EVP_DigestUpdate(context, first, firstLength) == 1) &&
           (secondLength == 0 || EVP_DigestUpdate(context, second, secondLength) == 1) &&
           EVP_DigestFinal_ex(context, digest, &length) == 1 && length == kDigestLength;
}

}  // namespace

bool DerivePasswordBytes(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                         std::size_t saltLength, std::int32_t iterations, std::uint8_t* output, std::size_t length) {
    if (iterations < 1 || (passwordLength > 0 && password == nullptr) || (saltLength > 0 && salt == nullptr) ||
        (length > 0 && output == nullptr))
        return false;
    const std::size_t blocks = (length + kDigestLength - 1) / kDigestLength;
    if (blocks > kMaxBlocks) return false;
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context) return false;

    std::uint8_t base[kDigestLength];
    if (!Digest(context.get(), password, passwordLength, salt, saltLength, base)) return false;
    for (std::int32_t i = 1; i < iterations - 1; ++i) {
        if (!Digest(context.get(), base, sizeof(base), nullptr, 0, base)) return false;
    }

    std::vector<std::uint8_t> material(blocks * kDigestLength);
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::string prefix = block == 0 ? std::string() : std::to_string(block);
        if (!Digest(context.get(), reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size(), base,
                    sizeof(base), material.data() + block * kDigestLength)) {
            OPENSSL_cleanse(material.data(), material.size());
            OPENSSL_cleanse(base, sizeof(base));
            return false;
        }
    }
    std::copy_n(material.begin(), length, output);
    OPENSSL_cleanse(material.data(), material.size());
    OPENSSL_cleanse(base, sizeof(base));
    return true;
}

SymmetricAlgorithm::SymmetricAlgorithm() : SymmetricAlgorithm(EVP_aes_256_cbc()) {}

SymmetricAlgorithm::SymmetricAlgorithm(const EVP_CIPHER* cipher) : _cipher(cipher) {}

SymmetricAlgorithm& SymmetricAlgorithm::operator=(const SymmetricAlgorithm&) = default;

bool SymmetricAlgorithm::PasswordDeriveBytes(const std::uint8_t* password, std::size_t passwordLength,
                                             const std::uint8_t* salt, std::size_t saltLength,
                                             std::int32_t iterations) {
    _mode = NotInitialized;
    _keyLength = 0;
    _ivLength = 0;
    if (_cipher == nullptr) return false;
    const int keyLength = EVP_CIPHER_get_key_length(_cipher);
    const int ivLength = EVP_CIPHER_get_iv_length(_cipher);
    if (keyLength <= 0 || ivLength < 0 || static_cast<std::size_t>(keyLength) > kMaxKeyLength ||
        static_cast<std::size_t>(ivLength) > kMaxIvLength)
        return false;
    std::array<std::uint8_t, kMaxKeyLength + kMaxIvLength> material{};
    const std::size_t total = static_cast<std::size_t>(keyLength) + static_cast<std::size_t>(ivLength);
    if (!DerivePasswordBytes(password, passwordLength, salt, saltLength, iterations, material.data(), total))
        return false;
    std::copy_n(material.begin(), keyLength, _key.begin());
    std::copy_n(material.begin() + keyLength, ivLength, _iv.begin());
    OPENSSL_cleanse(material.data(), material.size());
    _keyLength = keyLength;
    _ivLength = ivLength;
    return true;
}

bool SymmetricAlgorithm::Initialize(Mode mode, bool checkPadding) {
    if (_keyLength <= 0 || (mode != Encrypt && mode != Decrypt)) {
        _mode = NotInitialized;
        return false;
    }
    _mode = mode;
    _checkPadding = checkPadding;
    return true;
}

bool SymmetricAlgorithm::Process(const std::uint8_t* input, std::size_t inputLength, std::uint8_t* output,
                                 std::size_t outputCapacity, std::size_t& produced) const {
    produced = 0;
    if (_mode == NotInitialized || _cipher == nullptr || output == nullptr || (inputLength > 0 && input == nullptr))
        return false;
    const int blockSize = EVP_CIPHER_get_block_size(_cipher);
    if (blockSize <= 0 || inputLength > static_cast<std::size_t>(INT_MAX - blockSize) ||
        outputCapacity < inputLength + static_cast<std::size_t>(blockSize))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) return false;
    const int encrypt = _mode == Encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(context.get(), _cipher, nullptr, _key.data(), _iv.data(), encrypt) != 1) return false;
    if (EVP_CIPHER_CTX_set_padding(context.get(), (encrypt == 1 || _checkPadding) ? 1 : 0) != 1) return false;
    int updated = 0;
    if (EVP_CipherUpdate(context.get(), output, &updated, input, static_cast<int>(inputLength)) != 1) {
        OPENSSL_cleanse(output, outputCapacity);
        return false;
    }
    int finished = 0;
    if (EVP_CipherFinal_ex(context.get(), output + updated, &finished) != 1) {
        // Half-decrypted bytes never reach the caller.
        OPENSSL_cleanse(output, outputCapacity);
        return false;
    }
    produced = static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished);
    return true;
}

}  // namespace Orvena::Common
