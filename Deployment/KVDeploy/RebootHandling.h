#pragma once
// Rebooting around a deployment. The deployer never reboots the machine itself: it starts the
// reboot tool "Vorlenta.exe" from the sandbox (a dialog during the deployment, a reboot before
// it, a reboot after it, now or from a scheduled task), or asks the status handler to have the
// machine rebooted by somebody else.
#include <string>

#include "Deployment/KVDeploy/DeployLaunchContext.h"
#include "Deployment/KVDeployment/VorlentaOptions.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVDeployment {
class CNonCoreDeploymentOptions;
}

namespace KVDeploy {

class CDeployStatusReporter;

inline constexpr const wchar_t* kVorlentaExeName = L"Vorlenta.exe";

// The tool's command line; an empty tool path gives the arguments alone.
std::wstring MakeVorlentaCommandLine(const std::wstring& toolPath, const KVDeployment::VorlentaOptions& options,
                                     bool preDeployment);

// Starts "<sandbox>\Vorlenta.exe" under the single-instance lock and does not wait for it.
void LaunchVorlenta(const KVDeployment::VorlentaOptions& options, const std::wstring& sandboxFolder,
                    bool preDeployment);

// Starts the tool in dialog mode for the time of the deployment; does not wait.
void LaunchProcessToPresentDialogBoxDuringPatchPeployments(const KVDeployment::CNonCoreDeploymentOptions& options,
                                                           const std::wstring& sandboxFolder);

// True when a reboot before the deployment was started; the run then ends.
bool DoOptionalPreDeployRebootProcessing(const KVCore::CGuid& deploymentId,
                                         const KVDeployment::CNonCoreDeploymentOptions& options,
                                         const CDeployLaunchContext& context, const std::wstring& packageFileName,
                                         const std::wstring& sandboxFolder);

// True when the tool was started now (a later reboot is a scheduled task, and false).
bool ReportRemediationCompleteAndRunOrScheduleVorlenta(const KVDeployment::CNonCoreDeploymentOptions& options,
                                                       CDeployStatusReporter& reporter,
                                                       const KVCore::CGuid& deploymentId,
                                                       const std::wstring& sandboxFolder,
                                                       bool deployerRequestedReboot);

// True when an external reboot was requested, whatever the handler answered.
bool ReportRemediationCompleteAndRebootRequired(CDeployStatusReporter& reporter, std::uint8_t externalRebootOption,
                                                bool deployerRequestedReboot);

}  // namespace KVDeploy
