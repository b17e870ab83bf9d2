#pragma once
// Message digests of the platform's hash algorithms ("SHA1", "SHA256", ...). A hash object
// yields exactly one digest: fresh -> data added -> finalised.
#include <cstdint>
#include <memory>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoTransform.h"

namespace KVCore::IO {
class CStream;
}

namespace KVCore::Security::Cryptography {

class CHashAlgorithm : public ICryptoTransform {
public:
    // Opens the named hash and creates the hash object; failures throw CWin32Exception.
    explicit CHashAlgorithm(const wchar_t* algorithm);
    ~CHashAlgorithm() override;
    CHashAlgorithm(const CHashAlgorithm&) = delete;
    CHashAlgorithm& operator=(const CHashAlgorithm&) = delete;

    // 1: a hash takes bytes one at a time.
    std::uint32_t GetBlockSize() override;
    // Hashes the bytes and returns nothing. A null input throws CArgumentNullException
    // ("inputBuffer").
    std::vector<std::uint8_t> TransformBlock(const std::uint8_t* input, std::uint32_t count) override;
    // Hashes the bytes (none for a null input or a zero count) and returns the digest.
    std::vector<std::uint8_t> TransformFinalBlock(const std::uint8_t* input, std::uint32_t count) override;

    // The digest of the stream from its current position to its end, read 4,096 bytes at a time.
    std::vector<std::uint8_t> ComputeHash(IO::CStream& stream);
    // The digest of a byte buffer. Null data with a non-zero count throws CArgumentNullException
    // ("buffer").
    std::vector<std::uint8_t> ComputeHash(const std::uint8_t* data, std::uint32_t count);
    std::vector<std::uint8_t> ComputeHash(const std::vector<std::uint8_t>& data) {
        return ComputeHash(data.data(), static_cast<std::uint32_t>(data.size()));
    }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class CSha1 final : public CHashAlgorithm {
public:
    CSha1() : CHashAlgorithm(L"SHA1") {}
};

class CSha256 final : public CHashAlgorithm {
public:
    CSha256() : CHashAlgorithm(L"SHA256") {}
};

}  // namespace KVCore::Security::Cryptography
