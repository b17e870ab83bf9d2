/*
 * Opens RSA private keys by container name, decrypts with them, and checks signatures against a
 * certificate's public key. OpenKey returns a CRsa that owns its key handle; DecryptData borrows
 * that handle, so the CRsa must stay alive during the call. VerifyData works without a CRsa: it
 * hashes the data through CHashAlgorithm and imports the public key for that one check.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/Rsa.h"

#include <utility>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/HashAlgorithm.h"
#include "Platform/Windows/Crypto/BCrypt.h"

namespace KVCore::Security::Cryptography {

// Stores the handle without checking or duplicating it. With ownsHandle false, Release leaves it
// open and closing it remains the caller's task.
CRsa::CRsa(Platform::NCRYPT_KEY_HANDLE handle, std::wstring containerName, std::wstring providerName, bool machineKey,
           bool ownsHandle)
    : m_handle(handle),
      m_containerName(std::move(containerName)),
      m_providerName(std::move(providerName)),
      m_machineKey(machineKey),
      m_ownsHandle(ownsHandle) {}

CRsa::~CRsa() { Release(); }

// The source gives up both handle and ownership, so the handle is not released twice.
CRsa::CRsa(CRsa&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)),
      m_containerName(std::move(other.m_containerName)),
      m_providerName(std::move(other.m_providerName)),
      m_machineKey(other.m_machineKey),
      m_ownsHandle(std::exchange(other.m_ownsHandle, false)) {}

CRsa& CRsa::operator=(CRsa&& other) noexcept {
    if (this != &other) {
        // The key held so far must be released before its handle is overwritten. The
        // self-assignment check above keeps this from freeing the very key being moved.
        Release();
        m_handle = std::exchange(other.m_handle, 0);
        m_containerName = std::move(other.m_containerName);
        m_providerName = std::move(other.m_providerName);
        m_machineKey = other.m_machineKey;
        m_ownsHandle = std::exchange(other.m_ownsHandle, false);
    }
    return *this;
}

void CRsa::Release() noexcept {
    if (!m_ownsHandle || m_handle == 0) return;
    // The handle can belong to either platform API: a CNG key is freed as an NCrypt object, and
    // anything else is released as a CryptoAPI provider context.
    if (Platform::NCryptIsKeyHandle(m_handle)) {
        Platform::NCryptFreeObject(m_handle);
    } else {
        Platform::CryptReleaseContext(m_handle, 0);
    }
    m_handle = 0;
    m_ownsHandle = false;
}

CRsa RsaCng::OpenKey(const wchar_t* containerName, bool machineKey) {
    Platform::NCRYPT_PROV_HANDLE provider = 0;
    Platform::SECURITY_STATUS status =
        Platform::NCryptOpenStorageProvider(&provider, Platform::MS_KEY_STORAGE_PROVIDER, 0);
    if (status != 0) KV_THROW_STATUS(status);
    Platform::NCRYPT_KEY_HANDLE key = 0;
    status = Platform::NCryptOpenKey(provider, &key, containerName, Platform::AT_KEYEXCHANGE,
                                     machineKey ? Platform::NCRYPT_MACHINE_KEY_FLAG : 0);
    // The provider is needed just for opening the key. Freeing it before the status is tested
    // covers both success and failure.
    Platform::NCryptFreeObject(provider);
    if (status != 0) KV_THROW_STATUS(status);
    return CRsa(key, containerName != nullptr ? containerName : L"", Platform::MS_KEY_STORAGE_PROVIDER, machineKey, true);
}

SecureByteVector DecryptData(const CRsa& key, const std::uint8_t* data, std::uint32_t size) {
    if (data == nullptr) KV_THROW(CArgumentNullException, L"data", nullptr);
    Platform::DWORD length = 0;
    // With no output buffer this call reports the size to allocate; the second call below
    // decrypts.
    Platform::SECURITY_STATUS status = Platform::NCryptDecrypt(key.GetHandle(), data, size, nullptr, nullptr, 0,
                                                               &length, Platform::NCRYPT_PAD_PKCS1_FLAG);
    if (status != 0) KV_THROW_STATUS(status);
    SecureByteVector plain(length, 0);
    status = Platform::NCryptDecrypt(key.GetHandle(), data, size, nullptr, plain.data(), length, &length,
                                     Platform::NCRYPT_PAD_PKCS1_FLAG);
    if (status != 0) KV_THROW_STATUS(status);
    return plain;
}

bool VerifyData(const Platform::CERT_PUBLIC_KEY_INFO* publicKeyInfo, const wchar_t* hashAlgorithm,
                const std::uint8_t* data, std::uint32_t dataSize, const std::uint8_t* signature,
                std::uint32_t signatureSize) {
    if (data == nullptr) KV_THROW(CArgumentNullException, L"data", nullptr);
    if (signature == nullptr) KV_THROW(CArgumentNullException, L"signature", nullptr);
    // The temporary hash object takes all the data as its final block. This runs before the key
    // import, so an exception here leaves no key handle behind.
    std::vector<std::uint8_t> digest = CHashAlgorithm(hashAlgorithm).TransformFinalBlock(data, dataSize);

    Platform::BCRYPT_KEY_HANDLE key = nullptr;
    if (!Platform::CryptImportPublicKeyInfoEx2(Platform::X509_ASN_ENCODING | Platform::PKCS_7_ASN_ENCODING,
                                               publicKeyInfo, 0, nullptr, &key)) {
        KV_THROW_LAST_ERROR();
    }
    // PKCS #1 v1.5 signatures embed an identifier of the hash, so the padding must name the same
    // algorithm that made the digest.
    Platform::BCRYPT_PKCS1_PADDING_INFO padding{hashAlgorithm};
    const Platform::NTSTATUS status =
        Platform::BCryptVerifySignature(key, &padding, digest.data(), static_cast<Platform::ULONG>(digest.size()),
                                        signature, signatureSize, Platform::BCRYPT_PAD_PKCS1);
    // The key has no owning object, so it is destroyed before the result is returned, whatever the
    // status.
    Platform::BCryptDestroyKey(key);
    // Any other status, not just a signature mismatch, is returned as false.
    return status == Platform::STATUS_SUCCESS;
}

}  // namespace KVCore::Security::Cryptography
