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

// The text nodes of the element the reader stands on, up to its end.
std::wstring ReadElementText(KVXml::CXmlReader& reader) {
    std::wstring text;
    if (reader.IsEmptyElement()) return text;
    for (std::int32_t type = reader.Read(); type != KVXml::XmlNodeType_None && type != KVXml::XmlNodeType_EndElement;
         type = reader.Read()) {
        if (type == KVXml::XmlNodeType_Text) text += reader.GetValue();
    }
    return text;
}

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
    if (!m_validator) {
        BuildPartMap(signatureBytes);
    } else {
        // Read once: the digests come from it and its signature is checked over the same bytes.
        const Bytes manifestBytes = GetPartBufferFromArchive(Constants::SignatureManifestPart);
        DigestMap manifestDigests = BuildSpecialPartsHashMapFromManifest(manifestBytes);
        ValidateSecurityParts(signaturePart, signatureBytes, manifestBytes, manifestDigests);
        BuildPartMap(signatureBytes);
        // The manifest's digests are of the parts' raw bytes; they replace the XML
        // signature's, which for relationship parts are taken after a transform.
        for (auto& [name, hash] : manifestDigests) {
            m_partNameToInfoMap.insert_or_assign(name,
                                                 PartInfo{name, std::move(hash), true, IsSignatureInfrastructure(name)});
        }
    }
    VerifyListedParts();
}

// The parts are read in the archive's order, so that a package of many parts is read in one
// forward pass instead of jumping through the file in the order of the names.
void COpc::impl::VerifyListedParts() {
    const std::vector<std::wstring>& directory = m_archive->GetDirectoryNames();
    std::unordered_map<std::wstring_view, std::size_t> placeOf;
    placeOf.reserve(directory.size());
    for (std::size_t i = 0; i < directory.size(); ++i) placeOf.emplace(directory[i], i);
    std::vector<std::pair<std::size_t, const PartInfo*>> listed;
    for (const auto& [name, info] : m_partNameToInfoMap) {
        if (!info.listed || info.hash.digest.empty()) continue;
        if (!m_validator && info.signatureInfrastructure) continue;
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

void COpc::impl::BuildPartMap(const Bytes& signatureBytes) {
    ReferenceMap references = ParseDigestValue(signatureBytes);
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
        // The archive lists its items nearly in this map's order: the hint makes most inserts
        // constant time, and a wrong one costs only the ordinary search.
        m_partNameToInfoMap.emplace_hint(m_partNameToInfoMap.end(), std::move(partName), std::move(info));
    }
}

ReferenceMap COpc::impl::ParseDigestValue(const Bytes& signatureBytes) const {
    ReferenceMap digests;
    // Nearly every item of the archive has a reference.
    digests.reserve(m_archive->GetDirectoryNames().size());
    XmlInput input(signatureBytes);
    KVXml::CXmlReader& reader = input.reader;
    std::wstring partName;
    std::wstring itemName;
    AlgorithmUri algorithm = std::make_shared<const std::wstring>();
    while (reader.Read() != KVXml::XmlNodeType_None) {
        if (reader.GetNodeType() != KVXml::XmlNodeType_Element) continue;
        const std::wstring name = reader.GetLocalName();
        if (name == L"Reference") {
            const std::wstring uri = reader.GetAttributeAs(L"URI");
            reader.MoveToElement();
            const std::size_t query = uri.find(L'?');
            itemName = query == std::wstring::npos ? uri : uri.substr(1, query - 1);
            partName = UnescapeUrl(itemName);
        } else if (name == L"DigestMethod") {
            algorithm = ShareAlgorithmUri(std::move(algorithm), reader.GetAttributeAs(L"Algorithm"));
            reader.MoveToElement();
        } else if (name == L"DigestValue") {
            const std::wstring text = ReadElementText(reader);
            if (text.empty()) {
                KV_THROW(CInvalidOperationException, CString::Format(L"missing digestValue for URI = '%s'", partName));
            }
            digests.emplace(partName, HashInfo{KVCore::CConvert::FromBase64String(text), algorithm, itemName});
        }
    }
    return digests;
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
        shared = ShareAlgorithmUri(std::move(shared), std::move(algorithm));
        // The item is the part of that name: no archive item name of its own.
        digests.emplace(std::move(uri), HashInfo{KVCore::CConvert::FromBase64String(digest), shared, {}});
    }
    return digests;
}

void COpc::impl::ValidateSecurityParts(const std::wstring& signaturePart, const Bytes& signatureBytes,
                                       const Bytes& manifestBytes, const DigestMap& manifestDigests) {
    const std::wstring manifestPart = Constants::SignatureManifestPart;
    if (!ItemExists(manifestPart)) {
        KV_THROW(CInvalidOperationException, L"Did not find the signature manifest part in the container");
    }
    const std::optional<PackageSigningInfo> signingInfo = GetPackageSigningInfo(signatureBytes, true);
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
}

std::optional<PackageSigningInfo> COpc::impl::GetPackageSigningInfo(const Bytes& signatureBytes, bool callValidator) {
    XmlInput input(signatureBytes);
    KVXml::CXmlReader& reader = input.reader;
    ExpectRootElement(reader, L"Signature", L"Could not find root element in dsig xml part",
                      L"Unexpected root element '%s' in dsig xml part");
    std::wstring algorithm;
    while (reader.Read() != KVXml::XmlNodeType_None) {
        if (IsElement(reader, L"DigestMethod")) {
            algorithm = reader.GetAttributeAs(L"Algorithm");
            reader.MoveToElement();
            break;
        }
    }
    std::wstring certificateText;
    while (certificateText.empty() && reader.Read() != KVXml::XmlNodeType_None) {
        if (IsElement(reader, L"X509Certificate")) certificateText = ReadElementText(reader);
    }
    if (certificateText.empty()) {
        if (m_validator) {
            KV_THROW(CContainerException, 0,
                     CString::Format(L"Missing or malformed X509Certificate element in '%s'.", m_packagePath));
        }
        return std::nullopt;
    }
    CX509Certificate certificate(certificateText);
    if (callValidator && m_validator && !m_validator(certificate)) {
        KV_THROW(CInvalidOperationException,
                 CString::Format(L"Signing certificate validation failed in '%s'.", m_packagePath));
    }
    return PackageSigningInfo{std::move(certificate), MakeDigestGeneratorAlgorithmId(algorithm)};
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
