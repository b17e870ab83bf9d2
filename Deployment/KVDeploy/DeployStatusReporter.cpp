/*
 * Reports the progress of a deployment, for the machine, its patches and its vendor files, to a
 * status handler. The constructor sets up at most one channel, an offline client or an online
 * retry queue, so callers can invoke the online and offline variants in pairs and the one without
 * a channel returns at once. Patch and file reports look up their status ids in the maps given
 * through SetPatchStatusIds and SetFileStatusIds, which must therefore be filled first. A machine
 * state that waits for a reboot also saves a task file, which leaves the final report to the run
 * after the boot.
 */
#include "Deployment/KVDeploy/DeployStatusReporter.h"

#include <tuple>

#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"

namespace KVDeploy {

using KVCore::Diagnostics::TraceEventKind;
using KVDeployment::CPostBootActionSequence;
using KVDeployment::CPostBootTask;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// Serves twice in RequestExternalReboot: as the result while no handler has answered, and as the
// offline client's answer that lets the request go on to the online queue.
constexpr std::uint16_t kNoHandler = 50;

// The constructor asks IsFailure once for each state listed here and keeps the answers in
// m_patchFailureFlags. A state missing from this list gets no entry in that map, so a new enum
// value has to be added here too.
constexpr KVDeployment::PatchStateTarget kPatchStates[] = {
    KVDeployment::PatchStateTarget::Failed,
    KVDeployment::PatchStateTarget::Executing,
    KVDeployment::PatchStateTarget::Executed,
    KVDeployment::PatchStateTarget::PendingReboot,
    KVDeployment::PatchStateTarget::Canceled,
    KVDeployment::PatchStateTarget::FileDownloading,
    KVDeployment::PatchStateTarget::FileDownloadFailed,
    KVDeployment::PatchStateTarget::FileDownloadCompleted,
    KVDeployment::PatchStateTarget::Finished,
    KVDeployment::PatchStateTarget::Uninstalled,
    KVDeployment::PatchStateTarget::LanguageDownloadNotAvailable,
    KVDeployment::PatchStateTarget::FileValidationFailed,
    KVDeployment::PatchStateTarget::FileIsMissing,
};

// The machine counterpart of kPatchStates: it fills m_machineFailureFlags and has to be extended
// in the same way.
constexpr KVDeployment::MachineStateTarget kMachineStates[] = {
    KVDeployment::MachineStateTarget::Failed,
    KVDeployment::MachineStateTarget::Canceled,
    KVDeployment::MachineStateTarget::VorlentaPending,
    KVDeployment::MachineStateTarget::ExternalRebootRequested,
    KVDeployment::MachineStateTarget::Rebooted,
    KVDeployment::MachineStateTarget::DownloadingFiles,
    KVDeployment::MachineStateTarget::FileDownloadsComplete,
    KVDeployment::MachineStateTarget::FileDownloadsFailed,
    KVDeployment::MachineStateTarget::Installing,
    KVDeployment::MachineStateTarget::Finished,
};

const wchar_t* BoolText(bool value) { return value ? L"true" : L"false"; }

}  // namespace

// Orders by specifier first, then by instance name and file name override. The specifier is
// compared with operator< in both directions, so neither being less counts as equal. Two entries
// with the same specifier but instances "A" and "B" therefore remain different keys.
bool PatchEntryLess::operator()(const CPatchSpecifierEntry& left, const CPatchSpecifierEntry& right) const {
    if (left.patchSpecifier < right.patchSpecifier) return true;
    if (right.patchSpecifier < left.patchSpecifier) return false;
    return std::tie(left.instanceName, left.fileNameOverride) < std::tie(right.instanceName, right.fileNameOverride);
}

// An offline path wins over an online one. Offline alone or both paths give the offline client,
// online alone gives the queue, and neither gives only a warning, after which the reports do
// nothing. The failure flags are worked out here once, so that later reports need only a lookup.
CDeployStatusReporter::CDeployStatusReporter(std::int32_t machineId, const KVCore::CGuid& deploymentId,
                                             const KVDeployment::CNonCoreDeploymentOptions& options,
                                             std::wstring queueFolder, bool downloadReportingSetUp)
    : m_machineId(machineId),
      m_deploymentId(deploymentId),
      m_trackingServiceUri(options.GetOnlineTrackingServiceUri()),
      m_queueFolder(std::move(queueFolder)),
      m_downloadReportingSetUp(downloadReportingSetUp) {
    for (const auto state : kPatchStates) {
        m_patchFailureFlags.emplace(state, KVDeployment::PatchStateTargetExt::IsFailure(state));
    }
    for (const auto state : kMachineStates) {
        m_machineFailureFlags.emplace(state, KVDeployment::MachineStateTargetExt::IsFailure(state));
    }
    const std::wstring& offlinePath = options.GetOfflineStatusHandlerPath();
    const std::wstring& onlinePath = options.GetOnlineStatusHandlerPath();
    if (!offlinePath.empty()) {
        m_offlineClient = std::make_unique<KVDeployment::CStatusClient>(offlinePath);
    }
    // Testing m_offlineClient here is what keeps the two channels from existing together; without
    // it, paired calls would report each status twice.
    if (!onlinePath.empty() && !m_offlineClient) {
        // The folder is read from the member because the queueFolder parameter has already been
        // moved from in the initializer list.
        m_onlineQueue = std::make_unique<KVDeployment::CStatusRetryQueue>(
            KVDeployment::CStatusClient(onlinePath), KVCore::IO::CPath::Combine(m_queueFolder, L"r2.txt"));
    } else if (onlinePath.empty() && !m_offlineClient) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"No handler specified.");
    }
    if (!offlinePath.empty() && !onlinePath.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"Both offline and online clients specified, only the offline client will be utilized for status "
                 L"reporting.");
    }
}

// Replaces the whole map and also marks download reporting as set up, even if the new map is
// empty. SetPatchStatusIds has no such side effect.
void CDeployStatusReporter::SetFileStatusIds(FileStatusIds ids) {
    m_fileStatusIds = std::move(ids);
    m_downloadReportingSetUp = true;
}

void CDeployStatusReporter::SetPatchStatusIds(PatchStatusIds ids) { m_patchStatusIds = std::move(ids); }

// Returns whether the current report may still be final: true for states that need no reboot, with
// the task file left alone, and false once a task file has been saved. Callers combine it with
// their own flag, so VorlentaPending with isFinal=true is sent as not final, while Finished with
// isFinal=true stays final.
bool CDeployStatusReporter::QueuePostBootActions(MachineStateTarget state, const std::wstring& trackingServiceUri) {
    if (state != MachineStateTarget::VorlentaPending && state != MachineStateTarget::ExternalRebootRequested) {
        return true;
    }
    // The run's current directory is its sandbox; the launcher after the reboot reads the file there.
    const std::wstring taskFile = KVCore::IO::CPath::Combine(m_queueFolder, CPostBootActionSequence::GetFileName());
    // A save of an earlier run cut short before its rename holds tasks this one must keep.
    CPostBootActionSequence::RecoverInterruptedSave(taskFile);
    // Starting from the tasks already in the file matters because Save writes to the same path: a
    // fresh sequence would lose the tasks queued earlier.
    CPostBootActionSequence sequence;
    if (KVCore::IO::CFile::Exists(taskFile)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"CDeployStatusReporter@MakePostBootActionSequence: Loading existing task-xml filename='%s'.",
                 taskFile);
        sequence = CPostBootActionSequence::Load(taskFile);
    } else {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"CDeployStatusReporter@MakePostBootActionSequence: Instantiating a new CPostBootActionSequence.");
    }
    // Set on a loaded sequence as well, so the file carries the ids of the current deployment and
    // machine whatever it held before.
    sequence.SetDeploymentId(m_deploymentId);
    sequence.SetMachineId(m_machineId);
    sequence.SetContext(0);

    // Captures by reference, which holds because the lambda is only called inside this function.
    // The task reports "Finished" whichever of the two reboot states led here; the state itself
    // appears only in the trace line. A null uri leaves the TrackingService parameter out.
    const auto queue = [&](const wchar_t* type, const std::wstring& handler, const std::wstring* uri,
                           const wchar_t* channel) {
        CPostBootTask::Parameters parameters{{L"StatusReportType", type},
                                             {L"StatusHandler", handler},
                                             {L"MachineStatus", L"Finished"},
                                             {L"Message", L"TBD"}};
        if (uri != nullptr) parameters.emplace(L"TrackingService", *uri);
        sequence.AddTask(CPostBootTask(L"STATUS_REPORT", std::move(parameters)));
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
                 L"Queued a PostBootTasks.xml action: 'Report machine status finished to the %s status handler'. "
                 L"DeploymentId='%s', machineId='%d', machineStatus='%d'",
                 channel, m_deploymentId.ToString(), m_machineId, static_cast<std::int32_t>(state));
    };
    // Only one of these two blocks can run, as the constructor sets up one channel at most. The
    // offline task needs no tracking service and passes null for it.
    if (m_offlineClient) {
        queue(L"OfflineMachineStatus", m_offlineClient->GetHandlerDllFileName(), nullptr, L"offline");
    }
    if (m_onlineQueue) {
        queue(L"OnlineMachineStatus", m_onlineQueue->GetClient().GetHandlerDllFileName(), &trackingServiceUri,
              L"online");
    }
    sequence.Save(taskFile);
    // Tells the caller that the finished status is left to the queued task, so the message sent
    // now must not close the deployment.
    return false;
}

// Carries a state without a result code: "NR" goes where the overload below sends the code as
// text.
void CDeployStatusReporter::ReportOnlineMachineStatus(MachineStateTarget state, bool isFinal) {
    if (!m_onlineQueue) return;
    const std::wstring& uri = m_trackingServiceUri;
    // The task is queued whatever the caller's flag: a pending reboot is reported not final.
    isFinal = QueuePostBootActions(state, uri) && isFinal;
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Queuing online machine status message. DeploymentId='%s', machineId='%d', status='%d', isFinal='%s'",
             m_deploymentId.ToString(), m_machineId, static_cast<std::int32_t>(state), BoolText(isFinal));
    m_onlineQueue->SendStatusMessage(uri, m_deploymentId, m_machineId, L"NR", state, MachineFailure(state), isFinal);
}

// The state is fixed to Failed, for which QueuePostBootActions returns true without writing a task
// file, so a failure with a result code goes out as final.
void CDeployStatusReporter::ReportOnlineMachineStatus(std::int32_t resultCode) {
    if (!m_onlineQueue) return;
    const MachineStateTarget state = MachineStateTarget::Failed;
    const std::wstring& uri = m_trackingServiceUri;
    const bool isFinal = QueuePostBootActions(state, uri);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Queuing online machine status message. DeploymentId='%s', machineId='%d', status='%d', isFinal='%s'",
             m_deploymentId.ToString(), m_machineId, static_cast<std::int32_t>(state), BoolText(isFinal));
    m_onlineQueue->SendStatusMessage(uri, m_deploymentId, m_machineId, std::to_wstring(resultCode), state,
                                     MachineFailure(state), isFinal);
}

// Returns the handler's answer, or 0 when there is no offline client. QueuePostBootActions stands
// on the left of && so that it runs even if the caller passes isFinal=false.
std::uint16_t CDeployStatusReporter::ReportOfflineMachineStatus(MachineStateTarget state, bool isFinal) {
    if (!m_offlineClient) return 0;
    isFinal = QueuePostBootActions(state, std::wstring()) && isFinal;
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Queuing offline machine status message. DeploymentId='%s', machineId='%d', status='%d', isFinal='%s'",
             m_deploymentId.ToString(), m_machineId, static_cast<std::int32_t>(state), BoolText(isFinal));
    return m_offlineClient->ReportMachineStatusOffline(m_deploymentId, m_machineId, state, MachineFailure(state),
                                                       isFinal, KVCore::CDateTime::UtcNow());
}

// Picks the client overload that takes the result code as a number, where the online variant sends
// it as text. As the state is Failed, the report is final and no task file is written.
std::uint16_t CDeployStatusReporter::ReportOfflineMachineStatus(std::int32_t resultCode) {
    if (!m_offlineClient) return 0;
    const MachineStateTarget state = MachineStateTarget::Failed;
    const bool isFinal = QueuePostBootActions(state, std::wstring());
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Queuing offline machine status message. DeploymentId='%s', machineId='%d', status='%d', isFinal='%s'",
             m_deploymentId.ToString(), m_machineId, static_cast<std::int32_t>(state), BoolText(isFinal));
    return m_offlineClient->ReportMachineStatusOffline(m_deploymentId, m_machineId, state, MachineFailure(state),
                                                       isFinal, resultCode, KVCore::CDateTime::UtcNow());
}

// Safe to call with either channel, since the other half does nothing. The return value comes from
// the offline half alone: with only the online queue it is 0, whatever becomes of the queued
// message.
std::uint16_t CDeployStatusReporter::ReportMachineStatus(MachineStateTarget state, bool isFinal) {
    ReportOnlineMachineStatus(state, isFinal);
    return ReportOfflineMachineStatus(state, isFinal);
}

void CDeployStatusReporter::ReportMachineFailure(std::int32_t resultCode) {
    ReportOnlineMachineStatus(resultCode);
    ReportOfflineMachineStatus(resultCode);
}

// The status id is narrowed to 32 bits for the trace line only, and the message carries all 64. An
// id of 4294967301 is thus logged as 5 but sent whole.
void CDeployStatusReporter::ReportOnlinePatchProgress(PatchStateTarget state, std::int64_t statusId, bool isFinal) {
    if (!m_onlineQueue) return;
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Queuing online patch progress message. DeploymentId='%s', statusId='%d', patchStatus='%d', isFinal='%s'",
             m_deploymentId.ToString(), static_cast<std::int32_t>(statusId), static_cast<std::int32_t>(state),
             BoolText(isFinal));
    m_onlineQueue->SendStatusMessage(m_trackingServiceUri, m_deploymentId, m_machineId, statusId,
                                     L"NR", state, PatchFailure(state), isFinal);
}

// The cookedResult byte is cast straight to a PatchStateTarget, so it has to hold one of that
// enum's values. A result code of 0x80070643 is sent as the text "-2147023293".
void CDeployStatusReporter::ReportOnlinePatchProgress(std::int64_t statusId, bool isFinal, std::uint8_t cookedResult,
                                                      std::uint32_t resultCode) {
    if (!m_onlineQueue) return;
    const auto state = static_cast<PatchStateTarget>(cookedResult);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Queuing online patch progress message. DeploymentId='%s', statusId='%d', cookedResult='%d', isFinal='%s'",
             m_deploymentId.ToString(), static_cast<std::int32_t>(statusId), static_cast<std::int32_t>(cookedResult),
             BoolText(isFinal));
    // The handler takes the code as a signed 32-bit number, as the offline report passes it; the
    // queue reads the text back as one, so an error code with the high bit set goes in signed.
    m_onlineQueue->SendStatusMessage(m_trackingServiceUri, m_deploymentId, m_machineId, statusId,
                                     std::to_wstring(static_cast<std::int32_t>(resultCode)), state,
                                     PatchFailure(state), isFinal);
}

// Offline reports are stamped with the UTC time of the call, an argument that the online variant
// does not pass.
void CDeployStatusReporter::ReportOfflinePatchProgress(PatchStateTarget state, std::int64_t statusId, bool isFinal) {
    if (!m_offlineClient) return;
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Queuing offline patch progress message. DeploymentId='%s', statusId='%d', patchStatus='%d', isFinal='%s'",
             m_deploymentId.ToString(), static_cast<std::int32_t>(statusId), static_cast<std::int32_t>(state),
             BoolText(isFinal));
    m_offlineClient->ReportPatchStatusOffline(m_deploymentId, m_machineId, statusId, state, PatchFailure(state),
                                              isFinal, KVCore::CDateTime::UtcNow());
}

// Gives the client the same signed 32-bit code as the online variant, but as a number instead of
// text.
void CDeployStatusReporter::ReportOfflinePatchProgress(std::int64_t statusId, bool isFinal, std::uint8_t cookedResult,
                                                       std::uint32_t resultCode) {
    if (!m_offlineClient) return;
    const auto state = static_cast<PatchStateTarget>(cookedResult);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Queuing offline patch progress message. DeploymentId='%s', statusId='%d', cookedResult='%d', "
             L"isFinal='%s'",
             m_deploymentId.ToString(), static_cast<std::int32_t>(statusId), static_cast<std::int32_t>(cookedResult),
             BoolText(isFinal));
    m_offlineClient->ReportPatchStatusOffline(m_deploymentId, m_machineId, statusId, state, PatchFailure(state),
                                              isFinal, static_cast<std::int32_t>(resultCode),
                                              KVCore::CDateTime::UtcNow());
}

// One entry can have several status ids, and each gets its own report: ids 7 and 9 lead to two
// messages on the channel in use. An entry that is not in the map sends nothing and leaves no
// trace line.
void CDeployStatusReporter::ReportPatchProgress(PatchStateTarget state, const CPatchSpecifierEntry& entry,
                                                bool isFinal) {
    const auto [first, last] = m_patchStatusIds.equal_range(entry);
    for (auto it = first; it != last; ++it) {
        ReportOnlinePatchProgress(state, it->second, isFinal);
        ReportOfflinePatchProgress(state, it->second, isFinal);
    }
}

void CDeployStatusReporter::ReportPatchResult(const KVDeployment::Records::DeployerResult& result,
                                              const CPatchSpecifierEntry& entry) {
    // A patch waiting for a reboot still has an outcome to come, so PendingReboot is the one
    // result sent as not final. Executed and Failed both close the patch's status.
    const bool isFinal = result.cookedResult != static_cast<std::uint8_t>(PatchStateTarget::PendingReboot);
    const auto [first, last] = m_patchStatusIds.equal_range(entry);
    for (auto it = first; it != last; ++it) {
        ReportOnlinePatchProgress(it->second, isFinal, result.cookedResult, result.resultCode);
        ReportOfflinePatchProgress(it->second, isFinal, result.cookedResult, result.resultCode);
    }
}

// Works like ReportPatchProgress but finds the ids by vendor file name, so a file registered under
// several ids is reported for each of them. An unknown name sends nothing.
void CDeployStatusReporter::ReportVendorFileProgress(PatchStateTarget state, const std::wstring& vendorFileName,
                                                     bool isFinal) {
    const auto [first, last] = m_fileStatusIds.equal_range(vendorFileName);
    for (auto it = first; it != last; ++it) {
        ReportOnlinePatchProgress(state, it->second, isFinal);
        ReportOfflinePatchProgress(state, it->second, isFinal);
    }
}

// Sends failed online messages again, and does nothing without the online queue. The reporter
// doesn't call this itself; a caller can take the time for it from GetNextOnlineRetryTime.
void CDeployStatusReporter::RetryOnlineReports() {
    if (!m_onlineQueue) return;
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Retrying online status reports. DeploymentId='%s'",
             m_deploymentId.ToString());
    m_onlineQueue->SendFailedStatusMessages();
}

// An empty result without the online queue means there is nothing to wait for; otherwise the
// queue's own answer is passed through.
std::optional<KVCore::CDateTime> CDeployStatusReporter::GetNextOnlineRetryTime() const {
    if (!m_onlineQueue) return std::nullopt;
    return m_onlineQueue->GetNextRetryTime();
}

// Asks the offline client first and turns to the online queue if there is no client or it answered
// kNoHandler. With no handler at all the result stays 50, so both error lines are logged. Failures
// go only to the trace, as the method returns nothing.
void CDeployStatusReporter::RequestExternalReboot() {
    std::uint16_t result = kNoHandler;
    if (!m_offlineClient && !m_onlineQueue) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"No handler for external reboot!");
    }
    if (m_offlineClient) result = m_offlineClient->RequestExternalReboot();
    if ((!m_offlineClient || result == kNoHandler) && m_onlineQueue) {
        result = m_onlineQueue->GetClient().RequestExternalReboot();
    }
    // Zero is the only answer taken as success. The 16-bit result is widened to unsigned long to
    // match the %lu in the format.
    if (result != 0) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Error %lu returned from external reboot request.",
                 static_cast<unsigned long>(result));
    }
}

}  // namespace KVDeploy
