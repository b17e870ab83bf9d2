#pragma once
// One launch of a package deployment inside the sandbox copy of the orchestrator: bringing the
// staged files in, accepting the package, reading its descriptors and options, and then, by the
// reason of the launch, retrying status reports, running the post-boot actions, or obtaining
// the vendor files and deploying every patch of the machine manifest.
#include <cstdint>
#include <memory>
#include <string>

#include "Deployment/KVDeploy/DeployLaunchContext.h"
#include "Deployment/KVDeployment/DeployerClient.h"
#include "Deployment/KVDeployment/MachineManifest.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVDeploy {

// Codes of a launch besides the steps' own (13, 573, 1006, 1011, ...).
inline constexpr std::int32_t kErrorRetry = 1237;                 // online status reports still pending
inline constexpr std::int32_t kErrorUnresolvedPatches = 1301;     // the package names patches the core cannot resolve
inline constexpr std::int32_t kErrorSuccessRebootRequired = 3010;

// Brings the files of the folder the orchestrator was launched from into the sandbox: nothing
// when both name one folder, else a copy, or with `removeStaging` a move after which the
// staging folder is removed when nothing is left in it (a warning otherwise). Files already in
// the sandbox are kept.
void BringStagedFilesIntoSandbox(const std::wstring& stagingDirectory, const std::wstring& sandbox, bool removeStaging);

class CKVPackageDeployer {
public:
    virtual ~CKVPackageDeployer() = default;

    // The deployer core client of this launch; tests put their own in its place.
    virtual std::unique_ptr<KVDeployment::CDeployerClient> CreateDeployerClient(
        const wchar_t* deployerCoreLogPath, const wchar_t* deployerCoreDllPath, const wchar_t* packagePath,
        const KVDeployment::PatchSpecifierList& patches, const KVCore::CGuid& deploymentId) const;

    // Runs one launch and returns its exit code: 0, 3010 when a patch asked for a reboot, 1237
    // when the post-reboot launch leaves status reports pending, or the failing step's code.
    // The sandbox is the folder named by "DEPLOYMENTSANDBOX". An empty package file name,
    // staging or patch store directory throws KVCore::CArgumentException; Win32 failures of
    // the deployment phase leave as KVWin32::CWin32Exception.
    std::int32_t operator()(const std::wstring& packageFileName, const std::wstring& stagingDirectory,
                            const std::wstring& patchStoreDirectory, const std::wstring& deployerCoreLogPath,
                            const CDeployLaunchContext& launchContext, bool removeStaging) const;
};

}  // namespace KVDeploy
