#pragma once
// The package run's step that acquires the vendor patch files of its patches before it
// deploys: the transfer from the distribution servers, the count of what failed, the failure
// reports, and when every download failed, giving up or scheduling relaunches of KVDeploy.exe
// that try again at the next boot or at growing intervals.
#include <cstdint>
#include <string>
#include <vector>

#include "Deployment/KVDeploy/DeployLaunchContext.h"
#include "Deployment/KVDeployment/DeployerClient.h"

namespace KVDeployment {
class CNonCoreDeploymentOptions;
}

namespace KVDeploy {

class CDeployStatusReporter;

// The step's results besides 0 (go on with the files there are) and a transfer's Win32 error.
namespace VendorDownloadResult {
inline constexpr std::uint32_t Continue = 0;
// Every download failed and no retry remains.
inline constexpr std::uint32_t AllFailedNoRetry = 996;
// Every download failed and a relaunch is scheduled to try again.
inline constexpr std::uint32_t AllFailedRetryScheduled = 1237;
// The status reporter was not given its file and patch maps.
inline constexpr std::uint32_t ReporterNotPrepared = 1301;
}  // namespace VendorDownloadResult

// Fetches the files of `downloads` missing from `downloadFolder` (the patch store) and decides
// what the run does next; relaunches run KVDeploy.exe from `sandboxFolder` with the package
// `packageFileName`. A KVWin32::CWin32Exception of the transfer becomes its error code; an
// unknown retry option throws KVCore::CInvalidOperationException.
std::uint32_t TryDownloadVendorPatches(const std::wstring& downloadFolder, const std::wstring& sandboxFolder,
                                       const std::wstring& packageFileName,
                                       const KVDeployment::CNonCoreDeploymentOptions& options,
                                       CDeployStatusReporter& reporter,
                                       std::vector<KVDeployment::CDownloadInformation> downloads,
                                       const CDeployLaunchContext& context);

// The same without the reporter check and the exception handling. `downloads` is left holding
// only the entries whose file is still missing.
std::uint32_t DownloadVendorPatchFiles(const std::wstring& downloadFolder, const std::wstring& sandboxFolder,
                                       const std::wstring& packageFileName,
                                       const KVDeployment::CNonCoreDeploymentOptions& options,
                                       CDeployStatusReporter& reporter,
                                       std::vector<KVDeployment::CDownloadInformation>& downloads,
                                       const CDeployLaunchContext& context);

}  // namespace KVDeploy
