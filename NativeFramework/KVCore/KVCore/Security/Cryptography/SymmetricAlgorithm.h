#pragma once
// Block ciphers (AES and DES), always in CBC mode with PKCS #7 padding on the last block, in
// the symmetric-algorithm / crypto-transform pattern: an algorithm object holds the key and
// IV and makes encrypting or decrypting transforms.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoTransform.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SecureByteVector.h"

namespace KVCore::Security::Cryptography {

// Base of the two cipher transforms. One transform keeps one CBC chain: each call continues
// where the last one ended, and a final call brings the chain back to the initial IV, so the
// same transform can process several messages in turn.
class CCipherTransform : public ICryptoTransform {
public:
    ~CCipherTransform() override;
    CCipherTransform(const CCipherTransform&) = delete;
    CCipherTransform& operator=(const CCipherTransform&) = delete;

    std::uint32_t GetBlockSize() override;
    std::vector<std::uint8_t> TransformBlock(const std::uint8_t* input, std::uint32_t count) override;
    std::vector<std::uint8_t> TransformFinalBlock(const std::uint8_t* input, std::uint32_t count) override;

protected:
    struct Impl;
    // Opens the algorithm ("AES" or "DES") and imports the key. Platform failures throw
    // CWin32Exception with the returned status; key and IV lengths are the platform's to check.
    CCipherTransform(const wchar_t* algorithm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                     std::uint32_t blockSizeBits);

    virtual std::vector<std::uint8_t> TransformBlockCore(Impl& impl, const std::uint8_t* input, std::uint32_t count,
                                                         bool final) = 0;

    std::unique_ptr<Impl> m_impl;
};

class CEncryptor final : public CCipherTransform {
public:
    CEncryptor(const wchar_t* algorithm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
               std::uint32_t blockSizeBits)
        : CCipherTransform(algorithm, key, iv, blockSizeBits) {}

protected:
    std::vector<std::uint8_t> TransformBlockCore(Impl& impl, const std::uint8_t* input, std::uint32_t count,
                                                 bool final) override;
};

class CDecryptor final : public CCipherTransform {
public:
    CDecryptor(const wchar_t* algorithm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
               std::uint32_t blockSizeBits)
        : CCipherTransform(algorithm, key, iv, blockSizeBits) {}

protected:
    std::vector<std::uint8_t> TransformBlockCore(Impl& impl, const std::uint8_t* input, std::uint32_t count,
                                                 bool final) override;

private:
    // The last full block of input received and not yet decrypted (empty or one block): it
    // may be the padded last block, so it waits for the next call.
    std::vector<std::uint8_t> m_heldBlock;
};

class CSymmetricAlgorithm {
public:
    virtual ~CSymmetricAlgorithm();
    CSymmetricAlgorithm(const CSymmetricAlgorithm&) = delete;
    CSymmetricAlgorithm& operator=(const CSymmetricAlgorithm&) = delete;

    // Block size / 8 random bytes as the IV.
    virtual void GenerateIV();
    // Key size / 8 random bytes as the key.
    virtual void GenerateKey();
    virtual std::unique_ptr<ICryptoTransform> CreateDecryptor(std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> iv) = 0;
    // With GetKey and GetIV (the IV is fetched first).
    virtual std::unique_ptr<ICryptoTransform> CreateDecryptor();
    virtual std::unique_ptr<ICryptoTransform> CreateEncryptor(std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> iv) = 0;
    virtual std::unique_ptr<ICryptoTransform> CreateEncryptor();
    // The IV, generated first when none is set.
    virtual const std::vector<std::uint8_t>& GetIV();
    // An empty IV throws CArgumentException ("iv"); one whose length is not the block size
    // throws the same without a message.
    virtual void SetIV(std::span<const std::uint8_t> iv);
    // The key, generated first when none is set.
    virtual const SecureByteVector& GetKey();
    // An empty key throws CArgumentException ("key"); the key size becomes 8 x its length.
    virtual void SetKey(std::span<const std::uint8_t> key);
    virtual std::int32_t GetKeySize();
    virtual std::int32_t GetBlockSize();
    // Always 1, CBC, the only chaining mode.
    virtual std::int32_t GetMode();

protected:
    CSymmetricAlgorithm(std::int32_t blockSizeBits, std::int32_t keySizeBits);

    std::int32_t m_blockSize;
    std::int32_t m_keySize;
    SecureByteVector m_key;
    std::vector<std::uint8_t> m_iv;
};

// AES: block size 128, key size 256 until a key of 16, 24 or 32 bytes is set.
class CAes final : public CSymmetricAlgorithm {
public:
    CAes();
    using CSymmetricAlgorithm::CreateDecryptor;
    using CSymmetricAlgorithm::CreateEncryptor;
    std::unique_ptr<ICryptoTransform> CreateDecryptor(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv) override;
    std::unique_ptr<ICryptoTransform> CreateEncryptor(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv) override;
    // Another length than 16, 24 or 32 bytes throws CArgumentException ("key", "Invalid key size").
    void SetKey(std::span<const std::uint8_t> key) override;

    static std::unique_ptr<ICryptoTransform> CreateTransform(std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> iv,
                                                             std::uint32_t blockSizeBits, bool encrypt);
};

// DES: block size 64, key size 64.
class CDes final : public CSymmetricAlgorithm {
public:
    CDes();
    using CSymmetricAlgorithm::CreateDecryptor;
    using CSymmetricAlgorithm::CreateEncryptor;
    std::unique_ptr<ICryptoTransform> CreateDecryptor(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv) override;
    std::unique_ptr<ICryptoTransform> CreateEncryptor(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv) override;
    // A key of another size than the current key size throws CArgumentException ("key",
    // "Invalid key size").
    void SetKey(std::span<const std::uint8_t> key) override;

    static std::unique_ptr<ICryptoTransform> CreateTransform(std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> iv,
                                                             std::uint32_t blockSizeBits, bool encrypt);
};

}  // namespace KVCore::Security::Cryptography
