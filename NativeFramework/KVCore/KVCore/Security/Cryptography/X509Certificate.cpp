/*
 * Wraps a reference-counted Windows certificate context and reads the names, thumbprint, public
 * key and encoded bytes from it. Raw bytes and Base64 text go through Create, which has the
 * platform decode them, while the context constructor adopts an existing handle. The object owns
 * one reference, and the cached thumbprint belongs to that context, so the two are replaced or
 * moved together. A moved-from object holds a null context.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"

#include <utility>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"

namespace KVCore::Security::Cryptography {

struct CX509Certificate::Cache {
    std::vector<std::uint8_t> thumbprint;  // empty until read
};

// Adds no reference, so the caller must not free the context afterwards; one that still needs it
// passes a duplicate.
CX509Certificate::CX509Certificate(Platform::PCCERT_CONTEXT context) : m_context(context) {
    if (context == nullptr) KV_THROW(CArgumentNullException, L"context", nullptr);
}

CX509Certificate::CX509Certificate(const std::uint8_t* rawData, std::uint32_t size) {
    if (rawData == nullptr) KV_THROW(CArgumentNullException, L"rawData", nullptr);
    Create(rawData, size);
}

CX509Certificate::CX509Certificate(const std::wstring& base64) {
    if (base64.empty()) KV_THROW(CArgumentException, L"value", CResources::GetString(ResourceId::CannotBeEmpty));
    const std::vector<std::uint8_t> der = CConvert::FromBase64String(base64);
    Create(der.data(), static_cast<std::uint32_t>(der.size()));
}

// Duplicating raises the reference count of the same context instead of copying the certificate.
CX509Certificate::CX509Certificate(const CX509Certificate& other)
    : m_context(Platform::CertDuplicateCertificateContext(other.m_context)) {}

CX509Certificate& CX509Certificate::operator=(const CX509Certificate& other) {
    if (this != &other) {
        Platform::PCCERT_CONTEXT copy = Platform::CertDuplicateCertificateContext(other.m_context);
        Platform::CertFreeCertificateContext(m_context);
        m_context = copy;
        m_cache.reset();
    }
    return *this;
}

CX509Certificate::CX509Certificate(CX509Certificate&& other) noexcept
    : m_context(std::exchange(other.m_context, nullptr)), m_cache(std::move(other.m_cache)) {}

CX509Certificate& CX509Certificate::operator=(CX509Certificate&& other) noexcept {
    if (this != &other) {
        Platform::CertFreeCertificateContext(m_context);
        m_context = std::exchange(other.m_context, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

CX509Certificate::~CX509Certificate() { Platform::CertFreeCertificateContext(m_context); }

// Decodes first and swaps afterwards, so bytes that fail to decode leave the current certificate
// and its cache as they were. When a constructor calls this, m_context is still null, and freeing
// null does nothing.
void CX509Certificate::Create(const std::uint8_t* rawData, std::uint32_t size) {
    Platform::PCCERT_CONTEXT context = Platform::CertCreateCertificateContext(
        Platform::X509_ASN_ENCODING | Platform::PKCS_7_ASN_ENCODING, rawData, size);
    if (context == nullptr) KV_THROW_LAST_ERROR();
    Platform::CertFreeCertificateContext(m_context);
    m_context = context;
    m_cache.reset();
}

// Asks twice: without a buffer for the length, then for the text. Both counts include the
// terminator, so a name of 4 characters gives 5 and is cut back to 4. A certificate without such a
// name gives 1 and so an empty string.
std::wstring CX509Certificate::GetName(bool issuer) const {
    const Platform::DWORD flags = issuer ? Platform::CERT_NAME_ISSUER_FLAG : 0;
    const Platform::DWORD length =
        Platform::CertGetNameStringW(m_context, Platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    if (length == 0) KV_THROW_LAST_ERROR();
    std::wstring name(length, L'\0');
    const Platform::DWORD written = Platform::CertGetNameStringW(m_context, Platform::CERT_NAME_SIMPLE_DISPLAY_TYPE,
                                                                 flags, nullptr, name.data(), length);
    if (written == 0) KV_THROW_LAST_ERROR();
    name.resize(written - 1);  // without the terminator
    return name;
}

const std::vector<std::uint8_t>& CX509Certificate::GetThumbprint() const {
    if (!m_cache) m_cache = std::make_unique<Cache>();
    if (m_cache->thumbprint.empty()) {
        // Filled in a local first, so a failed read leaves the cache empty and the next call tries
        // again.
        std::vector<std::uint8_t> thumbprint(20, 0);
        Platform::DWORD size = static_cast<Platform::DWORD>(thumbprint.size());
        if (!Platform::CertGetCertificateContextProperty(m_context, Platform::CERT_SHA1_HASH_PROP_ID,
                                                         thumbprint.data(), &size)) {
            KV_THROW_LAST_ERROR();
        }
        m_cache->thumbprint = std::move(thumbprint);
    }
    return m_cache->thumbprint;
}

// The reference points into the certificate context, so it must not be used after this object has
// released or replaced it.
const Platform::CERT_PUBLIC_KEY_INFO& CX509Certificate::GetPublicKeyInfo() const {
    if (m_context == nullptr) KV_THROW(CInvalidOperationException, nullptr);
    return m_context->pCertInfo->SubjectPublicKeyInfo;
}

std::vector<std::uint8_t> CX509Certificate::GetRawData() const {
    if (m_context == nullptr) KV_THROW(CInvalidOperationException, nullptr);
    return std::vector<std::uint8_t>(m_context->pbCertEncoded, m_context->pbCertEncoded + m_context->cbCertEncoded);
}

}  // namespace KVCore::Security::Cryptography
