/*
 * Opens a package, serves its parts and edits them, on top of an implementation object that holds
 * the archive and a map from part name to part information. The constructor runs the whole
 * opening, so the other methods can rely on a filled map. Reads go through the map to the archive;
 * edits must change both and mark the cached item names stale. A separate function runs only the
 * first stage of the opening, to report on the signature.
 */
#include "Lib/Opc/Opc.h"

#include "Lib/Opc/OpcConstants.h"
#include "Lib/Opc/OpcImpl.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace Opc {

using KVCore::CArgumentException;
using KVCore::CInvalidOperationException;
using KVCore::CString;

// Touches no file: m_archive stays null until OpenStructure, which has to run before any call that
// reads an item.
COpc::impl::impl(KVCore::CTextRef packagePath, CertificateValidator validator, bool readOnly)
    : m_packagePath(packagePath.String()), m_readOnly(readOnly), m_validator(std::move(validator)) {}

// The item names are checked before any item is fetched by name, so a package with invalid or
// duplicate names fails first. The relationships come last, since reading them already needs the
// archive.
void COpc::impl::OpenStructure() {
    m_archive = std::make_unique<KVCore::IO::Compression::CZipArchive>(
        m_packagePath, m_readOnly ? KVCore::IO::Compression::ZipArchiveMode::Read
                                  : KVCore::IO::Compression::ZipArchiveMode::Update);
    GetZipEntryNames();
    CheckItemNames();
    ParseRelationships(Constants::PackageSource, GetPartBufferFromArchive(Constants::PackageRelationshipsPart),
                       m_packageRelationshipsByType, m_packageRelationshipsById);
}

// The core properties are read last because that step looks in the part map for a digest to check
// them against, and the map has to be filled by then.
void COpc::impl::Open() {
    OpenStructure();
    const std::wstring signaturePart = GetDigitalSignaturesPartName();
    LoadSignatures(signaturePart, GetPartBufferFromArchive(signaturePart));
    BuildContentTypeMaps();
    ExtractContainerVersionFromVersionPart();
}

COpc::COpc(KVCore::CTextRef packagePath, CertificateValidator validator, bool readOnly)
    : m_impl(new impl(packagePath, std::move(validator), readOnly)) {
    try {
        m_impl->Open();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the
        // implementation is freed here.
        delete m_impl;
        throw;
    }
}

COpc::~COpc() { delete m_impl; }

std::vector<std::uint8_t> COpc::GetPartBytes(KVCore::CTextRef partName, bool verify) {
    if (partName.IsEmpty()) KV_THROW(CArgumentException, L"partName", nullptr);
    // Looked up outside the try block, so an unknown name stays a CArgumentException and is not
    // reported as an unreadable part.
    const PartInfo& info = m_impl->GetPartInfo(partName);
    // An item added to a signed package after signing is no part of what was signed: a caller
    // asking for verified bytes must not get it as if it were.
    if (verify && !info.listed && !IsPackageInfrastructure(info.name)) {
        KV_THROW(CContainerException, 0,
                 CString::Format(L"Part '%s' is not covered by the signature of '%s'.", info.name,
                                 m_impl->m_packagePath));
    }
    try {
        return m_impl->GetPartBuffer(info, verify);
    } catch (const CContainerException&) {
        // CContainerException derives from CException, so it needs its own handler first;
        // otherwise a digest mismatch would be wrapped again as a read failure.
        throw;
    } catch (const KVCore::CException& e) {
        // The opening read every item once; an item that no longer reads (its header or data
        // changed, its deflated data corrupt) means the file changed under the open container.
        m_impl->ThrowUnreadablePart(info, e);
    }
}

void COpc::AddPart(KVCore::CTextRef partName, const std::vector<std::uint8_t>& bytes, bool compress) {
    if (partName.IsEmpty()) KV_THROW(CArgumentException, L"partName", nullptr);
    std::wstring name = StripLeadingSlash(partName.View());
    // "dir\a.xml" is stored as "dir/a.xml". The lookups in this class do not convert, so they need
    // the "/" form.
    for (wchar_t& c : name) {
        if (c == L'\\') c = L'/';
    }
    if (m_impl->m_partNameToInfoMap.count(name) != 0) {
        KV_THROW(CInvalidOperationException, CString::Format(L"partName = '%s' already exists in container", name));
    }
    // The archive goes first: if it refuses the entry, the map is left unchanged.
    m_impl->m_archive->AddEntry(name, bytes.data(), static_cast<std::uint32_t>(bytes.size()), compress);
    KVCore::Security::Cryptography::CSha256 sha256;
    // Marked as listed and given a digest of the bytes just passed in, so GetPartBytes with
    // `verify` returns the part after checking it against that digest.
    PartInfo info{name,
                  HashInfo{sha256.ComputeHash(bytes), ShareAlgorithmUri(nullptr, Constants::Sha256DigestUri), name},
                  true, IsSignatureInfrastructure(name)};
    m_impl->m_partNameToInfoMap.emplace(name, std::move(info));
    m_impl->m_itemNamesStale = true;
}

void COpc::DeletePart(KVCore::CTextRef partName) {
    if (partName.IsEmpty()) KV_THROW(CArgumentException, L"partName", nullptr);
    const std::wstring name = StripLeadingSlash(partName.View());
    auto& parts = m_impl->m_partNameToInfoMap;
    if (parts.count(name) == 0) {
        KV_THROW(CInvalidOperationException,
                 CString::Format(L"Failed to find partName = '%s' in m_partNameToInfoMap", name));
    }
    m_impl->m_archive->DeleteEntry(name);
    parts.erase(name);
    if (const std::size_t dot = name.rfind(L'.'); dot != std::wstring::npos) {
        const std::wstring stem = name.substr(0, dot);
        // After "a/b.xml" is deleted, an entry named "a/b" leaves the map too. `erase` returns the
        // next iterator, which keeps the walk valid.
        for (auto it = parts.begin(); it != parts.end();) {
            it = EqualsIgnoreCase(it->first, stem) ? parts.erase(it) : std::next(it);
        }
    }
    m_impl->m_itemNamesStale = true;
}

void COpc::RenamePart(KVCore::CTextRef fromPartName, KVCore::CTextRef toPartName, bool compress) {
    if (fromPartName.IsEmpty()) KV_THROW(CArgumentException, L"fromPartName", nullptr);
    if (toPartName.IsEmpty()) KV_THROW(CArgumentException, L"toPartName", nullptr);
    const std::wstring from = StripLeadingSlash(fromPartName.View());
    const std::wstring to = StripLeadingSlash(toPartName.View());
    const auto it = m_impl->m_partNameToInfoMap.find(from);
    if (it == m_impl->m_partNameToInfoMap.end()) {
        KV_THROW(CContainerException, 0,
                 CString::Format(L"Failed to find fromPartName = '%s' in m_partNameToInfoMap of '%s'", from,
                                 m_impl->m_packagePath));
    }
    // A copy, because DeletePart erases the map entry that `it` points to.
    PartInfo info = it->second;
    // Read with verification before anything is deleted, so a part that fails its digest leaves
    // the package as it was.
    const Bytes bytes = m_impl->GetPartBuffer(info, true);
    DeletePart(from);
    AddPart(to, bytes, compress);
    // For "a%20b.xml" the displayed name becomes "a b.xml", while archiveItemName keeps the
    // escaped form by which the archive finds the item.
    info.name = UnescapeUrl(to);
    info.hash.archiveItemName = to;
    // Replaces the entry AddPart has just made, so the part keeps its earlier digest, algorithm
    // and listed flag.
    m_impl->m_partNameToInfoMap[to] = std::move(info);
    m_impl->m_itemNamesStale = true;
}

std::vector<std::wstring> COpc::GetSectionPartNames(KVCore::CTextRef sectionName) {
    const std::wstring section = sectionName.String();
    if (section.ends_with(L'/')) {
        KV_THROW(CContainerException, 0, CString::Format(L"Section name '%s' cannot end with a '/'", section));
    }
    // Section "a" gives the prefix "a/", so "a/b/c.xml" is returned as "b/c.xml": deeper folders
    // are included. The empty section takes only names without a "/".
    const std::wstring prefix = section.empty() ? std::wstring() : section + L"/";
    std::vector<std::wstring> names;
    for (const auto& [name, info] : m_impl->m_partNameToInfoMap) {
        if (!info.listed || name.size() <= prefix.size()) continue;
        const bool inSection = prefix.empty() ? name.find(L'/') == std::wstring::npos
                                              : EqualsIgnoreCase(std::wstring_view(name).substr(0, prefix.size()), prefix);
        if (inSection) names.push_back(name.substr(prefix.size()));
    }
    return names;
}

bool COpc::PartExists(KVCore::CTextRef partName) {
    if (partName.IsEmpty()) KV_THROW(CArgumentException, L"partName", nullptr);
    // Unlisted parts count here too, unlike in GetSectionPartNames.
    return m_impl->m_partNameToInfoMap.count(StripLeadingSlash(partName.View())) != 0;
}

std::wstring COpc::GetContentType(KVCore::CTextRef partName) {
    if (partName.IsEmpty()) KV_THROW(CArgumentException, L"partName", nullptr);
    // The name is passed on as given. Overrides match only the exact spelling in the content types
    // part, including any leading "/"; otherwise the extension decides.
    return m_impl->LookUpContentType(partName.String());
}

// The reference is valid only while this container lives.
const std::wstring& COpc::GetPackagePath() const { return m_impl->m_packagePath; }

KVCore::CVersion COpc::GetContainerVersion() const { return m_impl->m_containerVersion; }

std::vector<std::uint8_t> COpc::GetSigningCertificateThumbprint() {
    // The signer the opening read: the file is not asked again, so a signature part rewritten
    // since cannot name another signer.
    if (m_impl->m_acceptedSigner) return m_impl->m_acceptedSigner->certificate.GetThumbprint();
    // Reached when no signer was accepted, as after an opening without a validator; `false` leaves
    // the validator out.
    const auto info = m_impl->GetPackageSigningInfo(m_impl->m_namedSigner, false);
    if (!info) return {};
    return info->certificate.GetThumbprint();
}

SignatureLook LookAtSignature(KVCore::CTextRef packagePath) {
    // A local implementation object without a validator, opened read-only; the archive is released
    // on return.
    COpc::impl look(packagePath, nullptr, true);
    look.OpenStructure();
    SignatureLook result;
    result.signaturePart = look.GetDigitalSignaturesPartName();
    const SignatureScan scan = look.ScanSignature(look.GetPartBufferFromArchive(result.signaturePart), false, true);
    if (const auto info = look.GetPackageSigningInfo(scan.signer, false)) {
        result.thumbprint = info->certificate.GetThumbprint();
    } else {
        result.certificateMisplaced = scan.signer.certificateMisplaced;
    }
    // ItemExists compares the ends of item names, case included, so a match below another folder
    // counts as well.
    result.signatureParts = look.ItemExists(Constants::SignatureManifestPart) ||
                            look.ItemExists(Constants::Pkcs7SignaturePart) ||
                            look.ItemExists(Constants::RsaSignaturePart);
    return result;
}

}  // namespace Opc
