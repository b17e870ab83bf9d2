/*
 * Decides whether a deployment package may be used, then writes its vendor installers and deployer
 * core library into the sandbox. The signer list from the file named in the registry goes to
 * OpenDeploymentPackage, and the container that returns feeds the required-part check and the two
 * extraction functions. Foreseen refusals come back as a result code with the reason traced, while
 * other failures leave as exceptions, so a caller has to handle both. No state is kept between
 * calls: what must outlast a call, the open container and the held library file, is owned by the
 * returned structs.
 */
#include "Deployment/KVDeploy/PackageAcceptance.h"

#include <algorithm>
#include <array>

#include "Deployment/KVDeployment/DeploymentPackageReader.h"
#include "Lib/Opc/VersionedContainer.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVDeploy {

namespace TraceSources = KVCore::Diagnostics::TraceSources;
using KVCore::Diagnostics::TraceEventKind;
using KVCore::CString;

namespace {

constexpr const wchar_t* kSettingsKey = L"SOFTWARE\\QUIVORA\\KVDeployment";
constexpr const wchar_t* kSignerListValue = L"AuthorizedMachineRemediatorsPath";

// Names are relative to the package root and use forward slashes, which IsListedPart relies on to
// split off the section. Missing names are logged in this order. The array size is fixed at 15, so
// it has to change along with the entries.
constexpr std::array<const wchar_t*, 15> kRequiredParts = {
    L"externalIdentifiers.xml",
    L"machineManifest.xml",
    L"patchSpecifiers.xml",
    L"coreDeploymentOptions.xml",
    L"nonCoreDeploymentOptions.xml",
    L"deployment/deployActions.obf",
    L"deployment/languages.xml",
    L"deployment/patchDeployments.obf",
    L"deployment/urls.obf",
    L"deployment/KVDeployerCore.dll",
    L"deployment/vendorCertificates.xml",
    L"supportFiles/7z.dll",
    L"supportFiles/RZ4.exe",
    L"supportFiles/Vorlenta.exe",
    L"supportFiles/Vorlenta64.exe",
};

// A missing key gives an empty path, which the parser takes as "no list configured" and not as an
// error.
std::wstring ReadSignerListPath() {
    const KVWin32::CRegistryKey key = KVWin32::CRegistryKey::LocalMachine.OpenSubKey(kSettingsKey, Platform::KEY_READ);
    if (key.IsEmpty()) return {};
    return key.GetValueString(kSignerListValue);
}

// Reads the file in one go into memory. Writers are shut out while the stream is open, because it
// shares reading only.
std::vector<std::uint8_t> ReadWholeFile(const std::wstring& path) {
    KVCore::IO::CFileStream stream(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                   Platform::OPEN_EXISTING, 0);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(stream.GetLength()));
    // The vector is cut to the count really read, so no zero bytes trail the data if the read ends
    // early. An empty file skips the read.
    if (!data.empty()) data.resize(stream.GreedyRead(data.data(), static_cast<std::uint32_t>(data.size())));
    return data;
}

}  // namespace

// Walks the XML once and takes at most one thumbprint from each machineRemediator element. A
// signingCertThumbprint outside such an element is ignored.
std::vector<std::wstring> ReadAuthorizedSigners(const std::vector<std::uint8_t>& bytes) {
    KVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    KVXml::CXmlReader reader(stream);
    // The root is examined before the first Read call, so the reader must already stand on it once
    // constructed.
    if (reader.GetState() != KVXml::XmlNodeType_Element) {
        KV_THROW(KVCore::CInvalidOperationException, L"Could not find root element in authorizedMachineRemediators.xml");
    }
    const std::wstring root = reader.GetLocalName();
    if (root != L"authorizedMachineRemediators") {
        KV_THROW(KVCore::CInvalidOperationException,
                 CString::Format(L"Unexpected root element '%s' in in authorizedMachineRemediators.xml", root));
    }
    std::vector<std::wstring> thumbprints;
    // These three values are the whole parsing state: whether the walk is inside an entry, whether
    // that entry has given its thumbprint, and the depth at which it opened. With two
    // signingCertThumbprint elements in one entry, the first sets `taken` and the second is
    // skipped.
    bool inRemediator = false;
    bool taken = false;
    std::uint32_t remediatorDepth = 0;
    for (std::int32_t type = reader.Read(); type != KVXml::XmlNodeType_None; type = reader.Read()) {
        if (type == KVXml::XmlNodeType_EndElement) {
            // An end element closes the entry only when its depth equals the stored one; other end
            // elements are passed over.
            if (inRemediator && reader.GetDepth() == remediatorDepth) inRemediator = false;
            continue;
        }
        if (type != KVXml::XmlNodeType_Element) continue;
        const std::wstring name = reader.GetLocalName();
        if (name == L"machineRemediator") {
            // A self-closed machineRemediator has no end element to reset the flag, so it must not
            // open an entry at all.
            inRemediator = !reader.IsEmptyElement();
            remediatorDepth = reader.GetDepth();
            taken = false;
        } else if (inRemediator && !taken && name == L"signingCertThumbprint") {
            taken = true;
            std::wstring text;
            if (!reader.IsEmptyElement()) {
                // One value can arrive as several nodes, so neighbouring text, CDATA and
                // whitespace are joined: "AB" followed by a CDATA "01" gives "AB01". Whitespace is
                // kept as it stands.
                for (std::int32_t inner = reader.Read();
                     inner == KVXml::XmlNodeType_Text || inner == KVXml::XmlNodeType_CDATA ||
                     inner == KVXml::XmlNodeType_Whitespace;
                     inner = reader.Read()) {
                    text += reader.GetValue();
                }
                // The inner loop has already consumed the node it stopped on and the outer loop
                // will read the next one, so an end element that closes the entry has to be
                // handled here or it would be missed.
                if (reader.GetNodeType() == KVXml::XmlNodeType_EndElement && reader.GetDepth() == remediatorDepth) {
                    inRemediator = false;
                }
            }
            // An empty thumbprint element still adds an empty entry. The list is then not empty,
            // so OpenDeploymentPackage goes on demanding a match.
            thumbprints.push_back(std::move(text));
        }
    }
    return thumbprints;
}

namespace {

// Whether `name` is one of the part names the signature covers (section listings hold only those).
bool IsListedPart(Opc::COpc& container, const std::wstring& name) {
    // Splits at the last slash: "deployment/languages.xml" gives section "deployment" and leaf
    // "languages.xml", while "machineManifest.xml" gives the empty section and itself. The leaf is
    // compared exactly, letter case included.
    const std::size_t slash = name.rfind(L'/');
    const std::wstring section = slash == std::wstring::npos ? std::wstring() : name.substr(0, slash);
    const std::wstring leaf = slash == std::wstring::npos ? name : name.substr(slash + 1);
    for (const auto& listed : container.GetSectionPartNames(section)) {
        if (listed == leaf) return true;
    }
    return false;
}

// Keeps one path segment from changing the folder it is combined with. The colon rules out drive
// prefixes and NTFS stream names, and the backslash rules out a second separator hidden inside a
// segment that was split on "/".
bool IsPlainSegment(const std::wstring& segment) {
    if (segment.empty() || segment == L"." || segment == L"..") return false;
    return segment.find_first_of(L":\\") == std::wstring::npos;
}

// Replaces an existing file and shares it with nobody while writing. The stream has to be closed
// before HoldForExecution can open the same path, since a share mode of 0 makes any second open
// fail.
void WriteNewFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes, Platform::DWORD access) {
    KVCore::IO::CFileStream stream(path, access, 0, nullptr, Platform::CREATE_ALWAYS, Platform::FILE_ATTRIBUTE_NORMAL);
    if (!bytes.empty()) stream.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    stream.Close();
}

}  // namespace

AuthorizedSigners ParseAuthorizedMachineRemediatorsFile() {
    return ParseAuthorizedMachineRemediatorsFile(ReadSignerListPath());
}

AuthorizedSigners ParseAuthorizedMachineRemediatorsFile(const std::wstring& path) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    AuthorizedSigners signers;
    // The result stays 0 with no thumbprints, which OpenDeploymentPackage reads as no restriction
    // on the signer.
    if (path.empty()) return signers;
    // A configured list that cannot be read must not fall back to accepting every trusted signer.
    if (!KVCore::IO::CFile::Exists(path)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Authorized signer list '%s' not found", path);
        signers.result = kErrorInvalidData;
        return signers;
    }
    // Only CInvalidOperationException becomes a result code here; an exception of another kind,
    // for instance from opening the file, goes on to the caller.
    try {
        signers.thumbprints = ReadAuthorizedSigners(ReadWholeFile(path));
    } catch (const KVCore::CInvalidOperationException& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"%s", e.GetMessage());
        signers.thumbprints.clear();
        signers.result = kErrorInvalidData;
    }
    return signers;
}

// The match is character for character, so an entry must be spelled just as ToHexString writes it;
// a different letter case or spaces between bytes do not match. An empty list gives false, so the
// caller has to test for "no list" first.
bool IsAuthorizedPackageSigner(const std::vector<std::uint8_t>& thumbprint,
                               const std::vector<std::wstring>& authorizedSigners) {
    const std::wstring text = KVCore::CConvert::ToHexString(thumbprint);
    for (const auto& entry : authorizedSigners) {
        if (entry == text) return true;
    }
    return false;
}

OpenedPackage OpenDeploymentPackage(const std::wstring& directory, const std::wstring& packageFileName,
                                    const std::vector<std::wstring>& authorizedSigners) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    OpenedPackage opened;
    try {
        const std::wstring path = KVCore::IO::CPath::Combine(directory, packageFileName);
        // A first look at the XML signature alone tells an unsigned package (refused with its own
        // message) from one whose signature fails. It reads no part and is gone before the
        // verified open: a package of many parts is held and digested once, not twice.
        if (const Opc::SignatureLook look = Opc::LookAtSignature(path); look.thumbprint.empty()) {
            // The three cases differ only in the message. Each returns the same code, with the
            // container still null.
            if (look.certificateMisplaced) {
                KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                         L"Deploy package '%s' is signed, but the signing certificate of its signature '%s' is "
                         L"misplaced: it stands before the signature's first DigestMethod element, where it is not "
                         L"looked for.",
                         packageFileName, look.signaturePart);
            } else if (look.signatureParts) {
                KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                         L"Deploy package '%s' is signed, but its signature '%s' carries no signing certificate.",
                         packageFileName, look.signaturePart);
            } else {
                KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Deploy package '%s' is not signed.",
                         packageFileName);
            }
            opened.result = kErrorPackageRefused;
            return opened;
        }
        // Every package runs its code with this process's rights: the chain, signature and
        // manifest checks always run, whatever the signer list says.
        auto container = std::make_unique<Opc::CVersionedContainer>(path, Opc::IsCertificateChainTrusted, true);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Deploy package '%s' successfully opened and verified signed for package IO", packageFileName);
        // The signer is judged on the certificate that the verified open accepted, as the open
        // kept it: the package file may have changed since.
        const std::vector<std::uint8_t> thumbprint = container->GetSigningCertificateThumbprint();
        // With an empty list the thumbprint is not compared at all, and the checks made by the
        // open are the only demand on the signer.
        if (!authorizedSigners.empty()) {
            if (!IsAuthorizedPackageSigner(thumbprint, authorizedSigners)) {
                KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                         L"Deploy package not signed by an authorized signer: '0x%s'",
                         KVCore::CConvert::ToHexString(thumbprint));
                opened.result = kErrorSignerRefused;
                return opened;
            }
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                     L"Deploy package signer verified to be an authorized package signer");
        }
        // Ownership passes on only after the signer check. A refusal above returns with the
        // container still in its local pointer, which closes the package on the way out.
        opened.container = std::move(container);
    } catch (const KVCore::CException& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"%s", e.GetMessage());
        // Keeps the rule that a non-zero result goes with a null container.
        opened.container.reset();
        opened.result = kErrorPackageRefused;
    }
    return opened;
}

std::uint32_t VerifyDeploymentPackageHasRequiredParts(Opc::CVersionedContainer& container) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // Support files are optional as a group: with no listed part in that section its four names
    // are skipped and eleven remain required. A single listed support file makes all four
    // required.
    const bool hasSupportFiles = !container.GetSectionPartNames(L"supportFiles").empty();
    std::wstring missing;
    for (const wchar_t* part : kRequiredParts) {
        const std::wstring name = part;
        if (!hasSupportFiles && name.find(L"supportFiles/") != std::wstring::npos) continue;
        // Both tests must pass, so a part that exists but is absent from its section listing is
        // reported as missing.
        if (container.PartExists(name) && IsListedPart(container, name)) continue;
        missing += name + L", ";
    }
    if (missing.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"All required parts found in the deployment package.");
        return 0;
    }
    // Cuts the separator left after the last name: for "a, b, " the last comma is at index 4, and
    // the text becomes "a, b".
    missing.resize(missing.rfind(L','));
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"%s",
             L"Deployment package is missing the following required part names: " + missing);
    return kErrorMissingPart;
}

// Works in two passes, first splitting and checking every segment, then creating folders, so a
// refused name leaves no folder behind. For "x/y.exe" it creates the folder x under the sandbox
// and returns the path of y.exe inside it.
std::wstring MakeSandboxFilePath(const std::wstring& sandbox, const std::wstring& partName) {
    std::vector<std::wstring> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = partName.find(L'/', start);
        // Empty segments are kept on purpose: "/y.exe" and "x//y.exe" each yield one, and the
        // check below then refuses the name. An empty part name yields a single empty segment.
        segments.push_back(partName.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos) break;
        start = slash + 1;
    }
    for (const auto& segment : segments) {
        if (!IsPlainSegment(segment)) return {};
    }
    std::wstring path = sandbox;
    // Stops before the last segment, which is the file itself and is not created here.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        path = KVCore::IO::CPath::Combine(path, segments[i]);
        KVCore::IO::CDirectory::Create(path, nullptr);
    }
    return KVCore::IO::CPath::Combine(path, segments.back());
}

std::uint32_t ExtractPatchInstallerPartsToSandbox(Opc::CVersionedContainer& container, const std::wstring& sandbox) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::vector<std::wstring> names = container.GetSectionPartNames(L"vendorPatches");
    if (names.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"No vendor patch installers in the deployment package.");
        return 0;
    }
    for (const auto& name : names) {
        // Section listings give names without the section, so the prefix is put back for the read
        // but left out of the sandbox path. One part at a time is held in memory.
        const std::vector<std::uint8_t> bytes = container.GetPartBytes(L"vendorPatches/" + name, true);
        const std::wstring path = MakeSandboxFilePath(sandbox, name);
        if (path.empty()) {
            KV_THROW(KVCore::CInvalidOperationException,
                     CString::Format(L"Vendor patch part name '%s' is not a file name inside the sandbox", name));
        }
        WriteNewFile(path, bytes, Platform::GENERIC_WRITE);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Created '%s'.", path);
    }
    return 0;
}

// These are defined here because the header only forward-declares CFileStream, and destroying the
// unique_ptr member needs the complete type.
DeployerCoreExtraction::DeployerCoreExtraction() = default;
DeployerCoreExtraction::DeployerCoreExtraction(DeployerCoreExtraction&&) noexcept = default;
DeployerCoreExtraction& DeployerCoreExtraction::operator=(DeployerCoreExtraction&&) noexcept = default;
DeployerCoreExtraction::~DeployerCoreExtraction() = default;

namespace {

// Opens the library for execution, sharing it with readers only, as the deployer client loads it;
// null, with the error in `result`, when it cannot be opened.
std::unique_ptr<KVCore::IO::CFileStream> HoldForExecution(const std::wstring& path, std::uint32_t& result) {
    try {
        return std::make_unique<KVCore::IO::CFileStream>(path, Platform::GENERIC_READ | Platform::GENERIC_EXECUTE,
                                                         Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING,
                                                         Platform::FILE_ATTRIBUTE_NORMAL);
    } catch (const KVWin32::CWin32Exception& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Unable to open '%s' for execution. %s", path,
                 e.GetMessage());
        // An error code of 0 is replaced, so a null return never comes with a result that reads as
        // success.
        result = e.GetCode() != 0 ? static_cast<std::uint32_t>(e.GetCode()) : kErrorFileInvalid;
        return nullptr;
    }
}

// Whether the rest of `stream` is exactly `expected`.
bool HoldsBytes(KVCore::IO::CFileStream& stream, const std::vector<std::uint8_t>& expected) {
    // For 100,000 expected bytes, reads of 65,536 and 34,464 are followed by one of 0, and the
    // offset then equals the size. Shorter reads work too, since the offset moves by what was
    // really read.
    std::array<std::uint8_t, 64 * 1024> buffer{};
    std::size_t offset = 0;
    for (;;) {
        const std::uint32_t read = stream.Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (read == 0) return offset == expected.size();
        // A file that is too long is caught here, before the comparison could run past the end of
        // `expected`. It also keeps the offset within the size, so the subtraction cannot wrap.
        if (read > expected.size() - offset) return false;
        if (!std::equal(buffer.begin(), buffer.begin() + read, expected.begin() + static_cast<std::ptrdiff_t>(offset))) {
            return false;
        }
        offset += read;
    }
}

}  // namespace

DeployerCoreExtraction ExtractDeployerCoreToSandbox(Opc::CVersionedContainer& container, const std::wstring& sandbox,
                                                    const KVCore::CVersion& expectedVersion) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // Empty data means the package carries only the file name, and the library is expected in the
    // sandbox already. On each path below, success returns result 0 with the file held, and
    // failure a non-zero result with nothing held.
    const KVDeployment::CDeployerCoreSourceData source = KVDeployment::CDeploymentPackageReader::ReadDeployerCoreData(container);
    DeployerCoreExtraction extraction;
    extraction.path = KVCore::IO::CPath::Combine(sandbox, source.GetFileName());
    if (!source.GetData().empty()) {
        WriteNewFile(extraction.path, source.GetData(), Platform::GENERIC_ALL);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"DeployerCore DLL extracted to disk as '%s'",
                 extraction.path);
        // The sandbox is written by this program alone, but the library is loaded by its path a
        // while later: what is loaded must be the package's checked bytes, read back through the
        // handle the load goes through.
        extraction.held = HoldForExecution(extraction.path, extraction.result);
        if (!extraction.held) return extraction;
        if (!HoldsBytes(*extraction.held, source.GetData())) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                     L"'%s' on disk is not the deployer core the package carries", extraction.path);
            // Dropping the handle along with setting the code leaves the caller no usable hold on
            // a refused file.
            extraction.held.reset();
            extraction.result = kErrorFileInvalid;
        }
        return extraction;
    }
    if (!KVCore::IO::CFile::Exists(extraction.path)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Failed to find a separately pushed '%s' file on disk",
                 extraction.path);
        extraction.result = kErrorFileNotFound;
        return extraction;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Found the separately pushed '%s' file on disk",
             extraction.path);
    // Held before its version is read, so the file whose version is checked is the one loaded.
    extraction.held = HoldForExecution(extraction.path, extraction.result);
    if (!extraction.held) return extraction;
    KVCore::CVersion actual;
    // GetVersion opens the file by path while it is held, which the read sharing of the held
    // handle allows. An unreadable version counts as a mismatch and is logged as an empty string.
    const bool readable = KVWin32::CPEModule::GetVersion(extraction.path.c_str(), actual);
    if (!readable || actual != expectedVersion) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"'%s' version mismatch. Expected version ('%s'), actual version ('%s')", extraction.path,
                 expectedVersion.ToString(), readable ? actual.ToString() : std::wstring());
        extraction.held.reset();
        extraction.result = kErrorVersionMismatch;
    }
    return extraction;
}

}  // namespace KVDeploy
