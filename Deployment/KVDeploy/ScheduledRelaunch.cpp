/*
 * Prepares later launches of KVDeploy.exe from the same sandbox and clears away the tasks that
 * started or were meant to start them. A relaunch command carries the package, the sandbox, a
 * reason and a launch count, and goes into a scheduler task or an offline job file. Relaunches at
 * boot get their command from MakeKVDeployRelaunchCommand, which checks the reason against the
 * current launch; status retries format their own. Deletion finds a task by the name it was
 * created under, so both sides must use the same name format and deployment id.
 * DeleteRedundantScheduledJobs has to come before a launch schedules its own tasks, since it would
 * remove those as well.
 */
#include "Deployment/KVDeploy/ScheduledRelaunch.h"

#include <iterator>
#include <mutex>
#include <string_view>

#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Lib/DeploymentToolClient/OfflineJob.h"
#include "Lib/Scheduler/Scheduler.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVDeploy {
namespace {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

// Shared by the boot relaunches and the status retries, so they have the same form, such as
// package="p.xml" relaunchSandbox="C:\box" relaunchReason="<key>=2". %Iu takes a size_t, so the
// count must be passed with exactly that width.
constexpr const wchar_t* kRelaunchArguments = L"package=\"%s\" relaunchSandbox=\"%s\" relaunchReason=\"%s=%Iu\"";
constexpr const wchar_t* kOfflineJobFileName = L"offlineDeploymentToolCommand.xml";

// The id text becomes part of the task names. Scheduling and deleting must use the same format, or
// a deletion would look for a task that does not exist.
std::wstring IdText(const KVCore::CGuid& deploymentId) { return deploymentId.ToString(L"D"); }

std::wstring KVDeployExePath(const std::wstring& sandboxFolder) {
    return KVCore::IO::CPath::Combine(sandboxFolder, kKVDeployExeName);
}

// Callers build the command before they touch the scheduler or the job file, so this exception
// leaves no half-made task behind.
void ThrowInconsistent(std::int32_t requested, std::int32_t current) {
    KV_THROW(KVCore::CInvalidOperationException,
             CString::Format(L"Logic error: KVDeploy.exe relaunch reason '%d' inconsistent with current launch reason '%d'",
                             requested, current));
}

}  // namespace

CRelaunchCommand MakeKVDeployRelaunchCommand(std::int32_t relaunchReason, const std::wstring& packageFileName,
                                             const std::wstring& sandboxFolder, const CDeployLaunchContext& context) {
    // The next launch gets the current count plus one: with LaunchCount 2, a download retry is
    // started with 3.
    std::size_t count = static_cast<std::size_t>(context.LaunchCount) + 1;
    const std::int32_t current = context.LaunchReason;
    switch (relaunchReason) {
    // Allowed from the first launch or from a launch that already has this reason; a download
    // retry, for example, may not go back to it.
    case PreDeploymentReboot:
        if (current != InitialLaunch && current != relaunchReason)
            ThrowInconsistent(relaunchReason, current);
        break;
    case NextBootDownloadRetry:
    case ProgressiveDownloadRetry:
        // A relaunch after the pre-deployment reboot may go on to schedule download retries.
        if (current != InitialLaunch && current != relaunchReason && current != PreDeploymentReboot)
            ThrowInconsistent(relaunchReason, current);
        break;
    case AfterPostDeploymentReboot:
        // Other reasons may lead here, but a post-boot launch may not schedule itself again.
        if (current == AfterPostDeploymentReboot)
            KV_THROW(KVCore::CInvalidOperationException,
                     L"Logic error: Attempt to schedule retry of AfterPostDeploymentReboot processing.");
        // Post-boot processing starts a new phase, so its count begins at 1 whatever the current
        // count is.
        count = 1;
        break;
    // The status retry reasons end up here too, which is why ScheduleKVDeployExeForStatusRetry
    // does not use this function.
    default:
        KV_THROW(KVCore::CInvalidOperationException,
                 CString::Format(L"Logic error: Invalid launch reason on scheduled job '%d'", relaunchReason));
    }
    CRelaunchCommand command;
    command.CommandLine = CString::Format(kRelaunchArguments, packageFileName.c_str(), sandboxFolder.c_str(),
                                          LaunchReasonKey(relaunchReason), count);
    command.LaunchCount = count;
    return command;
}

void ScheduleKVDeployExeAtRebootWithMSScheduler(const std::wstring& packageFileName, std::int32_t relaunchReason,
                                                const std::wstring& jobName, const std::wstring& comment,
                                                const std::wstring& sandboxFolder, const CDeployLaunchContext& context,
                                                const std::wstring& taskFolder) {
    // Comes first because it throws on an inconsistent reason, before a scheduler client is
    // created.
    const CRelaunchCommand command = MakeKVDeployRelaunchCommand(relaunchReason, packageFileName, sandboxFolder, context);
    scheduler::CSchedClt client(taskFolder, kKVDeployJobCreator, jobName, comment);
    client.application = KVDeployExePath(sandboxFolder);
    client.arguments = command.CommandLine;
    client.ScheduleAtReboot();
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"'%s %s' scheduled to run on next boot-up.",
             kKVDeployExeName, command.CommandLine.c_str());
}

void ScheduleKVDeployExeAtRebootWithDeploymentTools(const std::wstring& packageFileName,
                                                    const std::wstring& sandboxFolder,
                                                    const CDeployLaunchContext& context,
                                                    const std::wstring& deploymentToolFolder) {
    // The reason is fixed, so calling this from a launch that is itself a post-boot launch throws
    // and no file is written.
    const CRelaunchCommand command =
        MakeKVDeployRelaunchCommand(AfterPostDeploymentReboot, packageFileName, sandboxFolder, context);
    DeploymentToolClient::COfflineJob job;
    job.command = KVDeployExePath(sandboxFolder);
    job.parameters = command.CommandLine;
    job.currentDirectory = sandboxFolder;
    // Expanded after joining, so the tool folder may contain variables such as %SystemDrive%. The
    // file name has no deployment id in it: deployments that use the same folder write to the same
    // path.
    const std::wstring path = KVCore::CEnvironment::ExpandEnvironmentVariables(
        CString::Format(L"%s\\%s", deploymentToolFolder.c_str(), kOfflineJobFileName).c_str());
    job.Serialize(path);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"'%s %s' scheduled to run on next boot-up.",
             kKVDeployExeName, command.CommandLine.c_str());
}

void ScheduleJobToLaunchKVDeploy(const KVCore::CGuid& deploymentId, const CDeployLaunchContext& context,
                                 const std::wstring& sandboxFolder, const std::wstring& packageFileName,
                                 const KVDeployment::CNonCoreDeploymentOptions& options) {
    // Both ways use the same reason and command line and differ only in what starts the program at
    // boot. Only the scheduler task carries the deployment id in its name.
    if (options.GetUseDeploymentToolForPostDeployRelaunch()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Scheduling a relaunch of KVDeploy.exe at next bootup to perform post-boot actions processing using "
                 L"DeploymentTools.");
        ScheduleKVDeployExeAtRebootWithDeploymentTools(packageFileName, sandboxFolder, context,
                                                       options.GetDeploymentToolFolderPath());
        return;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Scheduling a relaunch of KVDeploy.exe at next bootup to perform post-boot actions processing using MS "
             L"task scheduler.");
    ScheduleKVDeployExeAtRebootWithMSScheduler(
        packageFileName, AfterPostDeploymentReboot, CString::Format(kPostBootActionsJobName, IdText(deploymentId)),
        L"Schedule KVDeploy.exe to run at next bootup to perform post-boot actions", sandboxFolder, context,
        options.GetTaskFolderPath());
}

void ScheduleKVDeployExeForStatusRetry(const KVCore::CGuid& deploymentId, const CPendingStatusRetry& retry,
                                       const std::wstring& packageFileName, const std::wstring& sandboxFolder,
                                       const CDeployLaunchContext& context, bool final, const std::wstring& taskFolder) {
    if (!retry.Pending)
        return;
    // Both kinds of status retry use this one name; only the reason in the arguments tells a final
    // retry from an online one. LaunchingTaskName relies on that.
    scheduler::CSchedClt client(taskFolder, kKVDeployJobCreator,
                                CString::Format(kOnlineStatusRetryJobName, IdText(deploymentId)),
                                L"Schedule KVDeploy.exe to retry status reports.");
    client.application = KVDeployExePath(sandboxFolder);
    // The count goes on from the current launch even when the reason changes. The cast gives %Iu
    // the width it expects.
    client.arguments = CString::Format(kRelaunchArguments, packageFileName.c_str(), sandboxFolder.c_str(),
                                       LaunchReasonKey(final ? FinalStatusRetry : OnlineStatusRetry),
                                       static_cast<std::size_t>(context.LaunchCount) + 1);
    // Compared with UTC, so NextRetryTime must be in UTC as well; a local time would shift the
    // retry by the zone offset.
    const std::int64_t ticks = (retry.NextRetryTime - KVCore::CDateTime::UtcNow()).GetTicks();
    std::int32_t minutes = static_cast<std::int32_t>(ticks / KVCore::CTimeSpan::TicksPerMinute);
    // Part minutes are dropped, so 150 seconds give 2. A retry due in 30 seconds gives 0 and an
    // overdue one may give a negative number; both are raised to 1 so that the task lies in the
    // future.
    if (minutes < 1)
        minutes = 1;
    client.ScheduleMinutesFromNow(minutes);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"'%s %s' scheduled to in %d minutes.",
             kKVDeployExeName, client.arguments.c_str(), minutes);
}

void DeleteScheduledTask(const std::wstring& jobName, const std::wstring& comment, const std::wstring& taskFolder) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Deleting the scheduled task '%s' since it is not required...", jobName.c_str());
    try {
        // The client is a temporary that serves only to name the task; nothing is scheduled
        // through it.
        scheduler::CSchedClt(taskFolder, kKVDeployJobCreator, jobName, comment).DeleteJob();
    } catch (const KVCore::CInvalidOperationException&) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Failed to delete scheduled job %s.",
                 jobName.c_str());
    }
}

// Returns a format that still contains %s, not a finished name; DeleteLaunchingTask fills in the
// id. The null for other reasons means that the tasks behind a pre-deployment reboot or a download
// retry are not spared by DeleteRedundantScheduledJobs.
const wchar_t* LaunchingTaskName(std::int32_t launchReason) {
    switch (launchReason) {
    case OnlineStatusRetry:
    case FinalStatusRetry:
        // The one task a status retry runs under.
        return KVCore::OnlineStatusRetryJobNames[0];
    case AfterPostDeploymentReboot:
        return kPostBootActionsJobName;
    default:
        return nullptr;
    }
}

// A further status retry is scheduled under the same name, so calling this after scheduling one
// would delete the new task as well.
void DeleteLaunchingTask(const KVCore::CGuid& deploymentId, std::int32_t launchReason, const std::wstring& taskFolder) {
    const wchar_t* const name = LaunchingTaskName(launchReason);
    if (name == nullptr) return;
    DeleteScheduledTask(CString::Format(name, IdText(deploymentId)), L"deleting job", taskFolder);
}

void DeleteRedundantScheduledJobs(const KVCore::CGuid& deploymentId, std::int32_t currentLaunchReason,
                                  const std::wstring& taskFolder) {
    // One process serves one deployment: the first call's id and folder stay.
    static std::once_flag captured;
    static std::wstring id;
    static std::wstring folder;
    // Runs before the early return below, so even a status-retry call fixes the id and folder;
    // different values in later calls are ignored. If the capture throws, the flag stays unset and
    // the next call tries again.
    std::call_once(captured, [&] {
        id = IdText(deploymentId);
        folder = taskFolder;
    });
    // A new kind of task must be added here, or later launches will leave it behind. The Vorlenta
    // task is in the list, so a new launch also cancels a reboot that an earlier one had
    // scheduled.
    static constexpr const wchar_t* kAllNames[] = {
        kScheduledDeploymentJobName,       kRetryDownloadsAtBootupJobName, kRetryDownloadsAtNextProgressiveTimeJobName,
        kDeployAfterPreDeployRebootJobName, kOnlineStatusRetryJobName,      kPostBootActionsJobName,
        kRetryFailedPostBootActionsJobName, kVorlentaPostDeploymentJobName};
    // A status-retry launch leaves the other tasks alone: a pending post-boot or download task
    // still has its work to do.
    if (currentLaunchReason == OnlineStatusRetry) return;
    // The task that started this launch stays until the launch has done or handed on what it
    // was started for (DeleteLaunchingTask): killed before that, the task starts it again.
    const wchar_t* const launching = LaunchingTaskName(currentLaunchReason);
    for (auto name = std::begin(kAllNames); name != std::end(kAllNames); ++name) {
        // Compares the text, not the pointers, since equal names may come from different
        // constants. The formats are compared before the id is filled in. For a post-boot launch
        // this skips one of the eight names and the other seven are deleted.
        if (launching != nullptr && std::wstring_view(*name) == launching) continue;
        // The try is inside the loop, so one task that cannot be deleted, perhaps because it was
        // never created, does not keep the remaining ones from being removed.
        try {
            scheduler::CSchedClt(folder, kKVDeployJobCreator, CString::Format(*name, id), L"deleting job").DeleteJob();
        } catch (const KVCore::CInvalidOperationException&) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Failed to delete scheduled job. DeploymentId=%s.",
                     id.c_str());
        }
    }
}

}  // namespace KVDeploy
