#pragma once
// Whether a file carries an embedded code signature that the system trusts, and whether its
// signer is one of the expected publishers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"

namespace authenticode {

enum class VerificationResult : std::int32_t {
    BadDigest = 0,           // signed, but the system does not trust the signature
    GoodDigest = 1,          // trusted and signed by an allowed subject or issuer
    NoTrustedSignature = 2,  // no embedded signature, or a signer not on the lists
    InvalidFile = 3,         // the file could not be examined as a signed object
};

// "BadDigest", "GoodDigest", "NoTrustedSignature" or "InvalidFile"; any other value throws
// CArgumentOutOfRangeException ("value").
std::wstring ToString(VerificationResult value);

using NameList = std::span<const wchar_t* const>;

struct SignerCertificateLookup {
    std::optional<KVCore::Security::Cryptography::CX509Certificate> certificate;
    bool fileValid = false;
};

// The signer's certificate of the file's embedded signature. A missing or unreadable file is
// not valid; a file without an embedded signature is valid and has no certificate; other
// failures throw KVWin32::CWin32Exception.
SignerCertificateLookup TryGetSignerCertContext(KVCore::CTextRef filePath);

// Whether the system trusts the file's embedded signature (no revocation check).
bool Verify(KVCore::CTextRef filePath);

class WinTrustVerifier {
public:
    static bool IsSigned(KVCore::CTextRef filePath);
    static VerificationResult IsSignedByOneOf(KVCore::CTextRef filePath, NameList subjects, NameList issuers);
};

// Trusted, by any publisher. An empty path throws CArgumentException ("filePath").
bool IsSignedByOSTrustedSigner(KVCore::CTextRef filePath);

// Trusted, and signed by one of the subjects or under one of the issuers (simple display
// names, exact and case-sensitive). Two empty lists let no file pass; an empty name in a list
// matches nothing. An empty path throws CArgumentException ("filePath").
VerificationResult IsSignedByOneOf(KVCore::CTextRef filePath, NameList subjects, NameList issuers);

}  // namespace authenticode
