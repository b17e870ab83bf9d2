/*
 * Computes message digests through the platform's CNG hash functions. The constructor opens the
 * provider, asks it for the digest length and creates the hash object. Input then reaches HashCore
 * from TransformBlock, TransformFinalBlock or ComputeHash, and GetDigest ends the pass. The state
 * kept in Impl makes an object single-use: once the digest is finalized, more data or a second
 * finish throws.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/HashAlgorithm.h"

#include "NativeFramework/KVCore/KVCore/IO/Stream.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"
#include "Platform/Windows/Crypto/BCrypt.h"

namespace KVCore::Security::Cryptography {
namespace {

// The checks treat Fresh and DataAdded alike; Finalized is the state that blocks further calls.
enum class HashState { Fresh = 0, DataAdded = 1, Finalized = 2 };

constexpr std::uint32_t kReadChunk = 4096;

}  // namespace

// Owns both handles. The constructor of CHashAlgorithm creates this first, so if a later step
// there throws, whatever was already opened is still released.
struct CHashAlgorithm::Impl {
    Platform::BCRYPT_ALG_HANDLE algorithm = nullptr;
    Platform::BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<std::uint8_t> digest;
    HashState state = HashState::Fresh;

    // The hash goes before the provider it was created from.
    ~Impl() {
        if (hash != nullptr) Platform::BCryptDestroyHash(hash);
        if (algorithm != nullptr) Platform::BCryptCloseAlgorithmProvider(algorithm, 0);
    }

    void HashCore(const std::uint8_t* input, std::uint32_t count) {
        if (state == HashState::Finalized) {
            KV_THROW(CInvalidOperationException, L"The digest is finalized, cannot add more data");
        }
        state = HashState::DataAdded;
        // Adding nothing is valid, so finishing without any data yields the digest of the empty
        // message.
        if (input == nullptr || count == 0) return;
        const Platform::NTSTATUS status = Platform::BCryptHashData(hash, input, count, 0);
        if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
    }

    void HashFinal() {
        if (state == HashState::Finalized) KV_THROW(CInvalidOperationException, L"The digest is already finalized");
        // Set before the platform call, so a failed finish also leaves the object closed to
        // further use.
        state = HashState::Finalized;
        const Platform::NTSTATUS status =
            Platform::BCryptFinishHash(hash, digest.data(), static_cast<Platform::ULONG>(digest.size()), 0);
        if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
    }

    std::vector<std::uint8_t> GetDigest() {
        HashFinal();
        return digest;
    }
};

CHashAlgorithm::CHashAlgorithm(const wchar_t* algorithm) : m_impl(std::make_unique<Impl>()) {
    Platform::NTSTATUS status = Platform::BCryptOpenAlgorithmProvider(&m_impl->algorithm, algorithm, nullptr, 0);
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
    Platform::ULONG length = 0;
    Platform::ULONG written = 0;
    status = Platform::BCryptGetProperty(m_impl->algorithm, Platform::BCRYPT_HASH_LENGTH,
                                         reinterpret_cast<Platform::BYTE*>(&length), sizeof(length), &written, 0);
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
    // BCryptFinishHash needs an output buffer of exactly the hash length (32 bytes for SHA-256),
    // so the buffer is sized here from the provider's own answer.
    m_impl->digest.assign(length, 0);
    // With no buffer given for the hash object, the platform allocates its memory; with no secret,
    // the result is a plain digest and not an HMAC.
    status = Platform::BCryptCreateHash(m_impl->algorithm, &m_impl->hash, nullptr, 0, nullptr, 0, 0);
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
}

CHashAlgorithm::~CHashAlgorithm() = default;

std::uint32_t CHashAlgorithm::GetBlockSize() { return 1; }

std::vector<std::uint8_t> CHashAlgorithm::TransformBlock(const std::uint8_t* input, std::uint32_t count) {
    if (input == nullptr) KV_THROW(CArgumentNullException, L"inputBuffer", nullptr);
    m_impl->HashCore(input, count);
    return {};
}

std::vector<std::uint8_t> CHashAlgorithm::TransformFinalBlock(const std::uint8_t* input, std::uint32_t count) {
    m_impl->HashCore(input, count);
    return m_impl->GetDigest();
}

std::vector<std::uint8_t> CHashAlgorithm::ComputeHash(IO::CStream& stream) {
    // One reused buffer; 32-byte alignment lets the digest code read it in whole words.
    alignas(32) std::uint8_t buffer[kReadChunk];
    while (const std::uint32_t read = stream.Read(buffer, kReadChunk)) m_impl->HashCore(buffer, read);
    return m_impl->GetDigest();
}

std::vector<std::uint8_t> CHashAlgorithm::ComputeHash(const std::uint8_t* data, std::uint32_t count) {
    // Null with a zero count passes, because data() of an empty vector may be null.
    if (data == nullptr && count > 0) KV_THROW(CArgumentNullException, L"buffer", nullptr);
    m_impl->HashCore(data, count);
    return m_impl->GetDigest();
}

}  // namespace KVCore::Security::Cryptography
