#pragma once
// Which patches a package run handles on this machine, read from the package part
// "machineManifest.xml": plain patches, patches of named product instances, group patches with
// their members and patches deployed for a user. Every list keeps document order.
#include <cstdint>
#include <string>
#include <vector>

#include "Lib/KVEnginesCatalog/PatchSpecifier.h"

namespace KVDeployment {

using PatchSpecifierList = std::vector<patchCatalogData::CPatchSpecifier>;

class CProductInstancePatches {
public:
    // An empty name throws CArgumentException ("instanceName").
    CProductInstancePatches(std::wstring instanceName, PatchSpecifierList patches);
    const std::wstring& GetInstanceName() const { return m_instanceName; }
    const PatchSpecifierList& GetPatches() const { return m_patches; }

private:
    std::wstring m_instanceName;
    PatchSpecifierList m_patches;
};

class CGroupPatch {
public:
    CGroupPatch(const patchCatalogData::CPatchSpecifier& groupPatch, PatchSpecifierList members)
        : m_groupPatch(groupPatch), m_members(std::move(members)) {}
    const patchCatalogData::CPatchSpecifier& GetGroupPatch() const { return m_groupPatch; }
    const PatchSpecifierList& GetMembers() const { return m_members; }

private:
    patchCatalogData::CPatchSpecifier m_groupPatch;
    PatchSpecifierList m_members;
};

class CUserBasedPatches {
public:
    // Empty texts throw CArgumentException ("userSID", then "installationSandbox").
    CUserBasedPatches(std::wstring userSid, std::wstring installationSandbox, PatchSpecifierList patches);
    const std::wstring& GetUserSid() const { return m_userSid; }
    const std::wstring& GetInstallationSandbox() const { return m_installationSandbox; }
    const PatchSpecifierList& GetPatches() const { return m_patches; }

private:
    std::wstring m_userSid;
    std::wstring m_installationSandbox;
    PatchSpecifierList m_patches;
};

class CMachineManifest {
public:
    // An empty machine name throws CArgumentException ("machineName").
    CMachineManifest(std::wstring machineName, PatchSpecifierList patchesToDeploy,
                     std::vector<CProductInstancePatches> productInstances, std::vector<CGroupPatch> groupPatches,
                     std::vector<CUserBasedPatches> userBasedPatches);

    // Reads the part's bytes; every failure throws and nothing is kept.
    static CMachineManifest DeSerialize(const std::vector<std::uint8_t>& bytes);
    static CMachineManifest DeSerialize(const void* bytes, std::uint32_t length);

    const std::wstring& GetMachineName() const { return m_machineName; }
    const PatchSpecifierList& GetPatchesToDeploy() const { return m_patchesToDeploy; }
    const std::vector<CProductInstancePatches>& GetProductInstances() const { return m_productInstances; }
    const std::vector<CGroupPatch>& GetGroupPatches() const { return m_groupPatches; }
    const std::vector<CUserBasedPatches>& GetUserBasedPatches() const { return m_userBasedPatches; }

    // Every specifier of the manifest (group patches with their members), in the order of
    // patch specifiers, each once.
    PatchSpecifierList GetAllPatchSpecifiers() const;

private:
    std::wstring m_machineName;
    PatchSpecifierList m_patchesToDeploy;
    std::vector<CProductInstancePatches> m_productInstances;
    std::vector<CGroupPatch> m_groupPatches;
    std::vector<CUserBasedPatches> m_userBasedPatches;
};

}  // namespace KVDeployment
