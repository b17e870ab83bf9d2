/*
 * Closes a package deployment and services the patch store. FinishPackageDeployment decides from
 * the deployer's request and two reboot options whether this run is the final one, then lets the
 * reboot helpers report completion and say whether a reboot is under way. If none is, it schedules
 * a status retry when the reporter has one due, and a final run goes on to
 * ProcessFinalActionsAndCleanupSandbox. That step launches leftover post-boot actions before it
 * removes temporary files, since the action file lies in the sandbox. DoPatchStoreCleanup stands
 * apart and deletes files by age.
 */
#include "Deployment/KVDeploy/FinalActions.h"

#include "Deployment/KVDeploy/DeployStatusReporter.h"
#include "Deployment/KVDeploy/PostBootLauncher.h"
#include "Deployment/KVDeploy/RebootHandling.h"
#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeploy/SingleInstanceLock.h"
#include "Deployment/KVDeployment/CoreDeploymentOptions.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "Deployment/KVDeployment/Sandbox.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVDeploy {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// A tick is 100 ns: 86,400 seconds times 10,000,000 ticks. Used only to show ages in days in the
// trace; the age comparison itself stays in whole ticks.
constexpr double kTicksPerDay = 864'000'000'000.0;

// Returns false and leaves the output untouched when the attributes cannot be read, so the caller
// can skip that file instead of treating it as very old.
bool CreationTime(const std::wstring& path, KVCore::CDateTime& created) {
    Platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Platform::GetFileAttributesExW(path.c_str(), Platform::GetFileExInfoStandard, &data)) return false;
    // The two 32-bit halves form one 64-bit count: high 1 and low 5 give 4,294,967,301. The high
    // half is widened before the shift, as shifting a 32-bit value by 32 bits is undefined.
    const std::int64_t fileTime =
        (static_cast<std::int64_t>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
    // FILETIME counts from 1601, so the offset moves the value to CDateTime's own starting point.
    // It is marked UTC to match the UtcNow it is subtracted from.
    created = KVCore::CDateTime(fileTime + KVCore::CDateTime::FileTimeOffset, KVCore::DateTimeKind::Utc);
    return true;
}

void DeleteOldPatchFile(const std::wstring& path, std::int64_t ageTicks) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Patch store servicing: deleting old patch file '%s', age '%f' days", path,
             static_cast<double>(ageTicks) / kTicksPerDay);
    try {
        KVCore::IO::CFile::Delete(path, true);
    } catch (const KVWin32::CWin32Exception& e) {
        // Access denied concerns this one file, so the method returns normally and the caller's
        // loop goes on to the next.
        if (e.GetCode() == Platform::ERROR_ACCESS_DENIED) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Failed to delete old patch file %s: %s", path,
                     e.GetMessage());
            return;
        }
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Failed to delete old patch file %s. Reason unexpected. Error = %s", path, e.GetMessage());
        // Rethrowing ends the whole servicing pass: files not yet visited stay for a later one.
        throw;
    }
}

}  // namespace

// Works through a chain of checks, each of which leaves the store untouched, before it takes the
// lock and deletes anything. The folder checks guard against emptying a directory that merely
// happens to be configured as the patch store.
void DoPatchStoreCleanup(const std::wstring& patchStorePath, const KVDeployment::CNonCoreDeploymentOptions& options) {
    const std::int64_t limit = options.GetVendorPatchFileAgeBeforeDelete();
    // The limit is in ticks, like the age it is compared with; 30 days would be
    // 25,920,000,000,000. Zero switches servicing off rather than making every file old enough.
    if (limit == 0) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"No patch store servicing will be performed because patch file age before delete is zero.");
        return;
    }
    // C:\Base\Patches splits into C:\Base and Patches. A path without a backslash has an empty
    // base, and one that ends in a backslash has an empty last part, which fails the next check.
    const std::size_t split = patchStorePath.rfind(L'\\');
    const std::wstring baseDirectory = split == std::wstring::npos ? std::wstring() : patchStorePath.substr(0, split);
    const std::wstring last = split == std::wstring::npos ? patchStorePath : patchStorePath.substr(split + 1);
    // The comparison is case-sensitive, so a store named "patches" is not serviced.
    if (last != L"Patches") {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"No patch store servicing will be performed because no 'base directory' structure was detected on "
                 L"the filesystem of the target machine. patchStore='%s'.",
                 last);
        return;
    }
    using KVCore::IO::CDirectory;
    using KVCore::IO::CPath;
    if (!CDirectory::Exists(baseDirectory) || !CDirectory::Exists(CPath::Combine(baseDirectory, L"Patches")) ||
        !CDirectory::Exists(CPath::Combine(baseDirectory, L"Logs")) ||
        !CDirectory::Exists(CPath::Combine(baseDirectory, L"Installation"))) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"No patch store servicing will be performed because no 'base directory' structure was detected on "
                 L"the filesystem of the target machine. Patch store='%s'.",
                 patchStorePath);
        return;
    }
    // Taken only after the early exits, so a run with nothing to service does not compete for it.
    // It is held until the function ends, including when a deletion throws.
    CSingleInstanceLock lock(KVCore::CTimeSpan::FromMinutes(60));
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Initiating patch store servicing.");
    // Read once, so that all files are measured against the same moment however long the deletions
    // take.
    const KVCore::CDateTime now = KVCore::CDateTime::UtcNow();
    for (const std::wstring& file : CDirectory::GetFiles(patchStorePath, L"*")) {
        KVCore::CDateTime created;
        if (!CreationTime(file, created)) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                     L"Patch store servicing: Can't determine creation time of patch file '%s' - ignoring", file);
            continue;
        }
        const std::int64_t age = (now - created).GetTicks();
        // A file exactly as old as the limit is deleted. With a positive limit, a creation time in
        // the future gives a negative age and the file is kept.
        if (age < limit) continue;
        DeleteOldPatchFile(file, age);
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Patch store servicing complete.");
}

// The order matters: the reporter is asked for a retry time only after completion has been
// reported, and the sandbox is cleaned last because the retry is scheduled with that folder.
void FinishPackageDeployment(const KVCore::CGuid& deploymentId, bool deployerRequestedReboot,
                             const CDeployLaunchContext& context, const std::wstring& sandboxFolder,
                             const std::wstring& packageFileName,
                             const KVDeployment::CNonCoreDeploymentOptions& options,
                             const KVDeployment::CCoreDeploymentOptions& coreOptions,
                             CDeployStatusReporter& reporter) {
    // A value of 1 in either reboot option, or a request from the deployer, makes the run
    // non-final. Then the post-boot task and the sandbox are left in place, even if no reboot
    // follows right now.
    const bool final = !deployerRequestedReboot && options.GetPostDeployExternalRebootOption() != 1 &&
                       options.GetPostDeployRebootOption() != 1;
    if (final) {
        // The name is built from the deployment id, so only this deployment's task is addressed. A
        // final run does not need it, because the post-boot actions are launched directly below.
        DeleteScheduledTask(CString::Format(kPostBootActionsJobName, deploymentId.ToString(L"D")),
                            L"Delete the KVDeploy.exe task created in pre-deployment.", options.GetTaskFolderPath());
    }
    // Exactly one of the two helpers runs. Both report completion and return whether a reboot is
    // coming; only the first gets the sandbox folder.
    const bool rebooting =
        options.IsPostDeploymentVorlentaRequested()
            ? ReportRemediationCompleteAndRunOrScheduleVorlenta(options, reporter, deploymentId, sandboxFolder,
                                                                deployerRequestedReboot)
            : ReportRemediationCompleteAndRebootRequired(reporter, options.GetPostDeployExternalRebootOption(),
                                                         deployerRequestedReboot);
    // With a reboot coming, neither the retry nor the cleanup is arranged here, and the post-boot
    // action file stays in the sandbox.
    if (rebooting) return;

    if (const auto next = reporter.GetNextOnlineRetryTime()) {
        ScheduleKVDeployExeForStatusRetry(deploymentId, CPendingStatusRetry{true, *next}, packageFileName,
                                          sandboxFolder, context, final, options.GetTaskFolderPath());
    }
    // Not the opposite of the return above: a run can be non-final without rebooting now, and then
    // its action file and temporary files must survive.
    if (final) ProcessFinalActionsAndCleanupSandbox(coreOptions.GetRemoveTempFilesFlag(), sandboxFolder, reporter);
}

void ProcessFinalActionsAndCleanupSandbox(bool removeTempFiles, const std::wstring& sandboxFolder,
                                          CDeployStatusReporter& reporter) {
    // The file is the sandbox's: every run works with the sandbox as its current directory.
    const std::wstring& fileName = KVDeployment::CPostBootActionSequence::GetFileName();
    const std::wstring taskFile = KVCore::IO::CPath::Combine(sandboxFolder, fileName);
    if (KVCore::IO::CFile::Exists(taskFile)) {
        // Must come before the launch and the deletion, as it reads the file's content. The
        // warning is given only when temporary files are to be kept.
        if (!removeTempFiles) ReportUnexpectedActionWarning(taskFile);
        CPostBootLauncher::LaunchPostBootActions(fileName, sandboxFolder);
        // Deleted once the launch call has returned, so a later pass over the same sandbox finds
        // no file and does not launch the actions again. If the launch throws, the file remains.
        KVCore::IO::CFile::Delete(taskFile, false);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Deleted file='%s'", taskFile);
    } else {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"Postboot actions filename='%s' does not exist on the file system", taskFile);
    }
    if (!removeTempFiles) return;
    // A pending retry still relies on the sandbox, so cleanup is put off while one is due, even
    // though removal was asked for.
    const bool pending = reporter.GetNextOnlineRetryTime().has_value();
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Remove temp files flag is set. Pingbacks pending='%s'. Sandbox cleanup deferred if true.",
             pending ? L"true" : L"false");
    if (!pending) KVDeployment::CSandbox::CleanupSandboxTempFiles(true, sandboxFolder, false);
}

// Loads the whole file into memory and puts it into one trace event. The file must exist, since
// OPEN_EXISTING does not create it.
void ReportUnexpectedActionWarning(const std::wstring& postBootActionsFile) {
    KVCore::IO::CFileStream stream(postBootActionsFile, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                   Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
    std::string text(static_cast<std::size_t>(stream.GetLength()), '\0');
    std::size_t done = 0;
    // One read may return less than was asked for: with 10 bytes, a read of 6 is followed by a
    // request for the other 4. A read of 0 means the end came early, and the loop stops instead of
    // spinning.
    while (done < text.size()) {
        const std::uint32_t read = stream.Read(text.data() + done, static_cast<std::uint32_t>(text.size() - done));
        if (read == 0) break;
        done += read;
    }
    // Cuts off the zero bytes left over if the file yielded less than its reported length.
    text.resize(done);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Unexecuted action(s) found at end of deployment: '%S'",
             text);
}

}  // namespace KVDeploy
