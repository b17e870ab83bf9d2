/*
 * Fills caller buffers with random bytes from the platform's CNG generator, through one provider
 * handle that is opened at construction and closed at destruction.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/RandomNumberGenerator.h"

#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"
#include "Platform/Windows/Crypto/BCrypt.h"

namespace KVCore::Security::Cryptography {

CRandomNumberGenerator::CRandomNumberGenerator() {
    const Platform::NTSTATUS status =
        Platform::BCryptOpenAlgorithmProvider(&m_algorithm, Platform::BCRYPT_RNG_ALGORITHM, nullptr, 0);
    // When this throws, the object was never completed, so its destructor does not run.
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
}

CRandomNumberGenerator::~CRandomNumberGenerator() {
    if (m_algorithm != nullptr) Platform::BCryptCloseAlgorithmProvider(m_algorithm, 0);
}

void CRandomNumberGenerator::GetBytes(std::uint8_t* data, std::uint32_t dataSize) {
    if (data == nullptr) KV_THROW(CArgumentNullException, L"data", nullptr);
    if (dataSize == 0) KV_THROW(CArgumentException, L"dataSize", CResources::GetString(ResourceId::CannotBeEmpty));
    // A failure throws, so a normal return means the whole buffer was filled. The same handle
    // serves repeated calls.
    const Platform::NTSTATUS status = Platform::BCryptGenRandom(m_algorithm, data, dataSize, 0);
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
}

}  // namespace KVCore::Security::Cryptography
