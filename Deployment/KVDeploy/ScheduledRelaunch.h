#pragma once
// Starting KVDeploy again, from the same sandbox folder, for a later phase of a deployment: the
// relaunch command line, the scheduled tasks that carry it (at the next boot or some minutes
// from now), the deployment tool's offline job as the alternative, and the removal of the
// tasks an earlier launch left behind. Every task is named by the deployment id, so one
// deployment has at most one task of each name.
#include <cstddef>
#include <string>

#include "Deployment/KVDeploy/DeployLaunchContext.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/OrchestratorConstants.h"

namespace KVDeployment {
class CNonCoreDeploymentOptions;
}

namespace KVDeploy {

inline constexpr const wchar_t* kKVDeployJobCreator = L"KVPackageDeployer";
inline constexpr const wchar_t* kKVDeployExeName = L"KVDeploy.exe";

// The task names, in the order a new launch removes them; "%s" is the deployment id.
inline constexpr const wchar_t* kScheduledDeploymentJobName = L"Scheduled Deployment {%s}";
inline constexpr const wchar_t* kRetryDownloadsAtBootupJobName = L"LaunchKVDeployToRetryDownloadsAtBootup (%s)";
inline constexpr const wchar_t* kRetryDownloadsAtNextProgressiveTimeJobName =
    L"LaunchKVDeployToRetryDownloadsAtNextProgressiveTime (%s)";
inline constexpr const wchar_t* kDeployAfterPreDeployRebootJobName = L"LaunchKVDeployForDeployAfterPreDeployReboot (%s)";
inline constexpr const wchar_t* kOnlineStatusRetryJobName = KVCore::kOnlineStatusRetryJobNameFormat;
inline constexpr const wchar_t* kPostBootActionsJobName = L"LaunchKVDeployForPostBootActions (%s)";
inline constexpr const wchar_t* kRetryFailedPostBootActionsJobName = L"LaunchKVDeployToRetryFailedPostBootActions (%s)";
inline constexpr const wchar_t* kVorlentaPostDeploymentJobName = L"LaunchVorlentaPostDeployment (%s)";

struct CRelaunchCommand {
    std::wstring CommandLine;
    std::size_t LaunchCount = 0;
};

// What the status reporter knows of undelivered online reports.
struct CPendingStatusRetry {
    bool Pending = false;
    KVCore::CDateTime NextRetryTime;
};

// Reason 1, 2, 3 or 5; anything inconsistent with the current launch throws
// KVCore::CInvalidOperationException.
CRelaunchCommand MakeKVDeployRelaunchCommand(std::int32_t relaunchReason, const std::wstring& packageFileName,
                                             const std::wstring& sandboxFolder, const CDeployLaunchContext& context);

void ScheduleKVDeployExeAtRebootWithMSScheduler(const std::wstring& packageFileName, std::int32_t relaunchReason,
                                                const std::wstring& jobName, const std::wstring& comment,
                                                const std::wstring& sandboxFolder, const CDeployLaunchContext& context,
                                                const std::wstring& taskFolder);

// Writes "offlineDeploymentToolCommand.xml" in the (environment-expanded) tool folder.
void ScheduleKVDeployExeAtRebootWithDeploymentTools(const std::wstring& packageFileName,
                                                    const std::wstring& sandboxFolder,
                                                    const CDeployLaunchContext& context,
                                                    const std::wstring& deploymentToolFolder);

// The relaunch after the post-deployment reboot, by task or by the deployment tool.
void ScheduleJobToLaunchKVDeploy(const KVCore::CGuid& deploymentId, const CDeployLaunchContext& context,
                                 const std::wstring& sandboxFolder, const std::wstring& packageFileName,
                                 const KVDeployment::CNonCoreDeploymentOptions& options);

void ScheduleKVDeployExeForStatusRetry(const KVCore::CGuid& deploymentId, const CPendingStatusRetry& retry,
                                       const std::wstring& packageFileName, const std::wstring& sandboxFolder,
                                       const CDeployLaunchContext& context, bool final, const std::wstring& taskFolder);

// A failed deletion is a Warning; anything but KVCore::CInvalidOperationException propagates.
void DeleteScheduledTask(const std::wstring& jobName, const std::wstring& comment, const std::wstring& taskFolder);

// The task that starts a launch of this reason and must outlive it until its work is done or
// handed on: the status-retry task for reasons 4 and 6, the post-boot task for reason 5; null
// for the other reasons.
const wchar_t* LaunchingTaskName(std::int32_t launchReason);

// Removes the task that started this launch (nothing for a reason without one). Called once
// what the launch was started for is done, or handed on to a task of its own.
void DeleteLaunchingTask(const KVCore::CGuid& deploymentId, std::int32_t launchReason, const std::wstring& taskFolder);

// Removes the tasks of earlier launches: none for an online status-retry launch, else every
// name but the task that started this launch (LaunchingTaskName). The deployment id and task
// folder of the first call are kept for the life of the process.
void DeleteRedundantScheduledJobs(const KVCore::CGuid& deploymentId, std::int32_t currentLaunchReason,
                                  const std::wstring& taskFolder);

}  // namespace KVDeploy
