/*
 * Turns the deployment options into a reboot decision, a delay and a command line, then starts
 * Vorlenta.exe detached, puts it in a scheduled task, or asks the status reporter for an external
 * reboot. Before a deployment, the relaunch task is created first and the tool is started after
 * it. After a deployment, the new machine state is reported before the tool is started or
 * scheduled. Immediate reboots go through LaunchVorlenta and its lock, while the dialog and the
 * scheduled task do not. Nothing is kept between calls; the bool results tell the caller which way
 * was taken.
 */
#include "Deployment/KVDeploy/RebootHandling.h"

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeploy/SingleInstanceLock.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Lib/Scheduler/Scheduler.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Process.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"

namespace KVDeploy {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
using KVDeployment::MachineStateTarget;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// A tick is 100 nanoseconds, so 10,000,000 make a second. Divisions by these constants drop the
// remainder: 90 seconds, or 900,000,000 ticks, become 1 minute.
constexpr std::int64_t kTicksPerMinute = 600'000'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = 864'000'000'000;

std::wstring VorlentaPath(const std::wstring& sandboxFolder) {
    return KVCore::IO::CPath::Combine(sandboxFolder, kVorlentaExeName);
}

// Starts the program with the sandbox as current directory and lets it run on its own.
void StartDetached(const std::wstring& application, const std::wstring& commandLine,
                   const std::wstring& sandboxFolder) {
    const Platform::PROCESS_INFORMATION process =
        KVWin32::CProcess::Start(application.c_str(), commandLine.c_str(), sandboxFolder.c_str());
    // Closing the handles does not end the process or its thread; it only gives up this side's
    // references. Without it, both would stay open for as long as the deployer runs.
    Platform::CloseHandle(process.hThread);
    Platform::CloseHandle(process.hProcess);
}

// Option 1 reboots whatever the deployer said, option 3 only when the deployer asked for it, and
// other values not at all. Option 3 with false therefore gives false, and so does option 0 with
// true. The tool path and the external path share this rule.
bool RebootWanted(std::uint8_t option, bool deployerRequestedReboot) {
    return option == 1 || (option == 3 && deployerRequestedReboot);
}

const wchar_t* BoolText(bool value) { return value ? L"true" : L"false"; }

// Minutes until the configured post-deployment reboot; 0 means now.
std::int64_t MinutesToReboot(const KVDeployment::CNonCoreDeploymentOptions& options) {
    // Read once, so that the hour, minute and second used below belong to the same moment.
    const KVCore::CDateTime now = KVCore::CDateTime::Now();
    std::int64_t ticks = 0;
    // This is the schedule option, a separate setting from the one RebootWanted tests: 3 here
    // selects a fixed date, not the deployer's request.
    switch (options.GetPostDeployScheduleRebootOption()) {
    case 3:
        ticks = (options.GetPostDeployRebootDateTime() - now).GetTicks();
        // A date already past or less than a minute away counts as due now. From 60 seconds up,
        // the division at the end gives at least 1.
        if (ticks < 60 * kTicksPerSecond) return 0;
        break;
    case 2: {
        const std::int64_t timeOfDay =
            (static_cast<std::int64_t>(now.GetHour()) * 3600 + now.GetMinute() * 60 + now.GetSecond()) *
            kTicksPerSecond;
        // At 22:00 a target of 02:00 gives minus 20 hours; the added day makes it 4 hours, or 240
        // minutes. At 10:00:00 a target of 10:00:30 is too close and moves to the next day, 1440
        // minutes away. At 23:59:30 a target of 00:00 leaves 30 seconds after the added day, which
        // divides to 0 and so means now.
        ticks = options.GetPostDeployRebootTod().GetTicks() - timeOfDay;
        if (ticks < 60 * kTicksPerSecond) ticks += kTicksPerDay;
        break;
    }
    default:
        return 0;
    }
    return ticks / kTicksPerMinute;
}

}  // namespace

// Writes the interaction flags and the requestor, then the timing and dialog texts, then the power
// options. When the reboot is held back until the user logs out, the middle part is left out as a
// whole. With an empty tool path the result begins with a blank.
std::wstring MakeVorlentaCommandLine(const std::wstring& toolPath, const KVDeployment::VorlentaOptions& options,
                                     bool preDeployment) {
    const KVDeployment::VorlentaTimeouts& timeouts = options.GetTimeouts();
    std::wstring line;
    if (!toolPath.empty()) line += L"\"" + toolPath + L"\"";
    const bool inhibited = timeouts.GetRebootInhibitedUntilUserLogsOutFlag();
    // 8 stands alone for the inhibited case. Otherwise the value is a sum of 1, 2 and 4, from 0 to
    // 7, so the two cases cannot be confused: extending and cancelling the reboot allowed, but not
    // cancelling the timeout, gives 1 + 4 and "-o 5".
    int flags = 8;
    if (!inhibited) {
        flags = (timeouts.GetExtendTimeToRebootAllowedFlag() ? 1 : 0) + (timeouts.GetCanCancelTimeoutFlag() ? 2 : 0) +
                (timeouts.GetCanCancelRebootFlag() ? 4 : 0);
    }
    line += CString::Format(L" -o %d", flags);
    line += CString::Format(L" -requestor %d", static_cast<int>(options.GetRebootRequestor()));
    if (!inhibited) {
        // Whole minutes only: a countdown of 30 seconds becomes 0 and leaves -s out.
        const std::int64_t countdown = timeouts.GetInitialRebootCountdown().GetTicks() / kTicksPerMinute;
        if (countdown != 0) line += CString::Format(L" -s %lld", static_cast<long long>(countdown));
        // Unlike -s and -m, -i is written even when its value comes to 0.
        if (timeouts.GetExtendTimeToRebootAllowedFlag()) {
            line += CString::Format(L" -i %lld",
                                    static_cast<long long>(timeouts.GetExtendRebootIncrement().GetTicks() / kTicksPerMinute));
        }
        // The span and the date exclude each other. A span of less than a minute writes neither,
        // since -m is dropped and the date branch is not entered.
        if (timeouts.IsForceRebootAfterTimeSpanSpecified()) {
            const std::int64_t after = timeouts.GetForceRebootAfterTimeSpan().GetTicks() / kTicksPerMinute;
            if (after != 0) line += CString::Format(L" -m %lld", static_cast<long long>(after));
        } else {
            // The tool reads -d and -t even when no force date was chosen: the default date goes.
            const KVCore::CDateTime at = timeouts.GetForceRebootDateTime();
            line += CString::Format(L" -d %d/%d/%d", at.GetMonth(), at.GetDay(), at.GetYear());
            line += CString::Format(L" -t %d:%d:%d", at.GetHour(), at.GetMinute(), at.GetSecond());
        }
        // The warning time goes in seconds, unlike the minutes above: two minutes are written as
        // 120.
        line += CString::Format(L" -w %lld",
                                static_cast<long long>(options.GetRebootWarningTime().GetTicks() / kTicksPerSecond));
        if (!options.GetDialogTitleText().empty()) line += L" -n \"" + options.GetDialogTitleText() + L"\"";
        if (!options.GetRebootInitiatedBy().empty()) line += L" -u \"" + options.GetRebootInitiatedBy() + L"\"";
    }
    // From here on the switches are written in the inhibited case too.
    const int power = options.GetPostRebootPowerOption();
    line += CString::Format(L" -power %d", power);
    if (power == 3 || power == 7) line += L" -nr";
    if (preDeployment) line += L" -rb";
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Vorlenta command line: '%s'", line);
    return line;
}

void LaunchVorlenta(const KVDeployment::VorlentaOptions& options, const std::wstring& sandboxFolder,
                    bool preDeployment) {
    // Declared first, so that it exists before the tool is started, and it lasts until this
    // function returns. Since StartDetached does not wait, it spans the start of the tool and not
    // the time the tool runs.
    CSingleInstanceLock lock(KVCore::CTimeSpan::FromMinutes(60));
    const std::wstring tool = VorlentaPath(sandboxFolder);
    // The path is passed twice: as the program to start and, quoted, as the first word of its
    // command line, where a program expects its own name.
    StartDetached(tool, MakeVorlentaCommandLine(tool, options, preDeployment), sandboxFolder);
}

void LaunchProcessToPresentDialogBoxDuringPatchPeployments(const KVDeployment::CNonCoreDeploymentOptions& options,
                                                           const std::wstring& sandboxFolder) {
    const std::wstring tool = VorlentaPath(sandboxFolder);
    // The id is that of the running deployer, so this command line is good for the current run
    // only.
    const std::wstring pid = std::to_wstring(Platform::GetCurrentProcessId());
    std::vector<std::wstring> arguments{tool, L"-silent", L"processId", L"-pid", pid, L"-showDlg"};
    // Title and caption are added together as four more arguments, or not at all.
    if (options.IsRemoteDialogInfoSpecified()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"Vorlenta.exe will be launched to present the following dialog title and caption: '%s' - '%s'",
                 options.GetRemoteDialogTitleText(), options.GetRemoteDialogCaptionText());
        arguments.insert(arguments.end(), {L"-title", options.GetRemoteDialogTitleText(), L"-text",
                                           options.GetRemoteDialogCaptionText()});
    } else {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"Vorlenta.exe will be launched to present the default dialog title and caption");
    }
    // Quoted the way the tool splits its line, so a sandbox path with a blank or a title with
    // a quote arrives whole.
    const std::wstring command = Platform::ArgvToCommandLine(arguments);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"KVDeploy.exe is launching child process to present deployment dialog: '%s'", command);
    StartDetached(tool, command, sandboxFolder);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Vorlenta.exe Silent launched to present a dialog box on the target machine during remediation - "
             L"Dialog will not display unless this process was launched by power user System.");
}

bool DoOptionalPreDeployRebootProcessing(const KVCore::CGuid& deploymentId,
                                         const KVDeployment::CNonCoreDeploymentOptions& options,
                                         const CDeployLaunchContext& context, const std::wstring& packageFileName,
                                         const std::wstring& sandboxFolder) {
    // Only the first launch may reboot here. The relaunch carries PreDeploymentReboot as its
    // reason, so it falls through and deploys instead of rebooting again.
    if (!options.IsPreDeploymentVorlentaRequested() || context.LaunchReason != InitialLaunch) return false;
    const std::wstring jobName = CString::Format(kDeployAfterPreDeployRebootJobName, deploymentId.ToString(L"D"));
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Scheduling job ('%s') to launch KVDeploy.exe next boot up. . .", jobName);
    // The task must exist before the tool is started; otherwise the machine could go down with
    // nothing to resume the deployment. If scheduling throws, the tool is not started.
    ScheduleKVDeployExeAtRebootWithMSScheduler(packageFileName, PreDeploymentReboot, jobName,
                                               L"Pre-deployment reboot - relaunch KVDeploy.exe at bootup",
                                               sandboxFolder, context, options.GetTaskFolderPath());
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Launching Vorlenta. . .");
    LaunchVorlenta(options.GetPreDeploymentVorlentaParams(), sandboxFolder, true);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Vorlenta launched; KVDeploy.exe will now exit; depending on Vorlenta deployment options, the user may "
             L"now be interacting with a Vorlenta dialog.");
    return true;
}

bool ReportRemediationCompleteAndRunOrScheduleVorlenta(const KVDeployment::CNonCoreDeploymentOptions& options,
                                                       CDeployStatusReporter& reporter,
                                                       const KVCore::CGuid& deploymentId,
                                                       const std::wstring& sandboxFolder,
                                                       bool deployerRequestedReboot) {
    const std::uint8_t option = options.GetPostDeployRebootOption();
    if (!RebootWanted(option, deployerRequestedReboot)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Reboot disallowed or not required. vorlentaOption = '%d', deployer requested reboot: %s",
                 static_cast<int>(option), BoolText(deployerRequestedReboot));
        reporter.ReportMachineStatus(MachineStateTarget::Finished, true);
        return false;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Reporting pending reboot to status handler.");
    // Reported before the tool is started or scheduled, because a reboot may end this process soon
    // afterwards.
    reporter.ReportMachineStatus(MachineStateTarget::VorlentaPending);

    const std::int64_t minutes = MinutesToReboot(options);
    const KVDeployment::VorlentaOptions& parameters = options.GetPostDeploymentVorlentaParams();
    if (minutes > 0) {
        scheduler::CSchedClt client(options.GetTaskFolderPath(), kKVDeployJobCreator,
                                    CString::Format(kVorlentaPostDeploymentJobName, deploymentId.ToString(L"D")),
                                    L"Schedule Vorlenta.exe to run at specified time");
        client.application = VorlentaPath(sandboxFolder);
        // The program is held in its own field, so the path is left empty here and only the
        // arguments are built. They are fixed now, not when the task runs.
        client.arguments = MakeVorlentaCommandLine(std::wstring(), parameters, false);
        client.ScheduleMinutesFromNow(static_cast<std::int32_t>(minutes));
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Vorlenta.exe has been scheduled to run in %d minutes. ", static_cast<int>(minutes));
        // False although a reboot is coming: the caller learns only that the tool has not been
        // started yet.
        return false;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Launching Vorlenta. deployerSpecifiedRebootRequired=%s",
             BoolText(deployerRequestedReboot));
    LaunchVorlenta(parameters, sandboxFolder, false);
    return true;
}

// Applies the same rule as the tool path but starts nothing itself. A refusal is traced as an
// Error here, where the other path traces Information, and the machine is still reported as
// finished.
bool ReportRemediationCompleteAndRebootRequired(CDeployStatusReporter& reporter, std::uint8_t externalRebootOption,
                                                bool deployerRequestedReboot) {
    if (!RebootWanted(externalRebootOption, deployerRequestedReboot)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Reboot disallowed or not required. externalRebootOption = '%d', deployer requested reboot: %s",
                 static_cast<int>(externalRebootOption), BoolText(deployerRequestedReboot));
        reporter.ReportMachineStatus(MachineStateTarget::Finished, true);
        return false;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Reporting external reboot required");
    // The state is reported first and the request follows; the result of the request is not looked
    // at.
    reporter.ReportMachineStatus(MachineStateTarget::ExternalRebootRequested);
    reporter.RequestExternalReboot();
    return true;
}

}  // namespace KVDeploy
