#pragma once
// RSA private keys kept in named key containers of the platform's software key storage, RSA
// decryption with them, and RSA signature checks against a certificate's public key.
#include <cstdint>
#include <string>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SecureByteVector.h"
#include "Platform/Windows/Crypto/NCrypt.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace KVCore::Security::Cryptography {

class CRsa {
public:
    CRsa() = default;
    CRsa(Platform::NCRYPT_KEY_HANDLE handle, std::wstring containerName, std::wstring providerName, bool machineKey,
         bool ownsHandle);
    virtual ~CRsa();
    CRsa(const CRsa&) = delete;
    CRsa& operator=(const CRsa&) = delete;
    // A moved-from key owns nothing.
    CRsa(CRsa&& other) noexcept;
    CRsa& operator=(CRsa&& other) noexcept;

    Platform::NCRYPT_KEY_HANDLE GetHandle() const { return m_handle; }
    const std::wstring& GetContainerName() const { return m_containerName; }
    const std::wstring& GetProviderName() const { return m_providerName; }
    bool IsMachineKey() const { return m_machineKey; }

private:
    void Release() noexcept;

    Platform::NCRYPT_KEY_HANDLE m_handle = 0;
    std::wstring m_containerName;
    [[maybe_unused]] std::int32_t m_reserved1 = 0;
    std::wstring m_providerName;
    [[maybe_unused]] std::int32_t m_reserved2 = 0;
    bool m_machineKey = false;
    bool m_ownsHandle = false;
};

namespace RsaCng {
// The key-exchange key of a named container of the software key storage provider, from the
// machine's keys or the user's. A missing container throws CWin32Exception with the storage
// status (NTE_BAD_KEYSET).
CRsa OpenKey(const wchar_t* containerName, bool machineKey);
}  // namespace RsaCng

// PKCS #1 v1.5 decryption. Null data throws CArgumentNullException ("data"); failures
// CWin32Exception with the storage status.
SecureByteVector DecryptData(const CRsa& key, const std::uint8_t* data, std::uint32_t size);

// Hashes the data with the named hash ("SHA1", "SHA256") and checks a PKCS #1 v1.5 signature
// over the digest with the public key. True exactly when the signature is good; a key that
// cannot be imported throws CWin32Exception; null data or signature CArgumentNullException.
bool VerifyData(const Platform::CERT_PUBLIC_KEY_INFO* publicKeyInfo, const wchar_t* hashAlgorithm,
                const std::uint8_t* data, std::uint32_t dataSize, const std::uint8_t* signature,
                std::uint32_t signatureSize);

}  // namespace KVCore::Security::Cryptography
