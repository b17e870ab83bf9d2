#pragma once
// The contract of a status handler library: the records it is handed and the interface of the
// handler object its export "CreateDeployStatusHandler" creates. The records are byte-packed
// and little-endian; the interface's slot order is fixed (IUnknown's three, then slots 3-11).
// Included by the library stand-in too, so both sides see one layout.
#include <cstddef>
#include <cstdint>

#include "Platform/Windows/System/ComBase.h"

namespace KVDeployment {

// {C3FF7B8C-54C8-43F4-A1D4-B46108946556}
inline constexpr Platform::IID IID_IDeployStatusHandler{
    0xC3FF7B8C, 0x54C8, 0x43F4, {0xA1, 0xD4, 0xB4, 0x61, 0x08, 0x94, 0x65, 0x56}};

inline constexpr const char* kCreateDeployStatusHandlerExport = "CreateDeployStatusHandler";

#pragma pack(push, 1)
struct DeployPatchStatus {
    Platform::GUID deploymentId;
    std::int64_t machineId;  // the machine's 32-bit id, sign-extended
    std::int64_t statusId;
    std::int32_t state;      // PatchStateTarget
    std::uint8_t isFailure;
    std::uint8_t isFinal;
    std::int64_t timestamp;  // UTC, 100-ns ticks since 0001-01-01
};

struct DeployPatchStatusWithResult {
    DeployPatchStatus status;
    std::int32_t resultCode;
};

struct DeployMachineStatus {
    Platform::GUID deploymentId;
    std::int64_t machineId;
    std::int32_t state;      // MachineStateTarget
    std::uint8_t isFailure;
    std::uint8_t isFinal;
    std::int64_t timestamp;
};

struct DeployMachineStatusWithResult {
    DeployMachineStatus status;
    std::int32_t resultCode;
};
#pragma pack(pop)

static_assert(sizeof(DeployPatchStatus) == 46);
static_assert(offsetof(DeployPatchStatus, deploymentId) == 0);
static_assert(offsetof(DeployPatchStatus, machineId) == 16);
static_assert(offsetof(DeployPatchStatus, statusId) == 24);
static_assert(offsetof(DeployPatchStatus, state) == 32);
static_assert(offsetof(DeployPatchStatus, isFailure) == 36);
static_assert(offsetof(DeployPatchStatus, isFinal) == 37);
static_assert(offsetof(DeployPatchStatus, timestamp) == 38);
static_assert(sizeof(DeployPatchStatusWithResult) == 50);
static_assert(offsetof(DeployPatchStatusWithResult, resultCode) == 46);
static_assert(sizeof(DeployMachineStatus) == 38);
static_assert(offsetof(DeployMachineStatus, deploymentId) == 0);
static_assert(offsetof(DeployMachineStatus, machineId) == 16);
static_assert(offsetof(DeployMachineStatus, state) == 24);
static_assert(offsetof(DeployMachineStatus, isFailure) == 28);
static_assert(offsetof(DeployMachineStatus, isFinal) == 29);
static_assert(offsetof(DeployMachineStatus, timestamp) == 30);
static_assert(sizeof(DeployMachineStatusWithResult) == 42);
static_assert(offsetof(DeployMachineStatusWithResult, resultCode) == 38);

// Every report answers an unsigned 16-bit code: 0 accepted; for online reports
// kStatusRetryLater asks for a later retry and any other code refuses the report for good.
// URIs are NUL-terminated UTF-16.
class IDeployStatusHandler : public Platform::IUnknown {
public:
    virtual std::uint16_t ReportPatchStatusOffline(const DeployPatchStatus* status) = 0;                // 3
    virtual std::uint16_t ReportPatchStatusOffline(const DeployPatchStatusWithResult* status) = 0;      // 4
    virtual std::uint16_t ReportMachineStatusOffline(const DeployMachineStatus* status) = 0;            // 5
    virtual std::uint16_t ReportMachineStatusOffline(const DeployMachineStatusWithResult* status) = 0;  // 6
    virtual std::uint16_t ReportPatchStatusOnline(const char16_t* trackingServiceUri,
                                                  const DeployPatchStatus* status) = 0;  // 7
    virtual std::uint16_t ReportPatchStatusOnline(const char16_t* trackingServiceUri,
                                                  const DeployPatchStatusWithResult* status) = 0;  // 8
    virtual std::uint16_t ReportMachineStatusOnline(const char16_t* trackingServiceUri,
                                                    const DeployMachineStatus* status) = 0;  // 9
    virtual std::uint16_t ReportMachineStatusOnline(const char16_t* trackingServiceUri,
                                                    const DeployMachineStatusWithResult* status) = 0;  // 10
    virtual std::uint16_t RequestExternalReboot() = 0;                                                 // 11

protected:
    ~IDeployStatusHandler() = default;
};

// ERROR_RETRY: not delivered now, try again later.
inline constexpr std::uint16_t kStatusRetryLater = 1237;

// The export: fills *handler with a new reference for IID_IDeployStatusHandler.
using CreateDeployStatusHandlerFunction = Platform::HRESULT (*)(const Platform::IID* iid, void** handler);

}  // namespace KVDeployment
