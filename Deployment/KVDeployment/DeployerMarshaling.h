#pragma once
// Turns the machine manifest and patchSpecifiers.xml entries into the deployer core's records.
// A marshaled manifest is one block that owns every array its addresses point into; it must
// outlive the call it is passed to, and the deployer core must not keep its addresses.
#include <cstddef>
#include <memory>
#include <vector>

#include "Deployment/KVDeployment/DeployerRecords.h"
#include "Deployment/KVDeployment/MachineManifest.h"
#include "Deployment/KVDeployment/PatchSpecifierEntry.h"

namespace KVDeployment {

class CMarshaledManifest {
public:
    // The first form is the head of the second.
    const Records::MarshaledMachineManifest* Get() const { return &m_header.manifest; }
    const Records::MarshaledMachineManifest2* Get2() const { return &m_header; }

    // The storage: instance patches, then group members, then the patches to deploy.
    const std::vector<Records::PatchSpecifierRecord>& GetStorage() const { return m_storage; }

private:
    friend class CDeployerMarshaling;
    CMarshaledManifest() = default;

    Records::MarshaledMachineManifest2 m_header{};
    std::vector<Records::PatchSpecifierRecord> m_storage;
    std::vector<Records::MarshaledProductInstance> m_instances;
    std::vector<Records::MarshaledGroupPatch> m_groups;
};

class CDeployerMarshaling {
public:
    // Names longer than 255 UTF-16 units throw CArgumentException ("in", "Machine name too
    // long." / "Instance name too long.").
    static std::unique_ptr<CMarshaledManifest> Marshal(const CMachineManifest& manifest);
    static std::unique_ptr<CMarshaledManifest> MarshalMachineManifest2(const CMachineManifest& manifest);

    // The instance's patches go into `storage` at `index`, which advances.
    static Records::MarshaledProductInstance Marshal(const CProductInstancePatches& instance,
                                                     std::vector<Records::PatchSpecifierRecord>& storage,
                                                     std::size_t& index);
    // An instance name or file-name override longer than 255 UTF-16 units throws
    // CArgumentException ("in"): it would not fit its field with the terminator.
    static Records::MarshaledPatchWithFile Marshal(const KVDeploy::CPatchSpecifierEntry& entry);

    // Copies the list into `storage` at `index` and advances it; the address of the first
    // copy. Too little room throws CArgumentException ("storage", "Storage not large enough.").
    static const Records::PatchSpecifierRecord* MarshalVector(const PatchSpecifierList& list,
                                                              std::vector<Records::PatchSpecifierRecord>& storage,
                                                              std::size_t& index);
    static const Records::MarshaledPatchWithFile* MarshalVector(const std::vector<KVDeploy::CPatchSpecifierEntry>& list,
                                                                std::vector<Records::MarshaledPatchWithFile>& storage,
                                                                std::size_t& index);

    static Records::PatchSpecifierRecord ToRecord(const patchCatalogData::CPatchSpecifier& specifier);

private:
    static std::unique_ptr<CMarshaledManifest> MarshalManifest(const CMachineManifest& manifest, bool withGroups);
};

}  // namespace KVDeployment
