/*
 * Fetches vendor patch files from distribution servers and turns the outcome into a result code
 * that tells the run to deploy, to stop, or to stop because a relaunch will try again. The outer
 * function checks the reporter and converts Win32 exceptions to codes; the inner one downloads
 * under the single-instance lock and then judges success by which files exist on disk. If some
 * files arrived the run continues with them. If none did, the retry option, the launch reason and
 * the launch count together choose between giving up, a relaunch at boot and a relaunch after a
 * delay. These relaunches bring their reason and count back through the launch context, which is
 * what ends the chain.
 */
#include "Deployment/KVDeploy/VendorPatchDownload.h"

#include <algorithm>
#include <map>

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeploy/DistroServerTasks.h"
#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeploy/SingleInstanceLock.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Lib/Scheduler/Scheduler.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVDeploy {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
using KVDeployment::CDownloadInformation;
using KVDeployment::MachineStateTarget;
using KVDeployment::PatchStateTarget;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// The download retry options of the package.
enum RetryOption : std::uint8_t { NoRetry = 1, RetryOnNextReboot = 2, ProgressiveRetry = 3 };

// Relaunches at boot give up from this launch count on, progressive relaunches from the next.
constexpr std::uint32_t kLastAtBootRetryCount = 3;
constexpr std::uint32_t kLastProgressiveRetryCount = 4;

// The wait before a progressive relaunch, by the launch count it will run with: each failed
// retry doubles the distance, up to two hours.
const std::map<std::size_t, std::int32_t>& ProgressiveRetryMinutes() {
    static const std::map<std::size_t, std::int32_t> table{{1, 15}, {2, 30}, {3, 60}, {4, 120}};
    return table;
}

// Launch count 3 finds its row and gives 60 minutes; 5 has no row and gets the 120 of the last
// one. The map is ordered by key, so its last row is the one with the highest count. The table
// must not be empty, or there would be no last row to read.
std::int32_t ProgressiveRetryMinutesFor(std::size_t launchCount) {
    const auto& table = ProgressiveRetryMinutes();
    const auto row = table.find(launchCount);
    // Only a launch after the pre-deployment reboot can count past the table; it waits longest.
    return row != table.end() ? row->second : table.rbegin()->second;
}

// The lock throws when another holder keeps it longer than this, so no download is attempted then.
constexpr std::uint32_t kLockWaitMinutes = 60;

// Reports one machine status and then one status for each failed file. The two flags vary by
// outcome: false and true after a partial success, since the run goes on but those patches are
// lost to it; true and true when giving up; false and false when a relaunch will try the same
// files again.
void ReportFailures(CDeployStatusReporter& reporter, const std::vector<CDownloadInformation>& failed,
                    bool machineFinal, bool patchesFinal) {
    reporter.ReportMachineStatus(MachineStateTarget::FileDownloadsFailed, machineFinal);
    for (const auto& entry : failed) {
        reporter.ReportVendorFileProgress(PatchStateTarget::FileDownloadFailed, entry.fileName, patchesFinal);
    }
}

// The deployment id is part of the job name, so jobs of different deployments do not share one.
void ScheduleRetryAtBoot(const std::wstring& packageFileName, const std::wstring& sandboxFolder,
                         const std::wstring& deploymentId, const CDeployLaunchContext& context,
                         const std::wstring& taskFolder) {
    ScheduleKVDeployExeAtRebootWithMSScheduler(
        packageFileName, NextBootDownloadRetry, CString::Format(kRetryDownloadsAtBootupJobName, deploymentId),
        L"All patch file downloads failed - retry with KVDeploy.exe at reboot", sandboxFolder, context, taskFolder);
}

void ScheduleProgressiveRetry(const std::wstring& packageFileName, const std::wstring& sandboxFolder,
                              const std::wstring& deploymentId, const CDeployLaunchContext& context,
                              const std::wstring& taskFolder) {
    // The command is built first because it holds the launch count of the coming run, and the
    // delay is looked up by that count rather than by the count of this run. A coming count of 2
    // gives 30 minutes.
    const CRelaunchCommand command =
        MakeKVDeployRelaunchCommand(ProgressiveDownloadRetry, packageFileName, sandboxFolder, context);
    const std::int32_t minutes = ProgressiveRetryMinutesFor(command.LaunchCount);
    scheduler::CSchedClt client(
        taskFolder, kKVDeployJobCreator, CString::Format(kRetryDownloadsAtNextProgressiveTimeJobName, deploymentId),
        L"All patch file downloads failed - retry KVDeploy.exe at progressively more distant times.");
    // The job starts the program from the sandbox, so that folder has to outlive this run.
    client.application = KVCore::IO::CPath::Combine(sandboxFolder, kKVDeployExeName);
    client.arguments = command.CommandLine;
    client.ScheduleMinutesFromNow(minutes);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"'%s %s' scheduled to run %d minutes from now.",
             kKVDeployExeName, command.CommandLine, minutes);
}

}  // namespace

// Takes `downloads` by value because the inner function erases the entries that succeeded; the
// caller's list stays complete.
std::uint32_t TryDownloadVendorPatches(const std::wstring& downloadFolder, const std::wstring& sandboxFolder,
                                       const std::wstring& packageFileName,
                                       const KVDeployment::CNonCoreDeploymentOptions& options,
                                       CDeployStatusReporter& reporter, std::vector<CDownloadInformation> downloads,
                                       const CDeployLaunchContext& context) {
    if (!reporter.HasFileStatusIds() || !reporter.HasPatchStatusIds()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Logic error: Failed to setup status reporter for patch download reporting");
        return VendorDownloadResult::ReporterNotPrepared;
    }
    try {
        // Win32 failures become the step's result here, including a failed wait for the lock. The
        // exception for an unknown retry option passes through to the caller.
        return DownloadVendorPatchFiles(downloadFolder, sandboxFolder, packageFileName, options, reporter, downloads,
                                        context);
    } catch (const KVWin32::CWin32Exception& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Failed to download vendor patch files from the distro server(s). %s", e.GetMessage());
        return static_cast<std::uint32_t>(e.GetCode());
    }
}

std::uint32_t DownloadVendorPatchFiles(const std::wstring& downloadFolder, const std::wstring& sandboxFolder,
                                       const std::wstring& packageFileName,
                                       const KVDeployment::CNonCoreDeploymentOptions& options,
                                       CDeployStatusReporter& reporter, std::vector<CDownloadInformation>& downloads,
                                       const CDeployLaunchContext& context) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Starting DownloadVendorPatchFiles");
    if (options.GetDistributionServers().empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Not using distribution servers. Not downloading patches");
        return VendorDownloadResult::Continue;
    }
    // The server list is resolved before the lock is taken, so this work does not keep other
    // deployments waiting.
    const std::vector<CDistributionServerWithCredentials> servers = CDistroServerTasks::GetDistributionServers(
        options.GetDistributionServers(), options, options.GetDistributionClientBindings(),
        options.GetDefaultDistributionServerName());

    // Held until the function returns, so the check for missing files, the scheduling of
    // relaunches and the reports happen under it as well.
    const CSingleInstanceLock lock(KVCore::CTimeSpan::FromMinutes(kLockWaitMinutes));
    CDistroServerTasks::DownloadVendorPatchFiles(servers, downloads, downloadFolder, options.GetDownloadFromVendor(),
                                                 options.GetDownloadStartDelay(), reporter);
    // Counted before the erase, because comparing the two sizes is what separates a partial
    // failure from a total one.
    const std::size_t tried = downloads.size();
    // The file on disk decides, not a result of the transfer, so a file that was already in the
    // folder counts as a success. With five entries and two files absent, `tried` is 5 and two
    // entries remain, which is a partial success; with five absent, none succeeded.
    std::erase_if(downloads, [&](const CDownloadInformation& entry) {
        return KVCore::IO::CFile::Exists(KVCore::IO::CPath::Combine(downloadFolder, entry.fileName));
    });
    // An empty request also ends here, so the code below can rely on at least one failed entry.
    if (downloads.empty()) return VendorDownloadResult::Continue;

    if (downloads.size() < tried) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Partial patch download success. Number of downloads tried='%d', number of downloads failed='%d'. "
                 L"Proceeding to deploy successful downloads",
                 static_cast<std::int32_t>(tried), static_cast<std::int32_t>(downloads.size()));
        ReportFailures(reporter, downloads, false, true);
        return VendorDownloadResult::Continue;
    }

    const std::uint8_t option = options.GetDownloadFailedRetryOption();
    const std::int32_t reason = context.LaunchReason;
    const std::uint32_t count = context.LaunchCount;
    const std::wstring deploymentId = reporter.GetDeploymentId().ToString(L"D");
    const std::wstring& taskFolder = options.GetTaskFolderPath();

    // The counts apply only to a run that is itself a retry of that kind. An at-boot retry gives
    // up at count 3, while a progressive one still goes on at 3 and gives up at 4. The NoRetry
    // option ends the matter whatever the reason and count are.
    if ((reason == NextBootDownloadRetry && count >= kLastAtBootRetryCount) ||
        (reason == ProgressiveDownloadRetry && count >= kLastProgressiveRetryCount) || option == NoRetry) {
        ReportFailures(reporter, downloads, true, true);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"All patch file downloads failed and %s",
                 option == NoRetry ? L"retry option is No Retry" : L"retries attempts have been exhausted");
        return VendorDownloadResult::AllFailedNoRetry;
    }
    // An at-boot relaunch schedules its own kind again even when the option is ProgressiveRetry. A
    // first run with that option starts both chains, and from then on each one continues by
    // itself.
    if (option == RetryOnNextReboot || reason == NextBootDownloadRetry) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"All patch file downloads failed and retry option is Retry On Next Reboot. Scheduling KVDeploy.exe "
                 L"for launch at next boot up");
        // Scheduling comes before the reports, so if it throws, no failure is reported as awaiting
        // a retry.
        ScheduleRetryAtBoot(packageFileName, sandboxFolder, deploymentId, context, taskFolder);
        ReportFailures(reporter, downloads, false, false);
        return VendorDownloadResult::AllFailedRetryScheduled;
    }
    if (option == ProgressiveRetry) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"All patch file downloads failed and retry option is Progressive Retry. Scheduling KVDeploy.exe for "
                 L"launch at next boot up and next retry time");
        ScheduleProgressiveRetry(packageFileName, sandboxFolder, deploymentId, context, taskFolder);
        // A progressive relaunch may only schedule its own kind again (the relaunch check
        // refuses an at-boot relaunch from it), so the progressive chain alone carries on.
        if (reason != ProgressiveDownloadRetry) {
            ScheduleRetryAtBoot(packageFileName, sandboxFolder, deploymentId, context, taskFolder);
        }
        ReportFailures(reporter, downloads, false, false);
        return VendorDownloadResult::AllFailedRetryScheduled;
    }
    // Reached only when no file arrived and this is not an at-boot retry, so an unknown option can
    // go unnoticed in other runs. The number is turned into text first because the format expects
    // a string.
    const std::wstring message =
        CString::Format(L"Logic error: Deployment retry option '%s' unrecognized", std::to_wstring(option));
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"%s", message);
    KV_THROW(KVCore::CInvalidOperationException, message);
}

}  // namespace KVDeploy
