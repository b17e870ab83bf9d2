/*
 * Runs one launch of a package deployment, from staged files to an exit code. The call operator
 * checks its arguments and hands a LaunchState to RunLaunch, which accepts the package, reads its
 * parts, creates the deployer client and then branches on the launch reason into a status retry,
 * the post-boot work or the deployment itself. A deployment can span several launches linked by
 * scheduled tasks, so the order in which tasks are created and deleted decides whether an
 * interrupted run is picked up again. Before the status reporter exists a failure is only
 * returned; later ones can be reported too. The package container is released once its parts are
 * read, and the client before the final actions.
 */
#include "Deployment/KVDeploy/PackageDeployer.h"

#include "Deployment/KVDeploy/CustomActions.h"
#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeploy/DeploymentFileSetBuilder.h"
#include "Deployment/KVDeploy/EntryPoint.h"
#include "Deployment/KVDeploy/FinalActions.h"
#include "Deployment/KVDeploy/PackageAcceptance.h"
#include "Deployment/KVDeploy/PackageDescriptors.h"
#include "Deployment/KVDeploy/PatchDeployment.h"
#include "Deployment/KVDeploy/PostBootLauncher.h"
#include "Deployment/KVDeploy/RebootHandling.h"
#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeploy/SingleInstanceLock.h"
#include "Deployment/KVDeploy/SupportFiles.h"
#include "Deployment/KVDeploy/VendorPatchDownload.h"
#include "Deployment/KVDeployment/CoreDeploymentOptions.h"
#include "Deployment/KVDeployment/InstallerBusyWait.h"
#include "Deployment/KVDeployment/KillPoint.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "Deployment/KVDeployment/Sandbox.h"
#include "Lib/Opc/VersionedContainer.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Registry/Registry.h"

namespace KVDeploy {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
using KVDeployment::CustomActionTrigger;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// The acceptance codes are unsigned while a launch ends with a signed one, so the conversion is
// done once here.
constexpr auto kInvalidData = static_cast<std::int32_t>(kErrorInvalidData);
constexpr const wchar_t* kNonCoreOptionsPart = L"nonCoreDeploymentOptions.xml";
constexpr const wchar_t* kCoreOptionsPart = L"coreDeploymentOptions.xml";
constexpr const wchar_t* kMachineManifestPart = L"machineManifest.xml";
constexpr const wchar_t* kSystemEnvironmentKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const wchar_t* kTaskFolderVariable = L"KVTASKFOLDERPATH";
constexpr const wchar_t* kStatusRetryQueueFile = L"r2.txt";
constexpr const wchar_t* kPostBootTaskFile = L"PostBootTasks.xml";
// Every other holder of the lock finishes a deployment step well within this.
constexpr KVCore::CTimeSpan kLockWait = KVCore::CTimeSpan::FromMinutes(60);

// Writes only the registry value; the environment blocks of processes already running, this one
// included, stay as they are. A failure to open or write throws CWin32Exception with the registry
// status as its code.
void WriteSystemEnvironmentValue(const wchar_t* name, const std::wstring& value) {
    Platform::HKEY key = nullptr;
    Platform::LSTATUS status =
        Platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSystemEnvironmentKey, 0, Platform::KEY_WRITE, &key);
    if (status != Platform::ERROR_SUCCESS) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(status),
                 CString::Format(L"Unable to open HKLM\\%s", kSystemEnvironmentKey));
    }
    // The size is in bytes and includes the terminating null: a value of 4 characters is written
    // as (4 + 1) * 2 = 10 bytes.
    status = Platform::RegSetValueExW(key, name, 0, Platform::REG_SZ, reinterpret_cast<const Platform::BYTE*>(value.c_str()),
                                      static_cast<Platform::DWORD>((value.size() + 1) * sizeof(wchar_t)));
    // The key is closed before the status is examined, so the throw below does not leak the
    // handle.
    Platform::RegCloseKey(key);
    if (status != Platform::ERROR_SUCCESS) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(status),
                 CString::Format(L"Unable to write the registry value '%s'", name));
    }
}

void CleanSandboxTempFiles(const std::wstring& sandbox) {
    KVDeployment::CSandbox::CleanupSandboxTempFiles(true, sandbox, false);
}

// Everything one launch holds, released in reverse order of this list on every return.
struct LaunchState {
    std::wstring sandbox;
    // Null before acceptance and again once the last part is read. The call operator uses this to
    // tell whether a container exception concerns the package.
    std::unique_ptr<Opc::CVersionedContainer> container;
    ExternalIdentifiers identifiers;
    // Declared ahead of the reporter that is built from it, and therefore released after it. A new
    // member belongs below whatever it depends on.
    std::unique_ptr<KVDeployment::CNonCoreDeploymentOptions> options;
    // Null until acceptance is over; while it is null a failure can only be returned.
    std::unique_ptr<CDeployStatusReporter> reporter;
    std::unique_ptr<KVDeployment::CCoreDeploymentOptions> coreOptions;
    std::unique_ptr<KVDeployment::CMachineManifest> manifest;
    std::vector<KVDeployment::CCustomAction> customActions;
    std::wstring deployerCorePath;
    std::unique_ptr<KVCore::IO::CFileStream> deployerCoreHeld;  // until the client has loaded it
    std::vector<CPatchSpecifierEntry> entries;
    // Last in the list, so it goes first, while the options, manifest and entries used with it are
    // still alive.
    std::unique_ptr<KVDeployment::CDeployerClient> client;
};

// A package XML reader's failure: traced, and 13 (reported by the caller once a reporter exists).
std::int32_t InvalidPackageData(const KVCore::CInvalidOperationException& e) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"%s", e.GetMessage());
    return kInvalidData;
}

// Schedules the relaunch that retries the online reports still queued; false when none wait.
bool ScheduleStatusRetry(const LaunchState& state, const std::optional<KVCore::CDateTime>& next,
                         const std::wstring& packageFileName, const CDeployLaunchContext& context, bool final) {
    // The reporter gives no time when nothing waits to be sent, and then no task is created. The
    // options must be loaded before this is called, as the task folder comes from them.
    if (!next) return false;
    ScheduleKVDeployExeForStatusRetry(state.identifiers.deploymentId, CPendingStatusRetry{true, *next}, packageFileName,
                                      state.sandbox, context, final, state.options->GetTaskFolderPath());
    return true;
}

// The post-boot launch's final report (the post-boot status report, or the failure that ended
// the launch) is delivered or waits in the queue file: the final status retry takes over what
// waits, and only then does the post-boot task that started this launch go. True when a retry
// was scheduled.
bool HandOnPostBootLaunch(const LaunchState& state, const std::optional<KVCore::CDateTime>& next,
                          const std::wstring& packageFileName, const CDeployLaunchContext& context) {
    // Creating before deleting means that a stop between the two steps leaves at least one task to
    // start a further launch.
    const bool retry = ScheduleStatusRetry(state, next, packageFileName, context, true);
    DeleteLaunchingTask(state.identifiers.deploymentId, context.LaunchReason, state.options->GetTaskFolderPath());
    return retry;
}

// A failure the run reports ends it with that code. On the post-boot launch the report is the
// final one, so the launch hands on what waits and lets its task go.
std::int32_t ReportLaunchFailure(LaunchState& state, std::int32_t code, const std::wstring& packageFileName,
                                 const CDeployLaunchContext& context) {
    // The report comes before the retry time is asked for, so a report that could not be sent
    // counts towards that time. The reporter and the options must both exist by now.
    state.reporter->ReportMachineFailure(code);
    if (context.LaunchReason == AfterPostDeploymentReboot) {
        // The hand-on result is dropped: the launch ends with the failure code whether or not a
        // retry was scheduled.
        HandOnPostBootLaunch(state, state.reporter->GetNextOnlineRetryTime(), packageFileName, context);
    }
    return code;
}

// The code the program ends with for the exception in flight.
std::int32_t FailureCodeOfCurrentException() {
    // Rethrowing lets the handlers sort the exception by type without its being passed in. It
    // works only while an exception is being handled; otherwise the bare throw ends the process.
    try {
        throw;
    } catch (const KVWin32::CWin32Exception& e) {
        return static_cast<std::int32_t>(e.GetCode());
    } catch (const KVWin32::CComError& e) {
        return static_cast<std::int32_t>(e.Error());
    } catch (...) {
        // Everything without a system or COM error code ends up as the generic failure.
        return kErrorGenericFailure;
    }
}

// Called inside a handler. The post-boot work failed (its task file missing or unreadable, or
// a task that threw): that is reported as the machine's failure rather than left unsaid. When
// even that report cannot be made, the post-boot task stays and the next boot tries again.
void ReportPostBootFailure(LaunchState& state, const std::wstring& packageFileName, const CDeployLaunchContext& context) {
    const std::int32_t code = FailureCodeOfCurrentException();
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Post-boot actions failed with error %d.", code);
    // A failure while reporting is caught and traced, so that it does not replace the post-boot
    // exception the caller is about to rethrow.
    try {
        ReportLaunchFailure(state, code, packageFileName, context);
    } catch (const KVCore::CException& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"The post-boot failure could not be reported; the post-boot task is kept: %s", KVCore::GetReason(e));
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Failure details: %s", e.ToString());
    } catch (const std::exception& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"The post-boot failure could not be reported; the post-boot task is kept: %S", e.what());
    }
}

// Reason 5: the work queued for after the post-deployment reboot. The post-boot task that
// started this launch stays until the final report is delivered or handed on, so a launch
// killed on the way is started again at the next boot.
std::int32_t RunPostBootActions(LaunchState& state, const std::wstring& packageFileName,
                                const std::wstring& patchStoreDirectory, const CDeployLaunchContext& context) {
    std::optional<KVCore::CDateTime> next;
    try {
        // Custom actions run before the queued post-boot work, and both share one handler, so a
        // failure in either is reported in the same way.
        DoCustomActions(state.customActions, state.sandbox, CustomActionTrigger::AfterPostDeploymentReboot,
                        state.identifiers.deploymentId);
        const PostBootPatchDeployer deploy = MakePostBootDeployFunction(
            *state.client, patchStoreDirectory, *state.coreOptions, state.entries, state.manifest->GetGroupPatches());
        next = CPostBootLauncher::LaunchPostBootActions(deploy, state.sandbox, kStatusRetryQueueFile, kPostBootTaskFile);
    } catch (...) {
        ReportPostBootFailure(state, packageFileName, context);
        // Rethrows the original exception, since any exception handled inside
        // ReportPostBootFailure is finished by now. The launch therefore still ends as failed
        // after its report.
        throw;
    }
    KVDeployment::KillPoint(L"post-boot-final-report");
    // Reports of earlier launches that the retry at the start could not deliver wait in the same
    // file; without a post-boot report that asked for a retry they still need one.
    if (!next && KVCore::IO::CFile::Exists(KVCore::IO::CPath::Combine(state.sandbox, kStatusRetryQueueFile))) {
        next = state.reporter->GetNextOnlineRetryTime();
    }
    // With a retry scheduled the clean-up is skipped, because the queue file and the package are
    // still needed. The final status retry does it in RunLaunch once no reports wait.
    if (HandOnPostBootLaunch(state, next, packageFileName, context)) return kErrorRetry;
    // Only now: a clean-up before the task is gone would leave a relaunch without its task file.
    if (state.coreOptions->GetRemoveTempFilesFlag()) CleanSandboxTempFiles(state.sandbox);
    return 0;
}

// Reasons 0 to 3: fetch the vendor files, then deploy every patch under the lock.
std::int32_t RunDeploymentPhase(LaunchState& state, const std::wstring& packageFileName,
                                const std::wstring& patchStoreDirectory, const CDeployLaunchContext& context) {
    const KVDeployment::CNonCoreDeploymentOptions& options = *state.options;
    const KVDeployment::CCoreDeploymentOptions& coreOptions = *state.coreOptions;
    const KVDeployment::CMachineManifest& manifest = *state.manifest;
    CDeployStatusReporter& reporter = *state.reporter;
    const bool uninstall = coreOptions.GetUninstallModeFlag();
    const KVCore::CGuid& deploymentId = state.identifiers.deploymentId;

    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Remote dialog request flag: '%s'",
             options.GetRemoteDialogRequested() ? L"true" : L"false");
    if (options.GetRemoteDialogRequested()) LaunchProcessToPresentDialogBoxDuringPatchPeployments(options, state.sandbox);

    // The vendor files are fetched before the lock is taken, so a slow download does not keep
    // other lock holders waiting. An uninstall needs no files and only sets the patch status ids.
    if (!uninstall) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Getting vendor patch download information.");
        VendorDownloadPlan plan =
            BuildVendorDownloadPlan(*state.client, state.entries, state.client->GetDownloadInformation());
        // The ids are handed over before the download starts, because the download is given this
        // same reporter. Each member of the plan is moved out once, so the plan must not be used
        // afterwards.
        reporter.SetFileStatusIds(std::move(plan.fileStatusIds));
        reporter.SetPatchStatusIds(std::move(plan.patchStatusIds));
        const std::uint32_t downloaded = TryDownloadVendorPatches(patchStoreDirectory, state.sandbox, packageFileName,
                                                                  options, reporter, std::move(plan.downloads), context);
        // Ends the launch before the lock, the custom actions and any patch, so nothing has been
        // deployed at this point.
        if (downloaded != 0) return static_cast<std::int32_t>(downloaded);
    } else {
        reporter.SetPatchStatusIds(BuildUninstallStatusIds(state.entries));
    }

    bool rebootRequired = false;
    {
        // Held to the end of this block, including when a patch throws, and released before the
        // final actions run.
        CSingleInstanceLock lock(kLockWait);
        DoCustomActions(state.customActions, state.sandbox, CustomActionTrigger::BeforeDeployment, deploymentId);
        state.client->ProcessPreDeployOptions(coreOptions);
        reporter.ReportMachineStatus(KVDeployment::MachineStateTarget::Installing, false);
        // The follow-up launch is scheduled before the first patch is touched. If a patch then
        // fails with a CWin32Exception, RunLaunch deletes the post-boot job again.
        ScheduleJobToLaunchKVDeploy(deploymentId, context, state.sandbox, packageFileName, options);

        // The values are matched by position, so their order has to follow the declaration. The
        // context is built from *state.client and must not outlive the reset below; ending with
        // this block ensures that.
        const PatchDeploymentContext patches{*state.client,        coreOptions,  manifest,           state.entries,
                                             reporter,             state.customActions, state.sandbox,
                                             patchStoreDirectory,  deploymentId};
        const wchar_t* doing = uninstall ? L"Removing" : L"Deploying";
        const wchar_t* done = uninstall ? L"removing" : L"deploying";
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"%s group patches...", doing);
        // The |= operator evaluates its right side every time. Written with ||, the first patch
        // that needs a reboot would stop the remaining ones from being deployed. The loops below
        // depend on the same thing.
        for (const auto& group : manifest.GetGroupPatches()) rebootRequired |= DeployGroupPatch(patches, group);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Done %s group patches...", done);

        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"%s patches...", doing);
        for (const auto& patch : manifest.GetPatchesToDeploy()) rebootRequired |= DeployPlainPatch(patches, patch);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Done %s patches...", done);

        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"%s product instances patches...", doing);
        for (const auto& instance : manifest.GetProductInstances()) {
            for (const auto& patch : instance.GetPatches()) {
                // An uninstall leaves instance patches in place: each is logged and skipped, and
                // the run continues without an error.
                if (uninstall) {
                    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                             L"Instance patch uninstall is not supported. Patch '%s', Instance '%s'", patch.ToString(),
                             instance.GetInstanceName());
                    continue;
                }
                rebootRequired |= DeployInstancePatch(patches, instance.GetInstanceName(), patch);
            }
        }
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Done %s product instances patches...", done);

        state.client->ProcessPostDeployOptions(coreOptions);
        DoCustomActions(state.customActions, state.sandbox, CustomActionTrigger::AfterDeployment, deploymentId);
        // Runs only after the post-deployment custom actions, so they still find the patch store
        // as the deployment left it.
        DoPatchStoreCleanup(patchStoreDirectory, options);
    }
    // The deployer core library is unloaded before the final actions may reboot the machine.
    state.client.reset();
    FinishPackageDeployment(deploymentId, rebootRequired, context, state.sandbox, packageFileName, options, coreOptions,
                            reporter);
    // The reboot flag gathered from all three patch loops decides between plain success and the
    // code that tells of a needed reboot.
    return rebootRequired ? kErrorSuccessRebootRequired : 0;
}

}  // namespace

// Only files move; a staging folder that still holds anything after the move is kept, since
// what is left was not the deployment's.
void BringStagedFilesIntoSandbox(const std::wstring& stagingDirectory, const std::wstring& sandbox,
                                 bool removeStaging) {
    using KVCore::IO::CPath;
    // Full paths are compared, so a relative and an absolute spelling of one folder count as the
    // same. Without this early return the removal below could be aimed at the sandbox itself.
    if (CPath::GetFullPath(stagingDirectory) == CPath::GetFullPath(sandbox)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Staging and sandbox are same directory '%s'.",
                 stagingDirectory);
        return;
    }
    if (!removeStaging) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Copying files from stagingDirectory '%s' to sandbox directory '%s'", stagingDirectory, sandbox);
        CDeploymentFileSetBuilder::Copy(stagingDirectory, sandbox);
        return;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Moving files from stagingDirectory '%s' to sandbox directory '%s'", stagingDirectory, sandbox);
    CDeploymentFileSetBuilder::Move(stagingDirectory, sandbox);
    using KVCore::IO::CDirectory;
    // Checks for folders as well as files, since either means that something was left behind.
    if (!CDirectory::GetFiles(stagingDirectory, L"*").empty() ||
        !CDirectory::GetDirectories(stagingDirectory, L"*").empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"Staging directory '%s' is not empty after the move. It is not removed.", stagingDirectory);
        return;
    }
    KVDeployment::CSandbox::SafeRemoveDirectory(stagingDirectory);
}

// RunLaunch calls this while it still holds the library file open, and turns a CWin32Exception
// from here into a reported launch failure.
std::unique_ptr<KVDeployment::CDeployerClient> CKVPackageDeployer::CreateDeployerClient(
    const wchar_t* deployerCoreLogPath, const wchar_t* deployerCoreDllPath, const wchar_t* packagePath,
    const KVDeployment::PatchSpecifierList& patches, const KVCore::CGuid& deploymentId) const {
    return std::make_unique<KVDeployment::CDeployerClient>(deployerCoreLogPath, deployerCoreDllPath, packagePath,
                                                           patches, deploymentId.Get());
}

namespace {

// The package file changed under the opened container (a part no longer matches its digest, an
// item is gone or no longer reads): refused as the open refuses a package found so, and
// reported once there is a reporter to report through.
std::int32_t RefuseChangedPackage(LaunchState& state, const Opc::CContainerException& e,
                                  const std::wstring& packageFileName, const CDeployLaunchContext& context) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"%s", e.GetMessage());
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Failure details: %s", e.ToString());
    // The package is let go before reporting, since nothing more will be read from it.
    state.container.reset();
    const auto code = static_cast<std::int32_t>(kErrorPackageRefused);
    // Acceptance, the identifiers and the support files all come before the reporter, so a change
    // noticed there ends the launch with the code alone.
    if (!state.reporter) return code;
    return ReportLaunchFailure(state, code, packageFileName, context);
}

// The order of steps is part of the contract: acceptance first, then the parts needed for
// reporting, then the reporter, and only then work that can be reported. Each early return ends
// the launch with its code, and LaunchState releases whatever has been acquired so far.
std::int32_t RunLaunch(const CKVPackageDeployer& deployer, LaunchState& state, const std::wstring& packageFileName,
                       const std::wstring& stagingDirectory, const std::wstring& patchStoreDirectory,
                       const std::wstring& deployerCoreLogPath, const CDeployLaunchContext& launchContext,
                       bool removeStaging) {
    state.sandbox = KVCore::CEnvironment::GetEnvironmentVariableW(L"DEPLOYMENTSANDBOX");
    const std::int32_t reason = launchContext.LaunchReason;
    // Later launches work from the sandbox that the first one filled, so the staging folder is
    // touched only once.
    if (reason == InitialLaunch) BringStagedFilesIntoSandbox(stagingDirectory, state.sandbox, removeStaging);

    // Acceptance: nothing can be reported before the reporter exists.
    const AuthorizedSigners signers = ParseAuthorizedMachineRemediatorsFile();
    if (signers.result != 0) return static_cast<std::int32_t>(signers.result);
    OpenedPackage opened = OpenDeploymentPackage(state.sandbox, packageFileName, signers.thumbprints);
    if (opened.result != 0) return static_cast<std::int32_t>(opened.result);
    state.container = std::move(opened.container);
    if (const std::uint32_t parts = VerifyDeploymentPackageHasRequiredParts(*state.container); parts != 0) {
        return static_cast<std::int32_t>(parts);
    }
    try {
        // The identifiers and the non-core options come first because the reporter, the task
        // clean-up and each later scheduling step need them.
        state.identifiers = DeserializeExternalIdentifiers(*state.container);
        state.options = std::make_unique<KVDeployment::CNonCoreDeploymentOptions>(
            KVDeployment::CNonCoreDeploymentOptions::DeSerialize(state.container->GetPartBytes(kNonCoreOptionsPart, true)));
        // Written on every launch that gets this far, so the variable follows the options of the
        // package at hand.
        WriteSystemEnvironmentValue(kTaskFolderVariable, state.options->GetTaskFolderPath());
    } catch (const KVCore::CInvalidOperationException& e) {
        return InvalidPackageData(e);
    }
    // A reference into `state`, valid to the end of the launch as long as the identifiers are not
    // replaced.
    const KVCore::CGuid& deploymentId = state.identifiers.deploymentId;
    DeleteRedundantScheduledJobs(deploymentId, reason, state.options->GetTaskFolderPath());
    if (const std::uint32_t support =
            ExtractSupportFilePartsToSandboxAndAuthenticate(*state.container, state.sandbox, *state.options);
        support != 0) {
        return static_cast<std::int32_t>(support);
    }
    // From here on a failure can be reported. The reporter takes the machine and deployment ids
    // and the options, which is why those parts had to be read without it.
    state.reporter = std::make_unique<CDeployStatusReporter>(state.identifiers.machineId, deploymentId, *state.options,
                                                             state.sandbox, false);
    CDeployStatusReporter& reporter = *state.reporter;
    try {
        state.coreOptions = std::make_unique<KVDeployment::CCoreDeploymentOptions>(
            KVDeployment::CCoreDeploymentOptions::DeSerialize(state.container->GetPartBytes(kCoreOptionsPart, true)));
    } catch (const KVCore::CInvalidOperationException& e) {
        return ReportLaunchFailure(state, InvalidPackageData(e), packageFileName, launchContext);
    }

    bool inUpdateFlow = false;
    // A failed query leaves the flag false, so the launch goes on and waits for the installer as
    // an ordinary one would.
    try {
        inUpdateFlow = IsRunningInWindowsUpdateFlow();
    } catch (const KVWin32::CWin32Exception& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Exception 0x%08x unable to determine KVDeploy launch flow, resuming with default deployment "
                 L"behavior. Launch Reason: %d ",
                 static_cast<std::uint32_t>(e.GetCode()), reason);
    }
    if (!inUpdateFlow) {
        std::uint32_t seconds = 0;
        const Platform::HRESULT waited = KVDeployment::WaitIfInstallerBusy(seconds);
        // A wait that fails is only a warning; the launch continues in either case.
        if (waited != 0) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                     L"Error 0x%08x received when waiting for Window Installer to finish. Elapsed Seconds: %lu, "
                     L"Launch Reason: %d ",
                     static_cast<std::uint32_t>(waited), static_cast<unsigned long>(seconds), reason);
        } else {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                     L"Waited %lu seconds for Windows Installer to finish. Launch Reason: %d",
                     static_cast<unsigned long>(seconds), reason);
        }
    }
    // Done on each launch that reaches this point, whatever its reason, so reports left by earlier
    // launches get another attempt before new ones are added.
    reporter.RetryOnlineReports();

    // Status retries end here, before the manifest, the deployer core and the client are needed.
    // They return 0 even when reports still wait, because the new task carries them on.
    if (reason == OnlineStatusRetry || reason == FinalStatusRetry) {
        const bool final = reason == FinalStatusRetry;
        // The new retry task takes the name of the one that started this launch; without
        // reports left that task has done its work.
        if (ScheduleStatusRetry(state, reporter.GetNextOnlineRetryTime(), packageFileName, launchContext, final)) {
            return 0;
        }
        DeleteLaunchingTask(deploymentId, reason, state.options->GetTaskFolderPath());
        // Only the final retry cleans up. An ordinary retry can still have deployment or post-boot
        // launches after it that need the files.
        if (final && state.coreOptions->GetRemoveTempFilesFlag()) CleanSandboxTempFiles(state.sandbox);
        return 0;
    }
    // The vendor installers are written once; launches after a reboot find them in the sandbox.
    if (reason == InitialLaunch) {
        if (const std::uint32_t extracted = ExtractPatchInstallerPartsToSandbox(*state.container, state.sandbox);
            extracted != 0) {
            reporter.ReportMachineFailure(static_cast<std::int32_t>(extracted));
            return static_cast<std::int32_t>(extracted);
        }
    }
    // True ends this launch with 0 before the manifest is read, so no patch has been touched.
    if (DoOptionalPreDeployRebootProcessing(deploymentId, *state.options, launchContext, packageFileName,
                                            state.sandbox)) {
        return 0;
    }

    try {
        state.manifest = std::make_unique<KVDeployment::CMachineManifest>(
            KVDeployment::CMachineManifest::DeSerialize(state.container->GetPartBytes(kMachineManifestPart, true)));
    } catch (const KVCore::CInvalidOperationException& e) {
        return ReportLaunchFailure(state, InvalidPackageData(e), packageFileName, launchContext);
    }
    // Taken once and used twice: to clean and sort the custom actions, and to create the client.
    const KVDeployment::PatchSpecifierList allPatches = state.manifest->GetAllPatchSpecifiers();
    state.customActions = CleanAndSortCustomActions(state.options->GetCustomActions(), allPatches);
    DeployerCoreExtraction core =
        ExtractDeployerCoreToSandbox(*state.container, state.sandbox, state.identifiers.deployerCoreVersion);
    // The extraction code goes through ReportLaunchFailure, so on a post-boot launch the waiting
    // reports are handed on and the launching task is removed as well.
    if (core.result != 0) {
        return ReportLaunchFailure(state, static_cast<std::int32_t>(core.result), packageFileName, launchContext);
    }
    state.deployerCorePath = core.path;
    // The hold moves into the state so that it lasts past the checks below. Dropping it here would
    // let the file be replaced before the client loads it.
    state.deployerCoreHeld = std::move(core.held);
    try {
        state.entries = DeserializePatchSpecifiers(*state.container);
    } catch (const KVCore::CInvalidOperationException& e) {
        return ReportLaunchFailure(state, InvalidPackageData(e), packageFileName, launchContext);
    }
    // The last part has been read. From here on the call operator lets a container exception pass
    // through, so further reads from the package belong above this line.
    state.container.reset();
    // A patch without its entry has no status id and no file name to deploy it under.
    if (const auto missing = FindPatchWithoutEntry(*state.manifest, state.entries)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Patch '%s' of the machine manifest has no entry in patchSpecifiers.xml", *missing);
        return ReportLaunchFailure(state, kInvalidData, packageFileName, launchContext);
    }

    try {
        const std::wstring packagePath = KVCore::IO::CPath::Combine(state.sandbox, packageFileName);
        state.client = deployer.CreateDeployerClient(deployerCoreLogPath.c_str(), state.deployerCorePath.c_str(),
                                                     packagePath.c_str(), allPatches, deploymentId);
        // Given up only once the client exists. If creation throws, the hold stays until
        // LaunchState is destroyed.
        state.deployerCoreHeld.reset();
    } catch (const KVWin32::CWin32Exception& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Unable to access kvdeployercore.dll. %s",
                 e.GetMessage());
        return ReportLaunchFailure(state, static_cast<std::int32_t>(e.GetCode()), packageFileName, launchContext);
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Created deployer client. If statically linked, tracing to '%s'. Otherwise, tracing to KVDeploy.log.",
             deployerCoreLogPath);
    // Checked before either working phase, so a package with unresolved patches is refused as a
    // whole and not deployed in part.
    if (const std::size_t unresolved = state.client->GetUnresolvedPatches().size(); unresolved != 0) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Logic error: The deployment package builder created an invalid package with %Iu unresolved patches",
                 unresolved);
        return ReportLaunchFailure(state, kErrorUnresolvedPatches, packageFileName, launchContext);
    }

    // This branch stands outside the try below, because RunPostBootActions reports its own
    // failures and manages its own task.
    if (reason == AfterPostDeploymentReboot) {
        return RunPostBootActions(state, packageFileName, patchStoreDirectory, launchContext);
    }
    try {
        return RunDeploymentPhase(state, packageFileName, patchStoreDirectory, launchContext);
    } catch (const KVWin32::CWin32Exception& e) {
        const auto code = static_cast<std::uint32_t>(e.GetCode());
        // Of the Win32 errors that end this phase, only a full disk is reported here; the others
        // are passed on unreported by this handler.
        if (IsDiskFull(code)) reporter.ReportMachineFailure(static_cast<std::int32_t>(code));
        // Removes the post-boot job so that a deployment which broke off does not start a
        // post-boot launch at the next boot.
        DeleteScheduledTask(CString::Format(kPostBootActionsJobName, deploymentId.ToString(L"D")),
                            L"Delete the KVDeploy.exe task created in pre-deployment.",
                            state.options->GetTaskFolderPath());
        // The original exception goes on to the caller, so the code it carries is not lost to the
        // clean-up.
        throw;
    }
}

}  // namespace

std::int32_t CKVPackageDeployer::operator()(const std::wstring& packageFileName, const std::wstring& stagingDirectory,
                                            const std::wstring& patchStoreDirectory,
                                            const std::wstring& deployerCoreLogPath,
                                            const CDeployLaunchContext& launchContext, bool removeStaging) const {
    // These three are refused before any state is created. The log path is not checked, so an
    // empty one reaches the client as given.
    if (packageFileName.empty()) KV_THROW(KVCore::CArgumentException, L"packageFileName", L"");
    if (stagingDirectory.empty()) KV_THROW(KVCore::CArgumentException, L"stagingDirectory", L"");
    if (patchStoreDirectory.empty()) KV_THROW(KVCore::CArgumentException, L"patchStoreDirectory", L"");

    // Declared outside the try so that the handler can still reach the reporter and the options
    // after RunLaunch has been unwound.
    LaunchState state;
    try {
        return RunLaunch(*this, state, packageFileName, stagingDirectory, patchStoreDirectory, deployerCoreLogPath,
                         launchContext, removeStaging);
    } catch (const Opc::CContainerException& e) {
        // Containers are opened elsewhere too (downloaded files); only the package's counts here.
        if (!state.container) throw;
        return RefuseChangedPackage(state, e, packageFileName, launchContext);
    }
}

}  // namespace KVDeploy
