/*
 * Turns the two XML parts of a package into typed values and builds the text line that records
 * what is deployed. Both readers take the same path: the part's bytes are wrapped in a stream, the
 * root name is checked, and then a callback sees the elements after the root and picks out those
 * it knows by name. Unknown elements are passed over, whereas a wrong root or a missing required
 * value throws, so a caller gets a complete result or none. The functions keep no state between
 * calls.
 */
#include "Deployment/KVDeploy/PackageDescriptors.h"

#include "Lib/Opc/VersionedContainer.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeploy {

namespace TraceSources = KVCore::Diagnostics::TraceSources;
using KVCore::Diagnostics::TraceEventKind;
using KVCore::CString;

namespace {

// These names serve both to fetch the part from the container and to name it in the root errors,
// so the two cannot drift apart.
constexpr const wchar_t* kIdentifiersPart = L"externalIdentifiers.xml";
constexpr const wchar_t* kSpecifiersPart = L"patchSpecifiers.xml";

// Moves the reader onto the root element and checks its name.
void ExpectRoot(KVXml::CXmlReader& reader, const wchar_t* rootName, const wchar_t* partName) {
    // No Read comes before this check, so the node the reader reports at this point has to be the
    // root element already.
    if (reader.GetState() != KVXml::XmlNodeType_Element) {
        KV_THROW(KVCore::CInvalidOperationException, CString::Format(L"Could not find root element in %s", partName));
    }
    const std::wstring root = reader.GetLocalName();
    if (root != rootName) {
        KV_THROW(KVCore::CInvalidOperationException,
                 CString::Format(L"Unexpected root element '%s' in %s", root, partName));
    }
}

// Calls `onElement` for every element after the root, at any depth, in document order.
template <class OnElement>
void ForEachElementAfterRoot(KVXml::CXmlReader& reader, OnElement&& onElement) {
    // The first Read happens before the first callback, so the root itself is not handed over.
    // Nesting is not checked: a known element counts wherever it stands below the root.
    for (std::int32_t type = reader.Read(); type != KVXml::XmlNodeType_None; type = reader.Read()) {
        if (type == KVXml::XmlNodeType_Element) onElement(reader);
    }
}

}  // namespace

ExternalIdentifiers DeserializeExternalIdentifiers(Opc::CVersionedContainer& container) {
    // The temporary byte vector lives until this full expression ends, which covers the whole
    // parse, and the result is returned by value.
    return DeserializeExternalIdentifiers(container.GetPartBytes(kIdentifiersPart, true));
}

ExternalIdentifiers DeserializeExternalIdentifiers(const std::vector<std::uint8_t>& bytes) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // The stream is given a pointer into the caller's vector, and the reader is built on the
    // stream. Keep this order of declarations: locals are destroyed in reverse, so the reader goes
    // before the stream it reads from.
    KVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    KVXml::CXmlReader reader(stream);
    ExpectRoot(reader, L"externalIdentifiers", kIdentifiersPart);
    ExternalIdentifiers identifiers;
    // An element that lacks its attribute leaves the field at its default, which the completeness
    // check below then catches. If an element occurs twice, the later value wins.
    ForEachElementAfterRoot(reader, [&](KVXml::CXmlReader& r) {
        const std::wstring name = r.GetLocalName();
        std::wstring text;
        if (name == L"deployment" && r.TryGetAttributeAs(L"id", text)) {
            identifiers.deploymentId = KVCore::CGuid::Parse(text);
        } else if (name == L"machine" && r.TryGetAttributeAs(L"id", text)) {
            identifiers.machineId = KVCore::CConvert::ToInt32(text);
        } else if (name == L"deployerCore" && r.TryGetAttributeAs(L"version", text)) {
            identifiers.deployerCoreVersion = KVCore::CVersion(text);
        }
        // Puts the reader back on the element after the attribute lookup, before the loop's next
        // Read.
        r.MoveToElement();
    });
    // The defaults double as "not found" marks: the default GUID, -1 and the default version.
    // Machine id 0 is therefore valid, while a descriptor that states id="-5" is refused just like
    // one with no machine element.
    const bool complete = identifiers.deploymentId != KVCore::CGuid() && identifiers.machineId >= 0 &&
                          identifiers.deployerCoreVersion != KVCore::CVersion();
    if (!complete) {
        // All three values are printed, so the missing one can be told by its default, for example
        // machineId='-1'.
        KV_THROW(KVCore::CInvalidOperationException,
                 CString::Format(L"Missing identifier in externalIdentifiers.xml: deploymentId=%s, machineId='%d', "
                                 L"deployerCoreVersion='%s'",
                                 identifiers.deploymentId.ToString(), identifiers.machineId,
                                 identifiers.deployerCoreVersion.ToString()));
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Deploy id ('%s'), machine id ('%d'), deployerCoreVersion ('%s')", identifiers.deploymentId.ToString(),
             identifiers.machineId, identifiers.deployerCoreVersion.ToString());
    return identifiers;
}

std::vector<CPatchSpecifierEntry> DeserializePatchSpecifiers(Opc::CVersionedContainer& container) {
    return DeserializePatchSpecifiers(container.GetPartBytes(kSpecifiersPart, true));
}

// A document with the right root but no patch elements gives an empty list, not an exception.
// Entries keep document order, and repeated patches are not merged.
std::vector<CPatchSpecifierEntry> DeserializePatchSpecifiers(const std::vector<std::uint8_t>& bytes) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    KVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    KVXml::CXmlReader reader(stream);
    ExpectRoot(reader, L"patchSpecifiers", kSpecifiersPart);
    std::vector<CPatchSpecifierEntry> entries;
    ForEachElementAfterRoot(reader, [&](KVXml::CXmlReader& r) {
        if (r.GetLocalName() != L"patch") return;
        // The required values are held as optionals so that an absent attribute differs from a
        // zero one: statusId="0" is accepted, a missing statusId is not.
        std::optional<KVCore::CGuid> patchId;
        std::optional<std::uint32_t> regionId;
        std::optional<std::int64_t> statusId;
        CPatchSpecifierEntry entry;
        // Walking the attributes makes their order irrelevant and ignores unknown names. An
        // instanceName that is present but empty is stored as an empty string, not left unset.
        for (bool more = r.MoveToFirstAttribute(); more; more = r.MoveToNextAttribute()) {
            const std::wstring name = r.GetLocalName();
            if (name == L"patchId") {
                patchId = KVCore::CGuid::Parse(r.GetValue());
            } else if (name == L"regionId") {
                regionId = KVCore::CConvert::ToUInt32(r.GetValue());
            } else if (name == L"statusId") {
                statusId = KVCore::CConvert::ToInt64(r.GetValue());
            } else if (name == L"instanceName") {
                entry.instanceName = r.GetValue();
            } else if (name == L"fileNameOverride") {
                entry.fileNameOverride = r.GetValue();
            }
        }
        r.MoveToElement();
        // Can only be tested after the whole walk, since the attributes may come in any order. One
        // bad patch element throws away the entire list.
        if (!patchId || !regionId || !statusId) {
            KV_THROW(KVCore::CInvalidOperationException,
                     L"At least one required attribute 'patchId', 'regionId', or 'statusId' was not found.");
        }
        // Keeping only the low 16 bits would deploy another language of the patch.
        if (*regionId > 0xFFFF) {
            // For example, 66569 is 0x10409; the cast below would cut it to 0x0409, which is 1033,
            // a different region id that looks valid.
            KV_THROW(KVCore::CInvalidOperationException,
                     CString::Format(L"Region id '%u' of patch '%s' is out of range", *regionId, patchId->ToString()));
        }
        // The range check above makes this narrowing lossless.
        entry.patchSpecifier = patchCatalogData::CPatchSpecifier(patchId->Get(), static_cast<std::uint16_t>(*regionId));
        entry.statusId = *statusId;
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"(patchSpecifiers.xml) StatusId from PatchDesc: patchId='%s', regionId='%d', instanceName='%s' => "
                 L"statusId='%I64d'",
                 patchId->ToString(), static_cast<int>(*regionId), entry.instanceName.value_or(std::wstring()),
                 entry.statusId);
        // The entry is moved from here, so the trace that reads its fields has to come first.
        entries.push_back(std::move(entry));
    });
    return entries;
}

namespace {

// Each piece begins with a comma, so the line must already hold some text when this is called.
void AppendSpecifier(std::wstring& line, const patchCatalogData::CPatchSpecifier& patch) {
    line += L", patchId '" + KVCore::CGuid(patch.GetPatchId()).ToString() + L"'";
    line += L", isServicePack '" + std::wstring(patch.IsServicePack() ? L"true" : L"false") + L"'";
    line += L", regionId '" + std::to_wstring(patch.GetRegionId()) + L"'";
}

}  // namespace

std::wstring FormatDeployerArguments(const std::wstring& machineName, const patchCatalogData::CPatchSpecifier& patch,
                                     const std::wstring& productInstanceName,
                                     const std::vector<patchCatalogData::CPatchSpecifier>& prerequisites) {
    std::wstring line = L"Deploy arguments: machineName '" + machineName + L"'";
    // An empty instance name drops the whole field, so the line never shows productInstanceName
    // ''.
    if (!productInstanceName.empty()) line += L", productInstanceName '" + productInstanceName + L"'";
    AppendSpecifier(line, patch);
    // With no prerequisites the count is left out too, not written as '0'.
    if (!prerequisites.empty()) {
        line += L", Prerequisite patches count: '" + std::to_wstring(prerequisites.size()) + L"'";
        for (const auto& prerequisite : prerequisites) {
            // Written out here rather than through AppendSpecifier, because the opening brace has
            // to stand between the comma and patchId. Two prerequisites give "count: '2', {
            // patchId '...', ... '}, { patchId '...', ... '}".
            line += L", { patchId '" + KVCore::CGuid(prerequisite.GetPatchId()).ToString() + L"'";
            line += L", isServicePack '" + std::wstring(prerequisite.IsServicePack() ? L"true" : L"false") + L"'";
            line += L", regionId '" + std::to_wstring(prerequisite.GetRegionId()) + L"'}";
        }
    }
    return line;
}

void TraceDeployerArguments(const std::wstring& machineName, const patchCatalogData::CPatchSpecifier& patch,
                            const std::wstring& productInstanceName,
                            const std::vector<patchCatalogData::CPatchSpecifier>& prerequisites) {
    // The finished line goes in as an argument to "%s", not as the format, so a percent sign in a
    // machine or instance name is printed as it stands.
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"%s",
             FormatDeployerArguments(machineName, patch, productInstanceName, prerequisites));
}

}  // namespace KVDeploy
