/*
 * Turns the orchestrator's patch, instance and manifest objects into the flat records that the
 * deployer interfaces accept. Names are copied into fixed fields inside a record, while lists
 * become a pointer and a count into storage that the caller or the returned block owns. For a
 * manifest, the patches are counted first, the storage is sized once, and then each list is
 * written behind the previous one through a shared index. That order matters, because records
 * already written point into the storage and would dangle if it grew.
 */
#include "Deployment/KVDeployment/DeployerMarshaling.h"

#include <cstring>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVDeployment {

using namespace Records;

namespace {

// Writes the text into a zeroed name field; false when it does not fit with its terminator.
bool CopyName(const std::wstring& text, char16_t (&field)[kNameUnits]) {
    // Converting comes before measuring because the limit is in UTF-16 units, and a character
    // outside the basic plane takes two of them. The longest text that fits has kNameUnits - 1
    // units, and a longer one leaves the field untouched.
    const std::u16string units = KVCore::CString::ToUtf16(text);
    if (units.size() >= kNameUnits) return false;
    std::memset(field, 0, sizeof field);
    std::memcpy(field, units.data(), units.size() * sizeof(char16_t));
    return true;
}

// Throws instead of cutting the text, since a shortened instance or file name could denote
// something else.
void CopyNameOrThrow(const std::wstring& text, char16_t (&field)[kNameUnits], const wchar_t* message) {
    if (!CopyName(text, field)) KV_THROW(KVCore::CArgumentException, L"in", message);
}

// Appends the converted list at index, moves index past it and returns where the list starts. With
// storage of 5 and index 2, a list of 3 fills elements 2 to 4 and leaves index at 5, while a list
// of 4 throws before anything is written. For an empty list the returned pointer may be null or
// one past the end, so readers must go by the count.
template <class Element, class List, class Convert>
const Element* CopyInto(const List& list, std::vector<Element>& storage, std::size_t& index, Convert&& convert) {
    if (storage.size() < index + list.size()) KV_THROW(KVCore::CArgumentException, L"storage", L"Storage not large enough.");
    Element* first = storage.data() + index;
    for (const auto& item : list) storage[index++] = convert(item);
    return first;
}

}  // namespace

PatchSpecifierRecord CDeployerMarshaling::ToRecord(const patchCatalogData::CPatchSpecifier& specifier) {
    PatchSpecifierRecord record{};
    record.patchId = CopyGuid<Platform::GUID>(specifier.GetPatchId());
    record.regionId = specifier.GetRegionId();
    return record;
}

// The returned pointer refers to the caller's storage and holds only as long as that vector is
// neither resized nor destroyed.
const PatchSpecifierRecord* CDeployerMarshaling::MarshalVector(const PatchSpecifierList& list,
                                                               std::vector<PatchSpecifierRecord>& storage,
                                                               std::size_t& index) {
    return CopyInto(list, storage, index, [](const patchCatalogData::CPatchSpecifier& s) { return ToRecord(s); });
}

const MarshaledPatchWithFile* CDeployerMarshaling::MarshalVector(const std::vector<KVDeploy::CPatchSpecifierEntry>& list,
                                                                 std::vector<MarshaledPatchWithFile>& storage,
                                                                 std::size_t& index) {
    return CopyInto(list, storage, index, [](const KVDeploy::CPatchSpecifierEntry& e) { return Marshal(e); });
}

// The instance record does not contain its patches but points to its own stretch of the shared
// storage, which must therefore outlive it.
MarshaledProductInstance CDeployerMarshaling::Marshal(const CProductInstancePatches& instance,
                                                      std::vector<PatchSpecifierRecord>& storage, std::size_t& index) {
    MarshaledProductInstance record{};
    CopyNameOrThrow(instance.GetInstanceName(), record.instanceName, L"Instance name too long.");
    record.patchCount = static_cast<std::uint32_t>(instance.GetPatches().size());
    record.patches = MarshalVector(instance.GetPatches(), storage, index);
    return record;
}

// The result holds its names inline and has no pointers into the entry, so it stays valid after
// the entry is gone.
MarshaledPatchWithFile CDeployerMarshaling::Marshal(const KVDeploy::CPatchSpecifierEntry& entry) {
    MarshaledPatchWithFile record{};
    const PatchSpecifierRecord specifier = ToRecord(entry.patchSpecifier);
    record.patchId = specifier.patchId;
    record.regionId = specifier.regionId;
    CopyNameOrThrow(entry.instanceName.value_or(L""), record.instanceName, L"Instance name too long.");
    CopyNameOrThrow(entry.fileNameOverride.value_or(L""), record.fileNameOverride, L"File name override too long.");
    record.zero = 0;
    record.statusId = entry.statusId;
    return record;
}

namespace {

// Must count exactly the lists that MarshalManifest writes, or CopyInto runs out of room and
// throws. With 2 patches to deploy, instances holding 3 and 1, and one group of 4 members, it
// gives 6 without groups and 10 with them. A group's own patch is not counted because it is stored
// inside the group record.
std::size_t CountPatches(const CMachineManifest& manifest, bool withGroups) {
    std::size_t count = manifest.GetPatchesToDeploy().size();
    for (const auto& instance : manifest.GetProductInstances()) count += instance.GetPatches().size();
    if (withGroups) {
        for (const auto& group : manifest.GetGroupPatches()) count += group.GetMembers().size();
    }
    return count;
}

}  // namespace

std::unique_ptr<CMarshaledManifest> CDeployerMarshaling::Marshal(const CMachineManifest& manifest) {
    return MarshalManifest(manifest, false);
}

std::unique_ptr<CMarshaledManifest> CDeployerMarshaling::MarshalMachineManifest2(const CMachineManifest& manifest) {
    return MarshalManifest(manifest, true);
}

// Builds both manifest forms in one block, which owns everything the header points to and must be
// kept until the receiver has finished reading. Without groups, the group count stays 0 and the
// group pointer null. If a name is too long, the exception releases the half-built block.
std::unique_ptr<CMarshaledManifest> CDeployerMarshaling::MarshalManifest(const CMachineManifest& manifest, bool withGroups) {
    std::unique_ptr<CMarshaledManifest> block(new CMarshaledManifest());
    MarshaledMachineManifest& header = block->m_header.manifest;
    CopyNameOrThrow(manifest.GetMachineName(), header.machineName, L"Machine name too long.");
    // The only sizing of the storage; it has to precede the first Marshal call, which already
    // takes addresses in it.
    block->m_storage.resize(CountPatches(manifest, withGroups));
    std::size_t index = 0;
    for (const auto& instance : manifest.GetProductInstances()) {
        block->m_instances.push_back(Marshal(instance, block->m_storage, index));
    }
    if (withGroups) {
        for (const auto& group : manifest.GetGroupPatches()) {
            MarshaledGroupPatch record{};
            record.groupPatch = ToRecord(group.GetGroupPatch());
            record.memberCount = static_cast<std::uint32_t>(group.GetMembers().size());
            record.members = MarshalVector(group.GetMembers(), block->m_storage, index);
            block->m_groups.push_back(record);
        }
    }
    header.patchCount = static_cast<std::uint32_t>(manifest.GetPatchesToDeploy().size());
    header.patches = MarshalVector(manifest.GetPatchesToDeploy(), block->m_storage, index);
    header.instanceCount = static_cast<std::uint32_t>(block->m_instances.size());
    // Taken only after the loop, because push_back can move the instance records to a new address.
    // The same holds for the groups below.
    header.instances = block->m_instances.empty() ? nullptr : block->m_instances.data();
    block->m_header.groupCount = static_cast<std::uint32_t>(block->m_groups.size());
    block->m_header.groups = block->m_groups.empty() ? nullptr : block->m_groups.data();
    return block;
}

}  // namespace KVDeployment
