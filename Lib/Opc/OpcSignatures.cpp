// The package's signatures: the XML signature and its references, the signature manifest
// with its CMS or RSA signature, the signing certificate, and the digest pass over the parts.
#include <algorithm>
#include <unordered_map>

#include "Lib/Opc/OpcConstants.h"
#include "Lib/Opc/OpcImpl.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/Rsa.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SignedCms.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Chain.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace Opc {
namespace {

using KVCore::CInvalidOperationException;
using KVCore::CString;
using KVCore::Security::Cryptography::CX509Certificate;

bool IsElement(KVXml::CXmlReader& reader, const wchar_t* localName) {
    return reader.GetNodeType() == KVXml::XmlNodeType_Element && reader.GetLocalName() == localName;
}

// The element names of the XML signature that the container reads.
constexpr std::wstring_view kDigestMethod = L"DigestMethod";
constexpr std::wstring_view kX509Certificate = L"X509Certificate";
constexpr std::wstring_view kReference = L"Reference";
constexpr std::wstring_view kDigestValue = L"DigestValue";

std::wstring MakeDigestGeneratorAlgorithmId(const std::wstring& algorithm) {
    if (algorithm == Constants::Sha1DigestUri) return L"SHA1";
    if (algorithm == Constants::Sha256DigestUri) return L"SHA256";
    KV_THROW(CContainerException, 0, CString::Format(L"Unsupported digest generator algorithm '%s'.", algorithm));
}

}  // namespace

std::wstring COpc::impl::GetDigitalSignaturesPartName() {
    const auto origins = GetPackageRelationshipsByType(Constants::DigitalSignatureOriginRelationship);
    if (origins.size() != 1) {
        KV_THROW(CContainerException, 0,
                 CString::Format(L"Unexpected number '%d' of relationships '%s' in '%s'", static_cast<int>(origins.size()),
                                 std::wstring(Constants::DigitalSignatureOriginRelationship), m_packagePath));
    }
    const auto signatures = GetPartRelationshipsByType(origins.front().target, Constants::DigitalSignatureRelationship);
    if (signatures.size() != 1) {
        KV_THROW(CContainerException, 0,
                 CString::Format(L"Unexpected number '%d' of relationships '%s' in '%s'",
                                 static_cast<int>(signatures.size()),
                                 std::wstring(Constants::DigitalSignatureRelationship), m_packagePath));
    }
    return signatures.front().target;
}

void COpc::impl::LoadSignatures(const std::wstring& signaturePart, const Bytes& signatureBytes) {
    // One reading of the XML signature serves the signer and the references alike.
    if (!m_validator) {
        SignatureScan scan = ScanSignature(signatureBytes, true, false);
        BuildPartMap(scan);
        m_namedSigner = std::move(scan.signer);
        VerifyListedParts();
        return;
    }
    // Read once: the digests come from it and its signature is checked over the same bytes.
    const Bytes manifestBytes = GetPartBufferFromArchive(Constants::SignatureManifestPart);
    DigestMap manifestDigests = BuildSpecialPartsHashMapFromManifest(manifestBytes);
    SignatureScan scan = ScanSignature(signatureBytes, true, true);
    PackageSigningInfo accepted =
        ValidateSecurityParts(signaturePart, signatureBytes, scan.signer, manifestBytes, manifestDigests);
    const HashInfo signatureHash = manifestDigests.at(signaturePart);
    BuildPartMap(scan);
    // The manifest's digests are of the parts' raw bytes; they replace the XML
    // signature's, which for relationship parts are taken after a transform.
    for (auto& [name, hash] : manifestDigests) {
        // The manifest's name and the archive's item meet in their decoded form: one part, read
        // from the item the archive holds it in.
        if (const auto held = m_partNameToInfoMap.find(name); held != m_partNameToInfoMap.end())
            hash.archiveItemName = held->second.hash.archiveItemName;
        m_partNameToInfoMap.insert_or_assign(name,
                                             PartInfo{name, std::move(hash), true, IsSignatureInfrastructure(name)});
    }
    // The signature part's bytes were checked against this very digest before they counted.
    const PartInfo verified{signaturePart, signatureHash, true, true};
    VerifyListedParts(&verified);
    m_acceptedSigner = std::move(accepted);
}

// The parts are read in the archive's order, so that a package of many parts is read in one
// forward pass instead of jumping through the file in the order of the names.
void COpc::impl::VerifyListedParts(const PartInfo* verified) {
    const std::vector<std::wstring>& directory = m_archive->GetDirectoryNames();
    std::unordered_map<std::wstring_view, std::size_t> placeOf;
    placeOf.reserve(directory.size());
    for (std::size_t i = 0; i < directory.size(); ++i) placeOf.emplace(directory[i], i);
    std::vector<std::pair<std::size_t, const PartInfo*>> listed;
    for (const auto& [name, info] : m_partNameToInfoMap) {
        if (!info.listed || info.hash.digest.empty()) continue;
        if (!m_validator && info.signatureInfrastructure) continue;
        if (verified != nullptr && EqualsIgnoreCase(name, verified->name) &&
            info.hash.digest == verified->hash.digest && info.hash.algorithm && verified->hash.algorithm &&
            *info.hash.algorithm == *verified->hash.algorithm && ArchiveItemOf(info) == ArchiveItemOf(*verified)) {
            continue;
        }
        // An item the directory does not list as named (another case) goes last: the archive
        // finds it all the same.
        std::wstring_view item = ArchiveItemOf(info);
        if (item.starts_with(L'/')) item.remove_prefix(1);
        const auto place = placeOf.find(item);
        listed.emplace_back(place == placeOf.end() ? directory.size() : place->second, &info);
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Bytes chunk;
    for (const auto& [place, info] : listed) VerifyPartDigest(*info, chunk);
}

void COpc::impl::BuildPartMap(SignatureScan& scan) {
    if (scan.referencesFailure) std::rethrow_exception(scan.referencesFailure);
    ReferenceMap& references = scan.references;
    for (const std::wstring& itemName : GetZipEntryNames()) {
        std::wstring partName = UnescapeUrl(itemName);
        PartInfo info;
        info.name = partName;
        info.signatureInfrastructure = IsSignatureInfrastructure(partName);
        // No two items share a part name (checked before), so each reference serves one part
        // and can be handed over.
        if (const auto it = references.find(partName); it != references.end()) {
            info.hash = std::move(it->second);
            references.erase(it);
            info.listed = true;
        }
        // The part is read from the item that holds it, whatever spelling a reference used.
        info.hash.archiveItemName = itemName == partName ? std::wstring() : itemName;
        // The archive lists its items nearly in this map's order: the hint makes most inserts
        // constant time, and a wrong one costs only the ordinary search.
        m_partNameToInfoMap.emplace_hint(m_partNameToInfoMap.end(), std::move(partName), std::move(info));
    }
}

namespace {

template <class Exception, class... Args>
std::exception_ptr Failure(Args&&... args) {
    try {
        KV_THROW(Exception, std::forward<Args>(args)...);
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

// Two readers in one pass over the same nodes. The signer's reader follows the document from
// its root to the first DigestMethod and on to the first X509Certificate with text; the
// references' reader takes every Reference, DigestMethod and DigestValue. Each reads an
// element's text up to the first end tag, passing over the elements inside, as if it read the
// document alone.
SignatureScan COpc::impl::ScanSignature(const Bytes& signatureBytes, bool withReferences, bool signerFirst) const {
    SignatureScan scan;
    XmlInput input(signatureBytes);
    KVXml::CXmlReader& reader = input.reader;

    enum class Signer { DigestMethod, Certificate, CertificateText, Done } signer = Signer::DigestMethod;
    std::wstring certificateText;
    const auto signerFails = [&](std::exception_ptr failure) {
        scan.signer.failure = std::move(failure);
        signer = Signer::Done;
    };

    bool references = withReferences;  // still reading them
    bool inDigestValue = false;
    std::wstring digestText;
    std::wstring partName;
    std::wstring itemName;
    AlgorithmUri algorithm = std::make_shared<const std::wstring>();
    if (withReferences) scan.references.reserve(m_archive->GetDirectoryNames().size());  // nearly every item has one
    const auto referencesFail = [&](std::exception_ptr failure) {
        scan.referencesFailure = std::move(failure);
        references = false;
    };
    const auto endDigestValue = [&] {
        inDigestValue = false;
        if (digestText.empty()) {
            referencesFail(Failure<CInvalidOperationException>(
                CString::Format(L"missing digestValue for URI = '%s'", partName)));
            return;
        }
        try {
            scan.references.emplace(partName,
                                    HashInfo{KVCore::CConvert::FromBase64String(digestText), algorithm, itemName});
        } catch (...) {
            referencesFail(std::current_exception());
        }
    };

    std::int32_t type = reader.GetState();
    // The root element is the signer's first check; the references' reader looks at it too.
    const bool root = type == KVXml::XmlNodeType_Element;
    if (!root) {
        signerFails(Failure<CInvalidOperationException>(L"Could not find root element in dsig xml part"));
    } else if (const std::wstring name = reader.GetLocalName(); name != L"Signature") {
        signerFails(Failure<CInvalidOperationException>(
            CString::Format(L"Unexpected root element '%s' in dsig xml part", name)));
    }
    bool atRoot = true;
    while (type != KVXml::XmlNodeType_None) {
        // Each element's name is tested once and in place: a signature may hold millions.
        enum class Name : std::size_t { DigestMethod, X509Certificate, Reference, DigestValue, Other };
        Name kind = Name::Other;
        if (type == KVXml::XmlNodeType_Element) {
            kind = static_cast<Name>(
                reader.MatchLocalName({kDigestMethod, kX509Certificate, kReference, kDigestValue}));
        }
        const auto named = [&](Name name) { return kind == name; };
        const bool signerSees = !atRoot && signer != Signer::Done;
        // Most nodes of a large signature concern neither reader.
        const bool passedOver = kind == Name::Other && !inDigestValue && signer != Signer::CertificateText;
        if (!passedOver) {
            // The algorithm attribute is read once for both readers.
            const bool signerWantsMethod = signerSees && signer == Signer::DigestMethod && named(Name::DigestMethod);
            const bool referencesWantMethod = references && !inDigestValue && named(Name::DigestMethod);
            std::wstring methodAlgorithm;
            std::exception_ptr methodFailure;
            if (signerWantsMethod || referencesWantMethod) {
                try {
                    methodAlgorithm = reader.GetAttributeAs(L"Algorithm");
                } catch (...) {
                    methodFailure = std::current_exception();
                }
                reader.MoveToElement();
            }

            if (signerSees) {
                switch (signer) {
                    case Signer::DigestMethod:
                        if (signerWantsMethod) {
                            if (methodFailure) {
                                signerFails(methodFailure);
                            } else {
                                scan.signer.digestAlgorithm = methodAlgorithm;
                                signer = Signer::Certificate;
                            }
                        } else if (named(Name::X509Certificate) && !reader.IsEmptyElement()) {
                            scan.signer.certificateMisplaced = true;
                        }
                        break;
                    case Signer::Certificate:
                        if (named(Name::X509Certificate) && !reader.IsEmptyElement()) {
                            certificateText.clear();
                            signer = Signer::CertificateText;
                        }
                        break;
                    case Signer::CertificateText:
                        if (type == KVXml::XmlNodeType_Text) {
                            certificateText += reader.GetValue();
                        } else if (type == KVXml::XmlNodeType_EndElement) {
                            if (certificateText.empty()) {
                                signer = Signer::Certificate;
                            } else {
                                scan.signer.certificateText = std::move(certificateText);
                                signer = Signer::Done;
                            }
                        }
                        break;
                    case Signer::Done:
                        break;
                }
            }

            if (references) {
                if (inDigestValue) {
                    if (type == KVXml::XmlNodeType_Text) {
                        digestText += reader.GetValue();
                    } else if (type == KVXml::XmlNodeType_EndElement) {
                        endDigestValue();
                    }
                } else if (named(Name::Reference)) {
                    try {
                        const std::wstring uri = reader.GetAttributeAs(L"URI");
                        reader.MoveToElement();
                        const std::size_t query = uri.find(L'?');
                        itemName = query == std::wstring::npos ? uri : uri.substr(1, query - 1);
                        partName = UnescapeUrl(itemName);
                    } catch (...) {
                        reader.MoveToElement();
                        referencesFail(std::current_exception());
                    }
                } else if (referencesWantMethod) {
                    if (methodFailure) {
                        referencesFail(methodFailure);
                    } else {
                        algorithm = ShareAlgorithmUri(std::move(algorithm), std::move(methodAlgorithm));
                    }
                } else if (named(Name::DigestValue)) {
                    digestText.clear();
                    if (reader.IsEmptyElement()) {
                        endDigestValue();
                    } else {
                        inDigestValue = true;
                    }
                }
            }

        }
        atRoot = false;
        // Read no node past what the readers need: the rest may be anything.
        if (signer == Signer::Done && (!references || (signerFirst && scan.signer.failure))) break;
        try {
            type = reader.Read();
        } catch (...) {
            // Once the signer is read, what fails after it is the references' failure.
            if (signer != Signer::Done || !references) throw;
            referencesFail(std::current_exception());
            break;
        }
    }
    // The input ended inside an element's text: each reader takes what it has.
    if (signer == Signer::CertificateText && !certificateText.empty()) {
        scan.signer.certificateText = std::move(certificateText);
    }
    if (references && inDigestValue) endDigestValue();
    return scan;
}

DigestMap COpc::impl::BuildSpecialPartsHashMapFromManifest(const Bytes& manifestBytes) const {
    XmlInput input(manifestBytes);
    KVXml::CXmlReader& reader = input.reader;
    ExpectRootElement(reader, L"signatureManifest", L"Could not find root element in signature manifest part",
                      L"Unexpected root element '%s' in signature manifest part");
    DigestMap digests;
    AlgorithmUri shared;
    while (reader.Read() != KVXml::XmlNodeType_None) {
        if (!IsElement(reader, L"reference")) continue;
        std::wstring uri;
        std::wstring digest;
        std::wstring algorithm;
        for (const auto& attribute : reader.GetAttributes()) {
            if (attribute.IsNamed(L"uri")) {
                uri = attribute.GetValue();
            } else if (attribute.IsNamed(L"digest")) {
                digest = attribute.GetValue();
            } else if (attribute.IsNamed(L"digestAlgorithm")) {
                algorithm = attribute.GetValue();
            }
        }
        reader.MoveToElement();
        if (uri.empty() || digest.empty() || algorithm.empty()) {
            KV_THROW(CInvalidOperationException,
                     L"At least one required attributes 'uri', 'digest', or 'digestAlgorithm' was not found.");
        }
        uri = StripLeadingSlash(uri);
        // Named as the archive's items are named once decoded, and held to the same rules.
        std::wstring partName = UnescapeUrl(uri);
        if (!IsValidPartName(partName)) {
            KV_THROW(CContainerException, 0, CString::Format(L"Invalid part name '%s' in '%s'.", uri, m_packagePath));
        }
        shared = ShareAlgorithmUri(std::move(shared), std::move(algorithm));
        // The item spelled as written, for a part that the archive lacks under any spelling.
        std::wstring item = uri == partName ? std::wstring() : uri;
        digests.emplace(std::move(partName), HashInfo{KVCore::CConvert::FromBase64String(digest), shared, std::move(item)});
    }
    return digests;
}

PackageSigningInfo COpc::impl::ValidateSecurityParts(const std::wstring& signaturePart, const Bytes& signatureBytes,
                                                    const SignatureSigner& signer, const Bytes& manifestBytes,
                                                    const DigestMap& manifestDigests) {
    const std::wstring manifestPart = Constants::SignatureManifestPart;
    if (!ItemExists(manifestPart)) {
        KV_THROW(CInvalidOperationException, L"Did not find the signature manifest part in the container");
    }
    std::optional<PackageSigningInfo> signingInfo = GetPackageSigningInfo(signer, true);
    if (ItemExists(Constants::Pkcs7SignaturePart)) {
        ValidatePkcs7Signature(manifestBytes, Constants::Pkcs7SignaturePart, *signingInfo);
    } else if (ItemExists(Constants::RsaSignaturePart)) {
        ValidateBinSignature(manifestBytes, Constants::RsaSignaturePart, *signingInfo);
    } else {
        KV_THROW(CInvalidOperationException, L"Did not find the signature part in the container");
    }
    const auto entry = manifestDigests.find(signaturePart);
    if (entry == manifestDigests.end()) {
        KV_THROW(CContainerException, 0,
                 CString::Format(L"Missing hash information in '%s' for '%s' in '%s'", manifestPart, signaturePart,
                                 m_packagePath));
    }
    if (MakeHashGenerator(entry->second.algorithm)->ComputeHash(signatureBytes) != entry->second.digest) {
        KV_THROW(CContainerException, 0,
                 CString::Format(L"Failed computed/precomputed hash match for package part '%s' in '%s'.", signaturePart,
                                 m_packagePath));
    }
    return std::move(*signingInfo);
}

std::optional<PackageSigningInfo> COpc::impl::GetPackageSigningInfo(const SignatureSigner& signer, bool callValidator) {
    if (signer.failure) std::rethrow_exception(signer.failure);
    if (signer.certificateText.empty()) {
        if (m_validator) {
            KV_THROW(CContainerException, 0,
                     CString::Format(L"Missing or malformed X509Certificate element in '%s'.", m_packagePath));
        }
        return std::nullopt;
    }
    CX509Certificate certificate(signer.certificateText);
    if (callValidator && m_validator && !m_validator(certificate)) {
        KV_THROW(CInvalidOperationException,
                 CString::Format(L"Signing certificate validation failed in '%s'.", m_packagePath));
    }
    return PackageSigningInfo{std::move(certificate), MakeDigestGeneratorAlgorithmId(signer.digestAlgorithm)};
}

void COpc::impl::ValidatePkcs7Signature(const Bytes& manifest, const std::wstring& p7sPart,
                                        const PackageSigningInfo& signingInfo) {
    const Bytes p7s = GetPartBufferFromArchive(p7sPart);
    const auto message = KVCore::Security::Cryptography::CSignedCms::DecodeAndVerify(
        p7s.data(), static_cast<std::uint32_t>(p7s.size()));
    if (signingInfo.certificate.GetThumbprint() != message.GetSigners().front().GetThumbprint()) {
        KV_THROW(CInvalidOperationException, L"Container is not properly signed");
    }
    KVCore::Security::Cryptography::CHashAlgorithm hash(signingInfo.algorithmId.c_str());
    if (hash.ComputeHash(manifest) != message.GetContent()) {
        KV_THROW(CInvalidOperationException, L"Container is not properly signed");
    }
}

void COpc::impl::ValidateBinSignature(const Bytes& manifest, const std::wstring& binPart,
                                      const PackageSigningInfo& signingInfo) {
    const Bytes signature = GetPartBufferFromArchive(binPart);
    if (!KVCore::Security::Cryptography::VerifyData(&signingInfo.certificate.GetPublicKeyInfo(),
                                                    signingInfo.algorithmId.c_str(), manifest.data(),
                                                    static_cast<std::uint32_t>(manifest.size()), signature.data(),
                                                    static_cast<std::uint32_t>(signature.size()))) {
        KV_THROW(CInvalidOperationException, L"Container is not properly signed");
    }
}

bool IsCertificateChainTrusted(const KVCore::Security::Cryptography::CX509Certificate& certificate) {
    KVCore::Security::Cryptography::CX509Chain chain;
    return chain.Build(certificate);
}

}  // namespace Opc
