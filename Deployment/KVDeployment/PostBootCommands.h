#pragma once
// The commands a post-boot task can name. Each takes the task's parameters; a required one
// that is missing throws std::out_of_range ("invalid map<K, T> key") and stops the processing.
#include <cstdint>
#include <optional>
#include <string>

#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/TimeSpan.h"

namespace KVDeployment {

namespace PostBootCommandNames {
inline constexpr const wchar_t* RecordBreadCrumb = L"RECORD_PATCH_INSTALL_BREADCRUMB_IN_REGISTRY";
inline constexpr const wchar_t* Rz4 = L"RZ4_COMMAND";
inline constexpr const wchar_t* Generic = L"GENERIC_COMMAND";
inline constexpr const wchar_t* StatusReport = L"STATUS_REPORT";
inline constexpr const wchar_t* DeployPatch = L"DEPLOY_PATCH";
}  // namespace PostBootCommandNames

namespace PostBootLimits {
// A post-boot program that has not ended after this is taken as hung (12 hours).
inline constexpr KVCore::CTimeSpan GenericCommandTimeout = KVCore::CTimeSpan(432'000'000'000LL);
}  // namespace PostBootLimits

// The parent key of the bread crumbs under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kBreadCrumbParentKey = L"Software\\Microsoft\\Updates\\Brennick92";
// The post-reboot tool, beside the running executable.
inline constexpr const wchar_t* kRz4FileName = L"rz4.exe";

// The value of a required parameter; a missing one throws std::out_of_range.
const std::wstring& RequiredParameter(const CPostBootTask::Parameters& parameters, const wchar_t* id);

void ProcessRegistryBreadCrumbUpdate(const CPostBootTask::Parameters& parameters);
std::uint32_t ProcessRz4Command(const CPostBootTask::Parameters& parameters);
std::uint32_t ProcessGenericCommand(const CPostBootTask::Parameters& parameters);
std::optional<KVCore::CDateTime> ProcessStatusReport(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                     const CPostBootTask::Parameters& parameters,
                                                     const std::wstring& queueFilePath);

enum class StatusReportType { OfflineMachineStatus, OnlinePatchStatus, OnlineMachineStatus, OfflinePatchStatus };

struct StatusReportTypeExt {
    // The exact name; anything else CArgumentOutOfRangeException ("value").
    static StatusReportType Parse(const std::wstring& value);
};

namespace Testing {
// Shortens the generic command's wait limit for tests; the default span restores it.
void SetGenericCommandTimeout(const KVCore::CTimeSpan& timeout);
}  // namespace Testing

}  // namespace KVDeployment
