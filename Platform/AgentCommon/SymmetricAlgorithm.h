#pragma once
// The common library's cipher wrapper: a cipher, its key and initialisation vector and the
// direction. A plain value: a copy carries the whole state.
//
// Use: PasswordDeriveBytes (key and IV from a password), Initialize (direction), then one
// Process call over the whole message. Every step reports failure by its result; nothing is
// produced from a cipher that is not ready.
#include <array>
#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

namespace Orvena::Common {

// The password derivation behind SymmetricAlgorithm::PasswordDeriveBytes, over SHA-256:
//   base     = H^(iterations-1)(password || salt)   (H applied at least once)
//   block 0  = H(base)                              (so the first block is PBKDF1 with `iterations`)
//   block k  = H(decimal text of k || base)         k = 1 .. 999
// and the output is the blocks one after the other, cut to `length`. False (and nothing
// written) when `iterations` < 1, when more than 1000 blocks would be needed or a digest
// fails.
bool DerivePasswordBytes(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                         std::size_t saltLength, std::int32_t iterations, std::uint8_t* output, std::size_t length);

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

    // Takes the cipher's key and then its IV from one run of DerivePasswordBytes. Leaves the
    // algorithm uninitialised; false when the derivation fails or the cipher needs more key
    // material than the wrapper holds.
    bool PasswordDeriveBytes(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                             std::size_t saltLength, std::int32_t iterations);

    // Chooses the direction. `checkPadding` matters for decryption: true checks and removes
    // the padding of the last block (a wrong key or damaged text then fails Process), false
    // returns the decrypted blocks as they are, padding included. Encryption always pads.
    // False without key material or for an unknown mode.
    bool Initialize(Mode mode, bool checkPadding);

    // Runs the whole message through the cipher into `output`, which must hold at least
    // `inputLength` plus one cipher block; `produced` receives the number of bytes written.
    // False (and `produced` 0) when not initialised, when `output` is too small or the cipher
    // fails, for example on bad padding.
    bool Process(const std::uint8_t* input, std::size_t inputLength, std::uint8_t* output,
                 std::size_t outputCapacity, std::size_t& produced) const;

protected:
    const EVP_CIPHER* _cipher;
    std::array<std::uint8_t, kMaxKeyLength> _key{};
    std::array<std::uint8_t, kMaxIvLength> _iv{};
    std::int32_t _keyLength = 0;
    std::int32_t _ivLength = 0;
    Mode _mode = NotInitialized;
    bool _checkPadding = false;
};

}  // namespace Orvena::Common
