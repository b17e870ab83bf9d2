#pragma once
// The common library's cipher wrapper: a cipher, its key and initialisation vector and the
// direction. A plain value: a copy carries the whole state. Key derivation, initialisation and
// processing come with the configuration file's encryption.
#include <array>
#include <cstdint>

#include <openssl/types.h>

namespace Orvena::Common {

class SymmetricAlgorithm {
public:
    enum Mode : std::int32_t { Decrypt = 0, Encrypt = 1, NotInitialized = -1 };
    static constexpr std::size_t kMaxKeyLength = 64;
    static constexpr std::size_t kMaxIvLength = 16;

    // AES-256-CBC.
    SymmetricAlgorithm();
    explicit SymmetricAlgorithm(const EVP_CIPHER* cipher);
    SymmetricAlgorithm(const SymmetricAlgorithm&) = default;
    SymmetricAlgorithm& operator=(const SymmetricAlgorithm&);

    const EVP_CIPHER* Cipher() const { return _cipher; }

protected:
    const EVP_CIPHER* _cipher;
    std::array<std::uint8_t, kMaxKeyLength> _key{};
    std::array<std::uint8_t, kMaxIvLength> _iv{};
    std::int32_t _keyLength = 0;
    std::int32_t _ivLength = 0;
    Mode _mode = NotInitialized;
};

}  // namespace Orvena::Common
