#pragma once
// The container's state and its operations, shared by the files that implement the package
// structure (OpcParts.cpp), the signature checks (OpcSignatures.cpp) and the public surface
// (Opc.cpp). Private to this folder.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Lib/Opc/Opc.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/HashAlgorithm.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace Opc {

using Bytes = std::vector<std::uint8_t>;

// Part names compare the way the package's names are matched on Windows: ordinal, ignoring
// case by the Unicode upper-case mapping.
struct OrdinalIgnoreCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);

// A package names one or two digest algorithms for all of its parts: the URI is shared
// among them rather than held by each of tens of thousands of parts.
using AlgorithmUri = std::shared_ptr<const std::wstring>;

struct HashInfo {
    Bytes digest;               // empty when the part has no digest
    AlgorithmUri algorithm;     // the digest algorithm's URI; null when there is no digest
    std::wstring archiveItemName;  // the archive item holding the part; empty: the part name
};

struct PartInfo {
    std::wstring name;
    HashInfo hash;
    bool listed = false;                   // covered by the XML signature or the manifest
    bool signatureInfrastructure = false;  // ".rels" or ".psdsxs"
};

struct Relationship {
    std::wstring source;
    std::wstring target;
    std::wstring type;
    std::wstring id;
};

using RelationshipMap = std::map<std::wstring, Relationship>;
using DigestMap = std::map<std::wstring, HashInfo>;
// The XML signature's references by part name: only looked up, never walked in order.
using ReferenceMap = std::unordered_map<std::wstring, HashInfo>;

struct PackageSigningInfo {
    KVCore::Security::Cryptography::CX509Certificate certificate;
    std::wstring algorithmId;  // "SHA1" or "SHA256"
};

// The signer as the XML signature names it, before it is judged: the algorithm of its first
// DigestMethod and the text of the first X509Certificate with text after that.
struct SignatureSigner {
    std::exception_ptr failure;   // no root element, another root, or a DigestMethod without algorithm
    std::wstring digestAlgorithm;
    std::wstring certificateText;  // Base64 of the DER certificate; empty: the signature names none
    // An X509Certificate element stands before the first DigestMethod, where the signer is not
    // looked for: a signature that seems to carry no certificate has it in the wrong place.
    bool certificateMisplaced = false;
};

// What one pass over the XML signature finds. A failure among the references is kept rather
// than raised, so that the signer is still judged before any reference is used, wherever the
// two stand in the document.
struct SignatureScan {
    SignatureSigner signer;
    ReferenceMap references;
    std::exception_ptr referencesFailure;
};

// An XML reader over bytes the caller keeps.
struct XmlInput {
    explicit XmlInput(const Bytes& bytes)
        : stream(bytes.data(), static_cast<std::uint32_t>(bytes.size())), reader(stream) {}
    KVCore::IO::CReadOnlyRefMemoryStream stream;
    KVXml::CXmlReader reader;
};

// Moves to the document's root element and checks its local name: a document without one
// throws CInvalidOperationException `missingMessage`, another root `unexpectedFormat` with
// its name.
void ExpectRootElement(KVXml::CXmlReader& reader, const wchar_t* name, const wchar_t* missingMessage,
                       const wchar_t* unexpectedFormat);

// Decodes percent-escapes of a part name or reference (UTF-8 octets). Empty text, a "%" not
// followed by two hexadecimal digits, or an escaped NUL throws CInvalidOperationException.
std::wstring UnescapeUrl(const std::wstring& text);
// A decoded part name that is a relative file name below the package's own tree: segments
// that are neither empty, "." nor "..", and no character a file name cannot hold.
bool IsValidPartName(const std::wstring& partName);
// Removes one leading "/".
std::wstring StripLeadingSlash(std::wstring_view name);
bool IsSignatureInfrastructure(const std::wstring& partName);
// Parts that describe the package rather than carry its content: readable with verify even
// when no signature lists them.
bool IsPackageInfrastructure(const std::wstring& partName);
std::unique_ptr<KVCore::Security::Cryptography::CHashAlgorithm> MakeHashGenerator(const std::wstring& algorithm);
std::unique_ptr<KVCore::Security::Cryptography::CHashAlgorithm> MakeHashGenerator(const AlgorithmUri& algorithm);
// The shared URI equal to `text`: the previous one when it is the same text.
AlgorithmUri ShareAlgorithmUri(AlgorithmUri previous, std::wstring text);

class COpc::impl {
public:
    impl(KVCore::CTextRef packagePath, CertificateValidator validator, bool readOnly);

    // Opening, in order (see the constructor): the archive, its item names and the package
    // relationships first, then the signatures and the digest pass.
    void OpenStructure();
    void Open();

    // Package structure (OpcParts.cpp).
    const std::vector<std::wstring>& GetZipEntryNames();
    void CheckItemNames();
    void ParseRelationships(const std::wstring& source, const Bytes& bytes, RelationshipMap& byType,
                            RelationshipMap& byId) const;
    std::vector<Relationship> GetPartRelationshipsByType(const std::wstring& partName, const std::wstring& type);
    std::vector<Relationship> GetPackageRelationshipsByType(const std::wstring& type) const;
    void BuildContentTypeMaps();
    void ExtractContainerVersionFromVersionPart();
    const PartInfo& GetPartInfo(KVCore::CTextRef partName) const;
    Bytes GetPartBuffer(const PartInfo& info, bool verify);
    Bytes GetPartBufferFromArchive(const std::wstring& itemName);
    // The entry of an item; a missing one or one beyond the part size limit throws.
    std::unique_ptr<KVCore::IO::Compression::CZipArchiveEntry> GetArchiveEntry(const std::wstring& itemName);
    // `chunk` is the read buffer, kept from one part to the next.
    void VerifyPartDigest(const PartInfo& info, Bytes& chunk);
    // A part whose archive item does not read (its header, data or compression is broken): a
    // container failure that names the part, with the archive's reason.
    [[noreturn]] void ThrowUnreadablePart(const PartInfo& info, const KVCore::CException& reason) const;
    static const std::wstring& ArchiveItemOf(const PartInfo& info);
    [[noreturn]] void ThrowDigestMismatch(const PartInfo& info) const;
    bool ItemExists(const std::wstring& partName);
    std::wstring LookUpContentType(const std::wstring& partName) const;

    // Signatures (OpcSignatures.cpp).
    std::wstring GetDigitalSignaturesPartName();
    void LoadSignatures(const std::wstring& signaturePart, const Bytes& signatureBytes);
    // Reads the XML signature once: the signer always; the references too with `withReferences`
    // (without, the reading ends at the signer). With `signerFirst` a signer that cannot be
    // read ends the reading, since it is raised before any reference counts.
    SignatureScan ScanSignature(const Bytes& signatureBytes, bool withReferences, bool signerFirst) const;
    void BuildPartMap(SignatureScan& scan);
    DigestMap BuildSpecialPartsHashMapFromManifest(const Bytes& manifestBytes) const;
    // Returns the signing information it accepted.
    PackageSigningInfo ValidateSecurityParts(const std::wstring& signaturePart, const Bytes& signatureBytes,
                                             const SignatureSigner& signer, const Bytes& manifestBytes,
                                             const DigestMap& manifestDigests);
    std::optional<PackageSigningInfo> GetPackageSigningInfo(const SignatureSigner& signer, bool callValidator);
    void ValidatePkcs7Signature(const Bytes& manifest, const std::wstring& p7sPart,
                                const PackageSigningInfo& signingInfo);
    void ValidateBinSignature(const Bytes& manifest, const std::wstring& binPart,
                              const PackageSigningInfo& signingInfo);
    // `verified`: a part whose bytes the opening has already checked against this digest.
    void VerifyListedParts(const PartInfo* verified = nullptr);

    std::wstring m_packagePath;
    std::unique_ptr<KVCore::IO::Compression::CZipArchive> m_archive;
    bool m_readOnly;
    CertificateValidator m_validator;
    std::vector<std::wstring> m_itemNames;
    bool m_itemNamesStale = true;
    KVCore::CDateTime m_containerDate;
    KVCore::CVersion m_containerVersion;
    std::map<std::wstring, PartInfo, OrdinalIgnoreCaseLess> m_partNameToInfoMap;
    std::map<std::wstring, std::wstring> m_contentTypeOverrides;
    std::map<std::wstring, std::wstring> m_contentTypeDefaults;
    RelationshipMap m_packageRelationshipsByType;
    RelationshipMap m_packageRelationshipsById;
    // The signer as the opening read it. With a validator, the signing information that the
    // opening accepted; without one, what the XML signature names, judged by nobody. Kept so
    // that the signer is never read from the file again after the opening.
    std::optional<PackageSigningInfo> m_acceptedSigner;
    SignatureSigner m_namedSigner;
};

}  // namespace Opc
