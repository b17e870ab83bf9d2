#pragma once
// The client of a status handler library: loads the library, obtains its handler object and
// hands it patch and machine status reports, offline (at once) or online (with a tracking
// service URI; only the status retry queue sends those). Move-only; one call at a time.
#include <cstdint>
#include <string>

#include "Deployment/KVDeployment/DeployStatusHandler.h"
#include "Deployment/KVDeployment/StatusStates.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"

namespace KVDeployment {

class CStatusClient {
public:
    // A bare file name is loaded from the executable's own folder; a path with a folder part
    // as it is (a relative one from the current directory). Load failures throw (empty path:
    // CArgumentException; the file, the loader, the export or the handler's creation:
    // KVWin32::CWin32Exception), and the library is freed again first.
    explicit CStatusClient(const std::wstring& handlerDllFileName);
    ~CStatusClient();
    CStatusClient(CStatusClient&& other) noexcept;
    CStatusClient& operator=(CStatusClient&& other) noexcept;
    CStatusClient(const CStatusClient&) = delete;
    CStatusClient& operator=(const CStatusClient&) = delete;

    // Each report stores the time as UTC ticks and returns the handler's answer unchanged.
    std::uint16_t ReportPatchStatusOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                           std::int64_t statusId, PatchStateTarget state, bool isFailure,
                                           bool isFinal, const KVCore::CDateTime& time);
    std::uint16_t ReportPatchStatusOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                           std::int64_t statusId, PatchStateTarget state, bool isFailure,
                                           bool isFinal, std::int32_t resultCode, const KVCore::CDateTime& time);
    std::uint16_t ReportMachineStatusOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                             MachineStateTarget state, bool isFailure, bool isFinal,
                                             const KVCore::CDateTime& time);
    std::uint16_t ReportMachineStatusOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                             MachineStateTarget state, bool isFailure, bool isFinal,
                                             std::int32_t resultCode, const KVCore::CDateTime& time);
    std::uint16_t ReportPatchStatusOnline(const std::wstring& trackingServiceUri, const KVCore::CGuid& deploymentId,
                                          std::int64_t machineId, std::int64_t statusId, PatchStateTarget state,
                                          bool isFailure, bool isFinal, const KVCore::CDateTime& time);
    std::uint16_t ReportPatchStatusOnline(const std::wstring& trackingServiceUri, const KVCore::CGuid& deploymentId,
                                          std::int64_t machineId, std::int64_t statusId, PatchStateTarget state,
                                          bool isFailure, bool isFinal, std::int32_t resultCode,
                                          const KVCore::CDateTime& time);
    std::uint16_t ReportMachineStatusOnline(const std::wstring& trackingServiceUri, const KVCore::CGuid& deploymentId,
                                            std::int64_t machineId, MachineStateTarget state, bool isFailure,
                                            bool isFinal, const KVCore::CDateTime& time);
    std::uint16_t ReportMachineStatusOnline(const std::wstring& trackingServiceUri, const KVCore::CGuid& deploymentId,
                                            std::int64_t machineId, MachineStateTarget state, bool isFailure,
                                            bool isFinal, std::int32_t resultCode, const KVCore::CDateTime& time);
    std::uint16_t RequestExternalReboot();

    // The path exactly as given to the constructor.
    const std::wstring& GetHandlerDllFileName() const { return m_handlerDllFileName; }

private:
    static void LoadAndVerify(const std::wstring& handlerDllFileName, KVWin32::CPEModule& module);
    void LoadHandlerProcedure();
    IDeployStatusHandler& Handler() const;

    // Destroyed in reverse order: the handler is released before the library is freed.
    KVWin32::CPEModule m_module;
    std::wstring m_handlerDllFileName;
    Platform::CComPtr<IDeployStatusHandler> m_handler;
};

}  // namespace KVDeployment
