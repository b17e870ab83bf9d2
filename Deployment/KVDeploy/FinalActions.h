#pragma once
// The last steps of a package deployment: ageing old vendor files out of the patch store,
// deciding whether the machine reboots, arranging a later status retry, and, when no reboot is
// coming, running the post-boot actions now and removing the sandbox's temporary files.
#include <string>

#include "Deployment/KVDeploy/DeployLaunchContext.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVDeployment {
class CNonCoreDeploymentOptions;
class CCoreDeploymentOptions;
}  // namespace KVDeployment

namespace KVDeploy {

class CDeployStatusReporter;

// Deletes the patch store's files older than the option's age, only inside the base directory
// structure ("Patches" beside "Logs" and "Installation"). Access denied is a warning; other
// deletion errors propagate.
void DoPatchStoreCleanup(const std::wstring& patchStorePath, const KVDeployment::CNonCoreDeploymentOptions& options);

void FinishPackageDeployment(const KVCore::CGuid& deploymentId, bool deployerRequestedReboot,
                             const CDeployLaunchContext& context, const std::wstring& sandboxFolder,
                             const std::wstring& packageFileName,
                             const KVDeployment::CNonCoreDeploymentOptions& options,
                             const KVDeployment::CCoreDeploymentOptions& coreOptions,
                             CDeployStatusReporter& reporter);

void ProcessFinalActionsAndCleanupSandbox(bool removeTempFiles, const std::wstring& sandboxFolder,
                                          CDeployStatusReporter& reporter);

void ReportUnexpectedActionWarning(const std::wstring& postBootActionsFile);

}  // namespace KVDeploy
