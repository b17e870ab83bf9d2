#pragma once
// An X.509 certificate over one platform certificate context, with its properties computed on
// first use.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Windows/Crypto/WinCrypt.h"

namespace KVCore::Security::Cryptography {

class CX509Certificate {
public:
    // Takes the context over. A null context throws CArgumentNullException ("context").
    explicit CX509Certificate(Platform::PCCERT_CONTEXT context);
    // From DER bytes. Null data throws CArgumentNullException ("rawData"); bytes that are not
    // a certificate CWin32Exception.
    CX509Certificate(const std::uint8_t* rawData, std::uint32_t size);
    // From the Base64 text of the DER bytes. An empty text throws CArgumentException ("value",
    // "Cannot be empty").
    explicit CX509Certificate(const std::wstring& base64);
    // A copy shares the certificate; its cached properties start empty.
    CX509Certificate(const CX509Certificate& other);
    CX509Certificate& operator=(const CX509Certificate& other);
    // A move takes the context and every cached value.
    CX509Certificate(CX509Certificate&& other) noexcept;
    CX509Certificate& operator=(CX509Certificate&& other) noexcept;
    ~CX509Certificate();

    // Replaces the certificate by one decoded from DER bytes and empties every cached property.
    void Create(const std::uint8_t* rawData, std::uint32_t size);

    // The simple display name of the subject, or of the issuer.
    std::wstring GetName(bool issuer) const;
    // The SHA-1 hash of the encoded certificate (20 bytes), computed once.
    const std::vector<std::uint8_t>& GetThumbprint() const;
    // The subject's public key as the certificate carries it, for VerifyData.
    const Platform::CERT_PUBLIC_KEY_INFO& GetPublicKeyInfo() const;
    // The encoded (DER) certificate.
    std::vector<std::uint8_t> GetRawData() const;
    Platform::PCCERT_CONTEXT GetContext() const { return m_context; }

private:
    struct Cache;
    Platform::PCCERT_CONTEXT m_context = nullptr;
    mutable std::unique_ptr<Cache> m_cache;
};

}  // namespace KVCore::Security::Cryptography
