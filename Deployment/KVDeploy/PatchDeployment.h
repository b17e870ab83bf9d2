#pragma once
// What the package run does for each patch of the machine manifest: find the patch's entry of
// the package's patch specifiers, work out where its vendor file lies, run the custom actions
// around it, have the deployer core install or remove it, and report its states. Also the
// matching of entries with the deployer core's download information, which gives the list of
// vendor files to fetch and the status ids the reporter reports under.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeployment/CoreDeploymentOptions.h"
#include "Deployment/KVDeployment/CustomAction.h"
#include "Deployment/KVDeployment/DeployerClient.h"
#include "Deployment/KVDeployment/MachineManifest.h"
#include "Deployment/KVDeployment/PatchSpecifierEntry.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVDeploy {

// The first entry, in file order, for the patch with no instance name (or with exactly this
// one, names compared case-sensitively); null when there is none.
const CPatchSpecifierEntry* FindPatchSpecifierEntry(const std::vector<CPatchSpecifierEntry>& entries,
                                                    const patchCatalogData::CPatchSpecifier& patch,
                                                    const std::optional<std::wstring>& instanceName);

// The text of the first manifest patch (group, group member, plain or instance patch) without
// an entry; none when every one has its entry. The run cannot deploy a patch it cannot tell
// the status id and file name of.
std::optional<std::wstring> FindPatchWithoutEntry(const KVDeployment::CMachineManifest& manifest,
                                                  const std::vector<CPatchSpecifierEntry>& entries);

// A vendor file name is used only when it is one plain name: a folder part, a drive or a
// "." or ".." name would let a package or the deployer core point outside the sandbox and
// the patch store.
bool IsPlainVendorFileName(const std::wstring& fileName);

// The entry's file-name override, else the deployer core's suggestion; empty when that name
// is not plain.
std::wstring GetVendorPatchFileName(KVDeployment::CDeployerClient& client, const CPatchSpecifierEntry& entry);

// The vendor file in the sandbox, else in the patch store; empty when the name is not plain.
std::wstring GetVendorPatchFilePath(KVDeployment::CDeployerClient& client, const std::wstring& sandboxDirectory,
                                    const std::wstring& patchStoreDirectory, const CPatchSpecifierEntry& entry);

// What the download information gives the run in install mode: one download per vendor file
// (names ignoring case) and the status ids of every entry that has download information.
struct VendorDownloadPlan {
    std::vector<KVDeployment::CDownloadInformation> downloads;
    FileStatusIds fileStatusIds;
    PatchStatusIds patchStatusIds;
};

VendorDownloadPlan BuildVendorDownloadPlan(KVDeployment::CDeployerClient& client,
                                           const std::vector<CPatchSpecifierEntry>& entries,
                                           const std::vector<KVDeployment::CDownloadInformation>& downloadInformation);

// Uninstall mode: every entry with its status id.
PatchStatusIds BuildUninstallStatusIds(const std::vector<CPatchSpecifierEntry>& entries);

enum class DeployVariant { Group, Plain, Instance };

// Deploys or removes one patch and reports its states under every status id of the entry.
// True when the deployer core answered PendingReboot. A missing vendor or prerequisite file
// is reported as FileIsMissing and gives false. A disk-full error of the deployer core is
// reported as the patch's failure before it leaves.
bool DoTheDeploy(DeployVariant variant, KVDeployment::CDeployerClient& client,
                 const KVDeployment::CCoreDeploymentOptions& coreOptions, const KVDeployment::CMachineManifest& manifest,
                 const CPatchSpecifierEntry& entry, const std::wstring& vendorPatchFilePath,
                 CDeployStatusReporter& reporter, bool uninstall, const std::vector<CPatchSpecifierEntry>& members,
                 const std::vector<std::wstring>& prerequisiteFilePaths);

// Whether a Win32 error (or its HRESULT form, as the deployer core gives it) says the disk is
// full.
bool IsDiskFull(std::uint32_t code);

// What every patch sequence of one run shares.
struct PatchDeploymentContext {
    KVDeployment::CDeployerClient& client;
    const KVDeployment::CCoreDeploymentOptions& coreOptions;
    const KVDeployment::CMachineManifest& manifest;
    const std::vector<CPatchSpecifierEntry>& entries;
    CDeployStatusReporter& reporter;
    const std::vector<KVDeployment::CCustomAction>& customActions;
    const std::wstring& sandboxDirectory;
    const std::wstring& patchStoreDirectory;
    const KVCore::CGuid& deploymentId;
};

// The three sequences; each returns the reboot-required flag of its DoTheDeploy.
bool DeployGroupPatch(const PatchDeploymentContext& context, const KVDeployment::CGroupPatch& group);
bool DeployPlainPatch(const PatchDeploymentContext& context, const patchCatalogData::CPatchSpecifier& patch);
bool DeployInstancePatch(const PatchDeploymentContext& context, const std::wstring& instanceName,
                         const patchCatalogData::CPatchSpecifier& patch);

// The callback through which the post-boot actions deploy a patch after the reboot: the
// deployer core's result code. It reports nothing and runs no custom actions.
using PostBootPatchDeployer =
    std::function<std::uint32_t(const patchCatalogData::CPatchSpecifier& patch, const std::wstring& instanceName)>;
PostBootPatchDeployer MakePostBootDeployFunction(KVDeployment::CDeployerClient& client,
                                                 const std::wstring& patchStoreDirectory,
                                                 const KVDeployment::CCoreDeploymentOptions& coreOptions,
                                                 const std::vector<CPatchSpecifierEntry>& entries,
                                                 std::vector<KVDeployment::CGroupPatch> groupPatches);

}  // namespace KVDeploy
