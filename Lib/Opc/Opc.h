#pragma once
// An OPC package (a ZIP archive with content types, relationships, an XML signature and the
// maker's signature manifest), opened and verified as a whole by the constructor, then read
// part by part.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Version.h"

namespace KVCore::Security::Cryptography {
class CX509Certificate;
}

namespace Opc {

// Failures of the container. The code is 0, or a Win32 error number for archive extraction
// failures (2: the item is missing, 223: the item is too large); the message then ends with
// "Zip error: <code> (<what it means>).". A part that no longer reads after the opening (the
// file changed under the container) is reported as this class too.
class CContainerException : public KVCore::CException {
public:
    CContainerException(std::int32_t code, KVCore::CTextRef message, KVCore::Diagnostics::CStackTrace&& stackTrace,
                        KVCore::CTextRef function, KVCore::CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CContainerException)
    std::wstring GetMessage() const override;

private:
    mutable std::wstring m_cachedMessage;
};

// Decides whether a package's signing certificate is acceptable.
using CertificateValidator = std::function<bool(const KVCore::Security::Cryptography::CX509Certificate&)>;

class COpc {
public:
    // Opens and verifies the package; every failure is thrown from here and no container
    // results. Without a validator only the digests the XML signature lists are checked (not
    // for relationship and signature parts); with one, the signing certificate must satisfy
    // it, the signature manifest must carry that certificate's signature, and every part the
    // manifest or the XML signature lists is checked. `readOnly` opens the archive for reading
    // only; otherwise for update, written back when the container is destroyed.
    COpc(KVCore::CTextRef packagePath, CertificateValidator validator, bool readOnly);
    virtual ~COpc();
    COpc(const COpc&) = delete;
    COpc& operator=(const COpc&) = delete;

    // The part's bytes (a leading "/" is optional, case is ignored). With `verify`, a part with
    // a digest is checked against it, and a part the signature does not cover is refused
    // unless it belongs to the package's own structure (content types, relationships,
    // signature parts).
    virtual std::vector<std::uint8_t> GetPartBytes(KVCore::CTextRef partName, bool verify);
    virtual void AddPart(KVCore::CTextRef partName, const std::vector<std::uint8_t>& bytes, bool compress);
    virtual void DeletePart(KVCore::CTextRef partName);
    virtual void RenamePart(KVCore::CTextRef fromPartName, KVCore::CTextRef toPartName, bool compress);

    // The listed parts of a folder of the package, without the folder prefix; the empty
    // section gives the listed parts at the root.
    std::vector<std::wstring> GetSectionPartNames(KVCore::CTextRef sectionName);
    bool PartExists(KVCore::CTextRef partName);
    // The part's content type from the package's overrides or extension defaults; empty when
    // neither knows it.
    std::wstring GetContentType(KVCore::CTextRef partName);
    const std::wstring& GetPackagePath() const;
    // From the core properties; 0.0 when the package has none.
    KVCore::CVersion GetContainerVersion() const;
    // The SHA-1 thumbprint of the certificate in the XML signature as the opening read it (with
    // a validator, the certificate it accepted); empty when it has none. The file is not read
    // again.
    std::vector<std::uint8_t> GetSigningCertificateThumbprint();

    class impl;

private:
    impl* m_impl;
};

// A first look at a package's signature, without opening it as a container: the archive's
// directory, its item names, the package relationships and the XML signature are read and checked
// as the constructor reads them, and fail the same way, but no part is read for its digest and no
// certificate is judged. For telling a signed package from an unsigned one before paying for the
// verified open; it vouches for nothing.
struct SignatureLook {
    std::vector<std::uint8_t> thumbprint;  // SHA-1 of the XML signature's certificate; empty: none
    std::wstring signaturePart;            // the XML signature part the relationships point at
    bool signatureParts = false;           // the signature manifest or one of its signatures is present
    // Without a thumbprint: the XML signature holds a certificate, but before its first
    // DigestMethod, where the signing certificate is not looked for.
    bool certificateMisplaced = false;
};
SignatureLook LookAtSignature(KVCore::CTextRef packagePath);

// The standard validator: the certificate's chain leads to a root of the machine's "Root"
// store and holds at the current time under the base chain policy.
bool IsCertificateChainTrusted(const KVCore::Security::Cryptography::CX509Certificate& certificate);

}  // namespace Opc
