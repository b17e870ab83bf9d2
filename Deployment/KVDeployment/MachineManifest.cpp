/*
 * Turns the XML of a machine manifest into lists of patch specifiers. DeSerialize walks the
 * document once, forward only, and gives each known section to a reader function that moves the
 * same CXmlReader to the end of that section; the outer loop then goes on from there. All these
 * functions share the position of that one reader, so attributes have to be read before the
 * content of an element. The lists are collected in local variables and passed to the
 * CMachineManifest constructor at the end, so a failure on the way leaves no half-filled manifest.
 */
#include "Deployment/KVDeployment/MachineManifest.h"

#include <algorithm>

#include "Deployment/KVDeployment/OptionText.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeployment {

CProductInstancePatches::CProductInstancePatches(std::wstring instanceName, PatchSpecifierList patches)
    : m_instanceName(std::move(instanceName)), m_patches(std::move(patches)) {
    // Looks at the member, as the parameter has been moved from.
    if (m_instanceName.empty()) KV_THROW(KVCore::CArgumentException, L"instanceName", nullptr);
}

CUserBasedPatches::CUserBasedPatches(std::wstring userSid, std::wstring installationSandbox, PatchSpecifierList patches)
    : m_userSid(std::move(userSid)), m_installationSandbox(std::move(installationSandbox)), m_patches(std::move(patches)) {
    if (m_userSid.empty()) KV_THROW(KVCore::CArgumentException, L"userSID", nullptr);
    if (m_installationSandbox.empty()) KV_THROW(KVCore::CArgumentException, L"installationSandbox", nullptr);
}

CMachineManifest::CMachineManifest(std::wstring machineName, PatchSpecifierList patchesToDeploy,
                                   std::vector<CProductInstancePatches> productInstances,
                                   std::vector<CGroupPatch> groupPatches, std::vector<CUserBasedPatches> userBasedPatches)
    : m_machineName(std::move(machineName)),
      m_patchesToDeploy(std::move(patchesToDeploy)),
      m_productInstances(std::move(productInstances)),
      m_groupPatches(std::move(groupPatches)),
      m_userBasedPatches(std::move(userBasedPatches)) {
    if (m_machineName.empty()) KV_THROW(KVCore::CArgumentException, L"machineName", nullptr);
}

// Gathers the four lists into one, then sorts and removes repeats. A plain patch A and a group
// patch B with member A give A, B, A at first, and in the end A, B.
PatchSpecifierList CMachineManifest::GetAllPatchSpecifiers() const {
    PatchSpecifierList all(m_patchesToDeploy);
    for (const auto& instance : m_productInstances) {
        all.insert(all.end(), instance.GetPatches().begin(), instance.GetPatches().end());
    }
    for (const auto& group : m_groupPatches) {
        all.push_back(group.GetGroupPatch());
        all.insert(all.end(), group.GetMembers().begin(), group.GetMembers().end());
    }
    for (const auto& user : m_userBasedPatches) all.insert(all.end(), user.GetPatches().begin(), user.GetPatches().end());
    std::stable_sort(all.begin(), all.end());
    // std::unique drops only neighbours that are equal, so the sort has to come first.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

namespace {

using KVXml::CXmlReader;

std::wstring Attribute(CXmlReader& reader, const wchar_t* name, bool& found) {
    std::wstring value;
    found = reader.TryGetAttributeAs(name, value);
    // Takes the reader back from the attribute to its element, so that the next lookup, a name
    // test or the walk goes on from the element.
    reader.MoveToElement();
    return value;
}

// "uid" and "regionId" of the element the reader stands on.
patchCatalogData::CPatchSpecifier ReadSpecifier(CXmlReader& reader) {
    bool hasUid = false;
    bool hasRegion = false;
    const std::wstring uid = Attribute(reader, L"uid", hasUid);
    const std::wstring region = Attribute(reader, L"regionId", hasRegion);
    if (!hasUid || !hasRegion) {
        KV_THROW(KVCore::CInvalidOperationException, L"At least one required attribute 'uid' or 'regionId' was not found.");
    }
    const KVCore::CGuid patchId = KVCore::CGuid::Parse(uid);
    const std::uint32_t regionId = OptionText::ToUInt32(region);
    // Keeping only the low 16 bits would deploy another language of the patch.
    if (regionId > 0xFFFF) {
        // 66569, for example, is 65536 + 1033 and would pass as region 1033.
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Region id '%u' of patch '%s' is out of range", regionId, uid));
    }
    return {patchId.Get(), static_cast<std::uint16_t>(regionId)};
}

// Whether the reader stands on the end of the named section: its end tag, or its start tag
// when it was written without content.
bool IsSectionEnd(CXmlReader& reader, std::int32_t type, const wchar_t* name) {
    if (type == KVXml::XmlNodeType_EndElement) return reader.GetLocalName() == name;
    return type == KVXml::XmlNodeType_Element && reader.IsEmptyElement() && reader.GetLocalName() == name;
}

// Walks from the node the reader stands on to the end of the section named `endName` (or of
// `alsoEndAt`), calling `onElement` for every element on the way.
template <class OnElement>
void ReadSection(CXmlReader& reader, const wchar_t* endName, const wchar_t* alsoEndAt, OnElement&& onElement) {
    // Starts with the current node, not the next: a section written as an empty element is its own
    // end, and reading on would run into the following sections. The start tag of a section with
    // content is therefore also given to `onElement`, which has to ignore names it does not look
    // for. The end of the document ends the walk as well, without an exception from here.
    for (std::int32_t type = reader.GetNodeType(); type != KVXml::XmlNodeType_None; type = reader.Read()) {
        if (IsSectionEnd(reader, type, endName)) return;
        if (alsoEndAt != nullptr && IsSectionEnd(reader, type, alsoEndAt)) return;
        if (type == KVXml::XmlNodeType_Element) onElement(reader);
    }
}

// Collects the `patch` elements at any depth up to the section's end and leaves the reader on that
// end node.
PatchSpecifierList ReadPatchSpecifiers(CXmlReader& reader, const wchar_t* endName, const wchar_t* alsoEndAt = nullptr) {
    PatchSpecifierList patches;
    ReadSection(reader, endName, alsoEndAt, [&](CXmlReader& r) {
        if (r.GetLocalName() == L"patch") patches.push_back(ReadSpecifier(r));
    });
    return patches;
}

void ReadProductInstances(CXmlReader& reader, std::vector<CProductInstancePatches>& instances) {
    ReadSection(reader, L"productInstances", nullptr, [&](CXmlReader& r) {
        if (r.GetLocalName() != L"instance") return;
        bool found = false;
        // Name first: reading the patches moves the reader away from this start tag.
        std::wstring name = Attribute(r, L"name", found);
        if (!found) KV_THROW(KVCore::CInvalidOperationException, L"Missing instanceName attribute");
        // Stops on the end of this `instance`, from where the surrounding walk reads on to the
        // next one.
        PatchSpecifierList patches = ReadPatchSpecifiers(r, L"instance");
        instances.emplace_back(std::move(name), std::move(patches));
    });
}

void ReadGroupPatches(CXmlReader& reader, std::vector<CGroupPatch>& groups) {
    ReadSection(reader, L"groupPatches", nullptr, [&](CXmlReader& r) {
        if (r.GetLocalName() != L"groupPatch") return;
        // The group's own specifier stands in the attributes of `groupPatch`, its members in the
        // `patch` elements inside it.
        const patchCatalogData::CPatchSpecifier group = ReadSpecifier(r);
        PatchSpecifierList members = ReadPatchSpecifiers(r, L"groupPatch");
        groups.emplace_back(group, std::move(members));
    });
}

void ReadUserPatchDeployment(CXmlReader& reader, std::vector<CUserBasedPatches>& users) {
    bool found = false;
    // `found` is not looked at for these two: an empty SID or sandbox is refused by the
    // CUserBasedPatches constructor.
    std::wstring sid = Attribute(reader, L"userSID", found);
    std::wstring sandbox = Attribute(reader, L"installationSandbox", found);
    // A deployment without a "patches" element ends with its own end tag, so that the patches
    // of later sections stay where they belong.
    PatchSpecifierList patches = ReadPatchSpecifiers(reader, L"patches", L"userPatchDeployment");
    users.emplace_back(std::move(sid), std::move(sandbox), std::move(patches));
}

}  // namespace

CMachineManifest CMachineManifest::DeSerialize(const std::vector<std::uint8_t>& bytes) {
    return DeSerialize(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

CMachineManifest CMachineManifest::DeSerialize(const void* bytes, std::uint32_t length) {
    KVCore::IO::CReadOnlyRefMemoryStream stream(bytes, length);
    CXmlReader reader(stream);
    // The reader has to stand on the root element already after construction, so the loop further
    // down begins with Read().
    if (reader.GetState() != KVXml::XmlNodeType_Element) {
        KV_THROW(KVCore::CInvalidOperationException, L"Could not find root element in machine manifest part");
    }
    const std::wstring root = reader.GetLocalName();
    if (root != L"machineManifest") {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Unexpected root element '%s' in machine manifest part", root));
    }
    bool found = false;
    std::wstring machineName = Attribute(reader, L"machineName", found);
    if (!found) KV_THROW(KVCore::CInvalidOperationException, L"Missing machineName attribute");

    PatchSpecifierList patchesToDeploy;
    std::vector<CProductInstancePatches> instances;
    std::vector<CGroupPatch> groups;
    std::vector<CUserBasedPatches> users;
    // Sections are recognised by name wherever they stand, and elements with other names are
    // passed over without an error.
    for (std::int32_t type = reader.Read(); type != KVXml::XmlNodeType_None; type = reader.Read()) {
        if (type != KVXml::XmlNodeType_Element) continue;
        const std::wstring name = reader.GetLocalName();
        if (name == L"patchesToDeploy") {
            PatchSpecifierList more = ReadPatchSpecifiers(reader, L"patchesToDeploy");
            // Appended, not assigned: a repeated section adds its patches to those of the earlier
            // one.
            patchesToDeploy.insert(patchesToDeploy.end(), more.begin(), more.end());
        } else if (name == L"productInstances") {
            ReadProductInstances(reader, instances);
        } else if (name == L"groupPatches") {
            ReadGroupPatches(reader, groups);
        } else if (name == L"userPatchDeployment") {
            ReadUserPatchDeployment(reader, users);
        }
    }
    return CMachineManifest(std::move(machineName), std::move(patchesToDeploy), std::move(instances), std::move(groups),
                            std::move(users));
}

}  // namespace KVDeployment
