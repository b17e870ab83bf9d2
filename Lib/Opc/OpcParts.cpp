// The package structure: item names, part names, relationships, content types, the core
// properties and reading parts out of the archive.
#include <algorithm>
#include <unordered_set>

#include "Lib/Opc/OpcConstants.h"
#include "Lib/Opc/OpcImpl.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"
#include "Platform/Windows/System/WideText.h"

namespace Opc {
namespace {

using KVCore::CInvalidOperationException;
using KVCore::CString;

// Part names are compared by the millions when a package of many parts opens: plain ASCII,
// which nearly every name is, is folded here without the call into the Unicode mapping (which
// folds it the same way).
inline wchar_t UpcaseName(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
    return Platform::UpcaseChar(c);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes UTF-8 octets. Fails (nullopt) on a "%" without two hex digits and on an
// escaped NUL; `escapedSeparator` tells whether an escape gave "/" or "\".
std::optional<std::string> DecodePercent(const std::string& utf8, bool& escapedSeparator) {
    std::string out;
    out.reserve(utf8.size());
    escapedSeparator = false;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            out.push_back(utf8[i]);
            continue;
        }
        if (i + 2 >= utf8.size()) return std::nullopt;
        const int high = HexValue(utf8[i + 1]);
        const int low = HexValue(utf8[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char octet = static_cast<char>(high * 16 + low);
        if (octet == '\0') return std::nullopt;
        if (octet == '/' || octet == '\\') escapedSeparator = true;
        out.push_back(octet);
        i += 2;
    }
    return out;
}

// A character that no file name may hold where the parts become files: the other separator,
// a drive or stream colon, wildcards, quotes, redirections and controls.
bool ForbiddenInFileName(wchar_t c) {
    return c < 0x20 || c == L'\\' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
           c == L'|';
}

// A name that cannot be an OPC part name could address something outside the package's own
// tree once a reader turns it into a path, or alias another part: such packages are refused.
// What counts is the name as decoded, the one readers make paths of: "%2e%2e" is "..".
bool IsValidItemName(const std::wstring& itemName) {
    if (itemName.empty() || itemName.find(L'\0') != std::wstring::npos || itemName.find(L'\\') != std::wstring::npos) {
        return false;
    }
    // Without a "%" there is no escape to get wrong (the common case, spared the conversions).
    if (itemName.find(L'%') == std::wstring::npos) return IsValidPartName(itemName);
    bool escapedSeparator = false;
    const std::optional<std::string> decoded = DecodePercent(CString::ToMultiByte(itemName), escapedSeparator);
    return decoded && !escapedSeparator && IsValidPartName(CString::FromUtf8(*decoded));
}

// Reads XML from bytes the caller keeps.
// The extension of a name's last component, without its dot, as the shell finds it: after
// the last "." of the last component, unless a blank follows that dot.
std::wstring FindExtension(const std::wstring& name) {
    const std::size_t componentStart = name.find_last_of(L"/\\");
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || (componentStart != std::wstring::npos && dot < componentStart)) return {};
    const std::wstring extension = name.substr(dot + 1);
    if (extension.find(L' ') != std::wstring::npos) return {};
    return extension;
}

std::wstring ExtensionWithDot(const std::wstring& name) {
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

// The text node that must follow the current element.
std::wstring ReadNodeText(KVXml::CXmlReader& reader, const wchar_t* unexpectedFormat) {
    const std::int32_t type = reader.Read();
    if (type != KVXml::XmlNodeType_Text) KV_THROW(CInvalidOperationException, CString::Format(unexpectedFormat, type));
    return reader.GetValue();
}

}  // namespace

void ExpectRootElement(KVXml::CXmlReader& reader, const wchar_t* name, const wchar_t* missingMessage,
                       const wchar_t* unexpectedFormat) {
    if (reader.GetState() != KVXml::XmlNodeType_Element) KV_THROW(CInvalidOperationException, missingMessage);
    if (reader.GetLocalName() != name) {
        KV_THROW(CInvalidOperationException, CString::Format(unexpectedFormat, reader.GetLocalName()));
    }
}

bool OrdinalIgnoreCaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        return x != y && static_cast<std::uint32_t>(UpcaseName(x)) < static_cast<std::uint32_t>(UpcaseName(y));
    });
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return x == y || UpcaseName(x) == UpcaseName(y);
           });
}

std::wstring UnescapeUrl(const std::wstring& text) {
    // Plain ASCII without escapes and without NUL decodes to itself: the common case, called
    // for every item and reference of a package, spared the round trip through UTF-8.
    const auto plain = [](wchar_t c) { return c > 0 && c < 0x80 && c != L'%'; };
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;
    bool escapedSeparator = false;
    const std::optional<std::string> decoded =
        text.empty() ? std::nullopt : DecodePercent(CString::ToMultiByte(text), escapedSeparator);
    if (!decoded) KV_THROW(CInvalidOperationException, CString::Format(L"Unable to unescape URI '%s'", text));
    std::wstring result = CString::FromUtf8(*decoded);
    while (!result.empty() && result.back() == L'\0') result.pop_back();
    return result;
}

// The bytes `text` takes as a file name here (UTF-8).
std::size_t FileNameBytes(std::wstring_view text) {
    std::size_t bytes = 0;
    for (const wchar_t c : text) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    return bytes;
}

bool IsValidPartName(const std::wstring& partName) {
    if (partName.empty() || std::any_of(partName.begin(), partName.end(), ForbiddenInFileName)) return false;
    // A part becomes a file under the extraction folder: a name the file systems cannot hold
    // would fail there, after the parts before it were written.
    if (FileNameBytes(partName) > Constants::LongestPartName) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = partName.find(L'/', start);
        const std::wstring_view segment =
            std::wstring_view(partName).substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        // A trailing dot or blank is dropped from a file name, so "x." would be "x".
        if (segment.empty() || segment == L"." || segment == L".." || segment.back() == L'.' || segment.back() == L' ')
            return false;
        if (FileNameBytes(segment) > Constants::LongestFileName) return false;
        if (end == std::wstring::npos) return true;
        start = end + 1;
    }
}

std::wstring StripLeadingSlash(std::wstring_view name) {
    if (!name.empty() && name.front() == L'/') name.remove_prefix(1);
    return std::wstring(name);
}

bool IsSignatureInfrastructure(const std::wstring& partName) {
    const std::wstring extension = ExtensionWithDot(partName);
    return extension == L".rels" || extension == L".psdsxs";
}

bool IsPackageInfrastructure(const std::wstring& partName) {
    const std::wstring extension = ExtensionWithDot(partName);
    return IsSignatureInfrastructure(partName) || extension == L".psdor" ||
           EqualsIgnoreCase(partName, Constants::ContentTypesPart) ||
           EqualsIgnoreCase(partName, Constants::SignatureManifestPart) ||
           EqualsIgnoreCase(partName, Constants::Pkcs7SignaturePart) ||
           EqualsIgnoreCase(partName, Constants::RsaSignaturePart);
}

std::unique_ptr<KVCore::Security::Cryptography::CHashAlgorithm> MakeHashGenerator(const std::wstring& algorithm) {
    if (algorithm == Constants::Sha256DigestUri) return std::make_unique<KVCore::Security::Cryptography::CSha256>();
    if (algorithm == Constants::Sha1DigestUri) return std::make_unique<KVCore::Security::Cryptography::CSha1>();
    KV_THROW(CContainerException, 0, CString::Format(L"Unsupported digest generator algorithm '%s'", algorithm));
}

std::unique_ptr<KVCore::Security::Cryptography::CHashAlgorithm> MakeHashGenerator(const AlgorithmUri& algorithm) {
    return MakeHashGenerator(algorithm ? *algorithm : std::wstring());
}

AlgorithmUri ShareAlgorithmUri(AlgorithmUri previous, std::wstring text) {
    if (previous && *previous == text) return previous;
    return std::make_shared<const std::wstring>(std::move(text));
}

const std::vector<std::wstring>& COpc::impl::GetZipEntryNames() {
    if (m_itemNamesStale) {
        m_itemNames = m_archive->GetEntryNames();
        m_itemNamesStale = false;
    }
    return m_itemNames;
}

// Every item of the archive must be a valid part name, and no two items may name the same
// part: otherwise the first of them would be the part handed out, and an unsigned item placed
// before a signed one would stand in for it unchecked.
void COpc::impl::CheckItemNames() {
    // Hashed rather than ordered: only equality matters here, and a package may hold tens of
    // thousands of items.
    struct FoldedHash {
        std::size_t operator()(const std::wstring& name) const {
            std::size_t hash = 14695981039346656037ull;
            for (const wchar_t c : name) hash = (hash ^ static_cast<std::uint32_t>(UpcaseName(c))) * 1099511628211ull;
            return hash;
        }
    };
    struct FoldedEqual {
        bool operator()(const std::wstring& a, const std::wstring& b) const { return EqualsIgnoreCase(a, b); }
    };
    std::unordered_set<std::wstring, FoldedHash, FoldedEqual> seen;
    seen.reserve(m_archive->GetDirectoryNames().size());
    for (const std::wstring& itemName : m_archive->GetDirectoryNames()) {
        if (!IsValidItemName(itemName)) {
            KV_THROW(CContainerException, 0,
                     CString::Format(L"Invalid part name '%s' in '%s'.", itemName, m_packagePath));
        }
        const std::wstring partName = UnescapeUrl(itemName);
        if (!seen.insert(partName).second) {
            KV_THROW(CContainerException, 0,
                     CString::Format(L"Duplicate part name '%s' in '%s'.", partName, m_packagePath));
        }
    }
}

void COpc::impl::ParseRelationships(const std::wstring& source, const Bytes& bytes, RelationshipMap& byType,
                                    RelationshipMap& byId) const {
    XmlInput input(bytes);
    KVXml::CXmlReader& reader = input.reader;
    ExpectRootElement(reader, L"Relationships", L"Could not find root element in package relationships part",
                      L"Unexpected root element '%s' in package relationships part");
    while (reader.Read() != KVXml::XmlNodeType_None) {
        if (reader.GetNodeType() != KVXml::XmlNodeType_Element || reader.GetLocalName() != L"Relationship") continue;
        Relationship relationship{source, {}, {}, {}};
        for (const auto& attribute : reader.GetAttributes()) {
            if (attribute.IsNamed(L"Target")) {
                relationship.target = attribute.GetValue();
            } else if (attribute.IsNamed(L"Type")) {
                relationship.type = attribute.GetValue();
            } else if (attribute.IsNamed(L"Id")) {
                relationship.id = attribute.GetValue();
            }
        }
        reader.MoveToElement();
        if (relationship.target.empty() || relationship.type.empty() || relationship.id.empty()) {
            KV_THROW(CInvalidOperationException,
                     L"At least one required attributes 'Target', 'Type', or 'Id' was not found.");
        }
        relationship.target = StripLeadingSlash(relationship.target);
        byType.emplace(relationship.type, relationship);
        byId.emplace(relationship.id, relationship);
    }
}

std::vector<Relationship> COpc::impl::GetPartRelationshipsByType(const std::wstring& partName,
                                                                 const std::wstring& type) {
    const std::size_t slash = partName.rfind(L'/');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : partName.substr(0, slash);
    const std::wstring file = slash == std::wstring::npos ? partName : partName.substr(slash + 1);
    const std::wstring relationshipPart = StripLeadingSlash(CString::Format(L"%s/_rels/%s.rels", folder, file));
    if (!ItemExists(relationshipPart)) return {};
    RelationshipMap byType;
    RelationshipMap byId;
    ParseRelationships(partName, GetPartBufferFromArchive(relationshipPart), byType, byId);
    const auto it = byType.find(type);
    if (it == byType.end()) return {};
    return {it->second};
}

std::vector<Relationship> COpc::impl::GetPackageRelationshipsByType(const std::wstring& type) const {
    const auto it = m_packageRelationshipsByType.find(type);
    if (it == m_packageRelationshipsByType.end()) return {};
    return {it->second};
}

bool COpc::impl::ItemExists(const std::wstring& partName) {
    const auto& names = GetZipEntryNames();
    return std::any_of(names.begin(), names.end(),
                       [&](const std::wstring& name) { return name.ends_with(partName); });
}

void COpc::impl::BuildContentTypeMaps() {
    const Bytes bytes = GetPartBufferFromArchive(Constants::ContentTypesPart);
    XmlInput input(bytes);
    KVXml::CXmlReader& reader = input.reader;
    ExpectRootElement(reader, L"Types", L"Could not find root element in content types part",
                      L"Unexpected root element '%s' in content types part");
    while (reader.Read() != KVXml::XmlNodeType_None) {
        if (reader.GetNodeType() != KVXml::XmlNodeType_Element) continue;
        const std::wstring name = reader.GetLocalName();
        if (name == L"Default") {
            const std::wstring contentType = reader.GetAttributeAs(L"ContentType");
            const std::wstring extension = reader.GetAttributeAs(L"Extension");
            m_contentTypeDefaults.emplace(extension, contentType);
        } else if (name == L"Override") {
            const std::wstring contentType = reader.GetAttributeAs(L"ContentType");
            const std::wstring partName = reader.GetAttributeAs(L"PartName");
            m_contentTypeOverrides.emplace(partName, contentType);
        }
        reader.MoveToElement();
    }
}

std::wstring COpc::impl::LookUpContentType(const std::wstring& partName) const {
    if (const auto it = m_contentTypeOverrides.find(partName); it != m_contentTypeOverrides.end()) return it->second;
    const std::wstring extension = FindExtension(partName);
    if (extension.empty()) return {};
    const auto it = m_contentTypeDefaults.find(extension);
    return it == m_contentTypeDefaults.end() ? std::wstring() : it->second;
}

void COpc::impl::ExtractContainerVersionFromVersionPart() {
    const auto relationships = GetPackageRelationshipsByType(Constants::CorePropertiesRelationship);
    if (relationships.empty()) return;
    if (relationships.size() > 1) {
        KV_THROW(CContainerException, 0,
                 CString::Format(L"Unexpected number '%Iu' of relationships '%s' in '%s'.", relationships.size(),
                                 std::wstring(Constants::CorePropertiesRelationship), m_packagePath));
    }
    // Read after the digest pass: a part that pass checked is checked again on this reading,
    // so that what the version is taken from is what was verified.
    const std::wstring& target = relationships.front().target;
    const auto listed = m_partNameToInfoMap.find(StripLeadingSlash(target));
    const bool checked = listed != m_partNameToInfoMap.end() && listed->second.listed &&
                         !listed->second.hash.digest.empty() &&
                         (m_validator || !listed->second.signatureInfrastructure);
    const Bytes bytes = checked ? GetPartBuffer(listed->second, true) : GetPartBufferFromArchive(target);
    XmlInput input(bytes);
    KVXml::CXmlReader& reader = input.reader;
    ExpectRootElement(reader, L"coreProperties", L"Could not find root element in version information",
                      L"Unexpected root element '%s' in version info part");
    while (reader.Read() != KVXml::XmlNodeType_None) {
        if (reader.GetNodeType() != KVXml::XmlNodeType_Element) continue;
        const std::wstring name = reader.GetLocalName();
        if (name == L"created" || name == L"modified") {
            m_containerDate = KVCore::CDateTime::ParseExact(
                ReadNodeText(reader, L"Unexpected nodeType '%d' in version node named 'created' or 'modified'").c_str(),
                L"O");
        } else if (name == L"version") {
            const std::wstring text = ReadNodeText(reader, L"Unexpected nodeType '%d' in version node named 'version'");
            if (!KVCore::CVersion::TryParse(text.c_str(), m_containerVersion)) {
                KV_THROW(CInvalidOperationException, L"Badly formed OPC container version number.");
            }
        }
    }
}

const PartInfo& COpc::impl::GetPartInfo(KVCore::CTextRef partName) const {
    if (partName.IsEmpty()) KV_THROW(KVCore::CArgumentException, L"partName", nullptr);
    const std::wstring name = StripLeadingSlash(partName.View());
    const auto it = m_partNameToInfoMap.find(name);
    if (it == m_partNameToInfoMap.end()) {
        KV_THROW(KVCore::CArgumentException, L"partPath",
                 CString::Format(L"Unable to find '%s' part in the container", name));
    }
    return it->second;
}

Bytes COpc::impl::GetPartBuffer(const PartInfo& info, bool verify) {
    Bytes bytes = GetPartBufferFromArchive(ArchiveItemOf(info));
    if (verify && !info.hash.digest.empty() && MakeHashGenerator(info.hash.algorithm)->ComputeHash(bytes) != info.hash.digest) {
        ThrowDigestMismatch(info);
    }
    return bytes;
}

// The opening pass checks every listed part without keeping it: the digest is taken as the
// bytes stream out of the archive, so no part is ever held whole.
void COpc::impl::VerifyPartDigest(const PartInfo& info, Bytes& chunk) {
    const auto hash = MakeHashGenerator(info.hash.algorithm);
    auto entry = GetArchiveEntry(ArchiveItemOf(info));
    constexpr std::uint32_t kChunk = 1u << 20;
    if (chunk.size() != kChunk) chunk.resize(kChunk);
    try {
        for (std::uint32_t n = entry->GetStream().Read(chunk.data(), kChunk); n != 0;
             n = entry->GetStream().Read(chunk.data(), kChunk)) {
            hash->TransformBlock(chunk.data(), n);
        }
    } catch (const CContainerException&) {
        throw;
    } catch (const KVCore::CException& e) {
        ThrowUnreadablePart(info, e);
    }
    if (hash->TransformFinalBlock(nullptr, 0) != info.hash.digest) ThrowDigestMismatch(info);
}

void COpc::impl::ThrowUnreadablePart(const PartInfo& info, const KVCore::CException& reason) const {
    KV_THROW(CContainerException, 0,
             CString::Format(L"Unable to read part '%s' of '%s': %s", info.name, m_packagePath, KVCore::GetReason(reason)));
}

const std::wstring& COpc::impl::ArchiveItemOf(const PartInfo& info) {
    return info.hash.archiveItemName.empty() ? info.name : info.hash.archiveItemName;
}

void COpc::impl::ThrowDigestMismatch(const PartInfo& info) const {
    KV_THROW(CContainerException, 0,
             CString::Format(L"Computed hash does not match precomputed hash for container part named '%s' in '%s'.",
                             info.name, m_packagePath));
}

std::unique_ptr<KVCore::IO::Compression::CZipArchiveEntry> COpc::impl::GetArchiveEntry(const std::wstring& itemName) {
    const std::wstring name = StripLeadingSlash(itemName);
    auto entry = m_archive->GetEntry(name);
    if (!entry) {
        KV_THROW(CContainerException, Constants::ErrorFileNotFound,
                 CString::Format(L"Unable extract '%s' part-content from the zip archive.", name));
    }
    const std::uint32_t size = entry->GetUncompressedSize();
    if (size > Constants::MaxPartSize) {
        KV_THROW(CContainerException, Constants::ErrorFileTooLarge,
                 CString::Format(L"Parts larger than 128 MB are currently not supported. Extracted size of '%s' = '%lu'.",
                                 name, static_cast<unsigned long>(size)));
    }
    return entry;
}

Bytes COpc::impl::GetPartBufferFromArchive(const std::wstring& itemName) {
    auto entry = GetArchiveEntry(itemName);
    // The archive's stream checks the declared size and the CRC-32 as the bytes arrive, so
    // reading straight into a buffer of that size cannot overrun it; the extra read makes it
    // notice data that runs long and check the CRC of an entry that ended exactly.
    const std::uint32_t size = entry->GetUncompressedSize();
    Bytes bytes(size);
    if (entry->GetStream().GreedyRead(bytes.data(), size) != size) {
        KV_THROW(CContainerException, 0,
                 CString::Format(L"Unable extract '%s' part-content from the zip archive.", StripLeadingSlash(itemName)));
    }
    std::uint8_t extra = 0;
    entry->GetStream().Read(&extra, 1);
    return bytes;
}

}  // namespace Opc
