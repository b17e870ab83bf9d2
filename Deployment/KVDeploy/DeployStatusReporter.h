#pragma once
// The one object a deployment run reports through: machine and patch states, patch results and
// vendor-file downloads, to the offline status handler at once or to the online handler through
// the retry queue "r2.txt" (never both). A machine state that means a reboot is coming also
// queues a STATUS_REPORT post-boot task, so "Finished" reaches the same handler after the
// reboot; the pending state itself is then sent as not final. One call at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Deployment/KVDeployment/DeployerRecords.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/PatchSpecifierEntry.h"
#include "Deployment/KVDeployment/StatusClient.h"
#include "Deployment/KVDeployment/StatusRetryQueue.h"
#include "Deployment/KVDeployment/StatusStates.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVDeploy {

// Orders patch entries by patch, then instance name (absent first), then file name override.
struct PatchEntryLess {
    bool operator()(const CPatchSpecifierEntry& left, const CPatchSpecifierEntry& right) const;
};

using FileStatusIds = std::multimap<std::wstring, std::int64_t>;
using PatchStatusIds = std::multimap<CPatchSpecifierEntry, std::int64_t, PatchEntryLess>;

class CDeployStatusReporter {
public:
    using PatchStateTarget = KVDeployment::PatchStateTarget;
    using MachineStateTarget = KVDeployment::MachineStateTarget;

    // Loads the offline handler if one is named, else the online one with its queue file
    // "r2.txt" in queueFolder. Load failures propagate. Post-boot tasks are written to
    // "PostBootTasks.xml" in queueFolder, the sandbox the run works in.
    CDeployStatusReporter(std::int32_t machineId, const KVCore::CGuid& deploymentId,
                          const KVDeployment::CNonCoreDeploymentOptions& options, std::wstring queueFolder,
                          bool downloadReportingSetUp);

    void SetFileStatusIds(FileStatusIds ids);
    void SetPatchStatusIds(PatchStatusIds ids);
    bool IsDownloadReportingSetUp() const { return m_downloadReportingSetUp; }
    bool HasFileStatusIds() const { return !m_fileStatusIds.empty(); }
    bool HasPatchStatusIds() const { return !m_patchStatusIds.empty(); }
    const KVCore::CGuid& GetDeploymentId() const { return m_deploymentId; }

    void ReportOnlineMachineStatus(MachineStateTarget state, bool isFinal);
    void ReportOnlineMachineStatus(std::int32_t resultCode);
    std::uint16_t ReportOfflineMachineStatus(MachineStateTarget state, bool isFinal);
    std::uint16_t ReportOfflineMachineStatus(std::int32_t resultCode);
    std::uint16_t ReportMachineStatus(MachineStateTarget state) { return ReportMachineStatus(state, false); }
    std::uint16_t ReportMachineStatus(MachineStateTarget state, bool isFinal);
    void ReportMachineFailure(std::int32_t resultCode);

    void ReportOnlinePatchProgress(PatchStateTarget state, std::int64_t statusId, bool isFinal);
    void ReportOnlinePatchProgress(std::int64_t statusId, bool isFinal, std::uint8_t cookedResult,
                                   std::uint32_t resultCode);
    void ReportOfflinePatchProgress(PatchStateTarget state, std::int64_t statusId, bool isFinal);
    void ReportOfflinePatchProgress(std::int64_t statusId, bool isFinal, std::uint8_t cookedResult,
                                    std::uint32_t resultCode);
    void ReportPatchProgress(PatchStateTarget state, const CPatchSpecifierEntry& entry, bool isFinal);
    void ReportPatchResult(const KVDeployment::Records::DeployerResult& result, const CPatchSpecifierEntry& entry);
    void ReportVendorFileProgress(PatchStateTarget state, const std::wstring& vendorFileName, bool isFinal);

    void RetryOnlineReports();
    std::optional<KVCore::CDateTime> GetNextOnlineRetryTime() const;
    void RequestExternalReboot();
    // True unless the state means a reboot is pending; then the STATUS_REPORT task is queued.
    bool QueuePostBootActions(MachineStateTarget state, const std::wstring& trackingServiceUri);

private:
    bool PatchFailure(PatchStateTarget state) const { return m_patchFailureFlags.at(state); }
    bool MachineFailure(MachineStateTarget state) const { return m_machineFailureFlags.at(state); }

    std::int32_t m_machineId;
    KVCore::CGuid m_deploymentId;
    std::wstring m_trackingServiceUri;
    std::unique_ptr<KVDeployment::CStatusClient> m_offlineClient;
    std::unique_ptr<KVDeployment::CStatusRetryQueue> m_onlineQueue;
    std::wstring m_queueFolder;
    FileStatusIds m_fileStatusIds;
    PatchStatusIds m_patchStatusIds;
    std::map<PatchStateTarget, bool> m_patchFailureFlags;
    std::map<MachineStateTarget, bool> m_machineFailureFlags;
    bool m_downloadReportingSetUp;
};

}  // namespace KVDeploy
