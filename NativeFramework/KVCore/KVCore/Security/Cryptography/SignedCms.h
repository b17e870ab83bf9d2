#pragma once
// Decoding and signature verification of CMS (PKCS #7) signed-data messages.
#include <cstdint>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace KVCore::Security::Cryptography {

namespace Internal {
// A 4-byte parameter of a message; a failure throws CWin32Exception with the last error.
std::uint32_t CryptMsgGetParam(Platform::HCRYPTMSG message, Platform::DWORD parameterType);
}  // namespace Internal

class CSignedCms {
public:
    // Decodes a signed-data message, finds each signer's certificate among the message's
    // certificates by issuer and serial number, and verifies every signer's signature with
    // it. The result exists only when every signer verified; nothing here checks the signer
    // certificates' chains, validity periods or identities: the caller compares the signers
    // with the certificates it expects.
    //
    // A null message throws CArgumentNullException ("encodedMessage"); a message that is not
    // signed data CWin32Exception 0x80091004; one without certificates or signers
    // CInvalidOperationException ("At least one certificate must be present", "At least one
    // signer must be present"); a signer without its certificate "The signer is not found"; a
    // signature that does not verify CWin32Exception.
    static CSignedCms DecodeAndVerify(const std::uint8_t* encodedMessage, std::uint32_t size);

    CSignedCms(CSignedCms&&) noexcept = default;
    CSignedCms& operator=(CSignedCms&&) noexcept = default;
    ~CSignedCms();

    const std::vector<std::uint8_t>& GetContent() const { return m_content; }
    // Every certificate the message carries, in message order.
    const std::vector<CX509Certificate>& GetCertificates() const { return m_certificates; }
    // For each signer, in signer order, the message certificate that matches it.
    const std::vector<CX509Certificate>& GetSigners() const { return m_signers; }

private:
    CSignedCms() = default;

    // Destroyed in reverse order: signers, certificates, content.
    std::vector<std::uint8_t> m_content;
    std::vector<CX509Certificate> m_certificates;
    std::vector<CX509Certificate> m_signers;
};

}  // namespace KVCore::Security::Cryptography
