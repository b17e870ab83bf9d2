/*
 * Carries out the commands that a post-boot task can name: updating patch bread crumbs in the
 * registry, running rz4.exe or another program, and reporting machine or patch status. Each
 * command reads the task's parameter map, where a missing required entry throws and a missing
 * optional one only changes the outcome. Status reports are built around one local client: offline
 * reports go straight through it, while online ones hand it to a retry queue and return that
 * queue's next retry time. The one mutable value shared between calls here is the time limit for
 * generic programs.
 */
#include "Deployment/KVDeployment/PostBootCommands.h"

#include <atomic>
#include <stdexcept>

#include "Deployment/KVDeployment/StatusClient.h"
#include "Deployment/KVDeployment/StatusRetryQueue.h"
#include "Lib/RegistryUtils/PatchBreadCrumbAccessor.h"
#include "Lib/SignatureVerifier/PublisherNames.h"
#include "Lib/SignatureVerifier/RunSignedExe.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Process.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/LastError.h"

namespace KVDeployment {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// Ticks are 100 ns, so the initial 432,000,000,000 is 43,200 seconds, or 12 hours. Being atomic,
// the limit can be changed on one thread while another starts a command; each run loads it once.
std::atomic<std::int64_t> g_genericCommandTimeoutTicks{PostBootLimits::GenericCommandTimeout.GetTicks()};

// A missing entry gives nullopt while an entry with an empty value gives an empty string, so
// callers can tell the two apart.
std::optional<std::wstring> OptionalParameter(const CPostBootTask::Parameters& parameters, const wchar_t* id) {
    const auto found = parameters.find(id);
    if (found == parameters.end()) return std::nullopt;
    return found->second;
}

// Every report after a reboot is the last word on its subject, and none is a failure.
constexpr bool kIsFailure = false;
constexpr bool kIsFinal = true;

// The status is parsed in the constructor, so a task without MachineStatus throws before anything
// is sent. The client is held by reference and must outlive the report.
class CMachineStatusReport {
public:
    CMachineStatusReport(CStatusClient& client, const CPostBootTask::Parameters& parameters)
        : m_client(client),
          m_state(MachineStateTargetExt::Parse(RequiredParameter(parameters, L"MachineStatus").c_str())) {}
    void ReportOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId) {
        m_client.ReportMachineStatusOffline(deploymentId, machineId, m_state, kIsFailure, kIsFinal,
                                            KVCore::CDateTime::UtcNow());
    }
    MachineStateTarget GetState() const { return m_state; }
    CStatusClient& GetClient() { return m_client; }

private:
    CStatusClient& m_client;
    MachineStateTarget m_state;
};

// Works like the machine report but also carries the numeric PatchId. Both parameters are read in
// the constructor, so a task lacking either one throws before a report goes out.
class CPatchStatusReport {
public:
    CPatchStatusReport(CStatusClient& client, const CPostBootTask::Parameters& parameters)
        : m_client(client),
          m_statusId(KVCore::CConvert::ToInt64(RequiredParameter(parameters, L"PatchId"))),
          m_state(PatchStateTargetExt::Parse(RequiredParameter(parameters, L"PatchStatus").c_str())) {}
    void ReportOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId) {
        m_client.ReportPatchStatusOffline(deploymentId, machineId, m_statusId, m_state, kIsFailure, kIsFinal,
                                          KVCore::CDateTime::UtcNow());
    }
    std::int64_t GetStatusId() const { return m_statusId; }
    PatchStateTarget GetState() const { return m_state; }
    CStatusClient& GetClient() { return m_client; }

private:
    CStatusClient& m_client;
    std::int64_t m_statusId;
    PatchStateTarget m_state;
};

// A report of either kind sent through the retry queue, which takes the report's client.
template <class Report>
class COnlineStatusReport {
public:
    // Members are initialised in declaration order, so a missing TrackingService throws before the
    // client is given to the queue. The copy in m_report still refers to that same client, which
    // may be moved from by then; Send must therefore take only the id and state from m_report.
    COnlineStatusReport(Report report, const CPostBootTask::Parameters& parameters, const std::wstring& queueFilePath)
        : m_report(report),
          m_trackingServiceUri(RequiredParameter(parameters, L"TrackingService")),
          m_queue(std::move(report.GetClient()), queueFilePath) {}

    std::optional<KVCore::CDateTime> Send(const KVCore::CGuid& deploymentId, std::int64_t machineId) {
        // The queue file keeps 32-bit machine ids.
        const auto queuedMachineId = static_cast<std::int32_t>(machineId);
        // The branch has to be chosen at compile time: CMachineStatusReport has no GetStatusId, so
        // an ordinary if would not compile for it.
        if constexpr (std::is_same_v<Report, CPatchStatusReport>) {
            m_queue.SendStatusMessage(m_trackingServiceUri, deploymentId, queuedMachineId, m_report.GetStatusId(),
                                      L"NR", m_report.GetState(), kIsFailure, kIsFinal);
        } else {
            m_queue.SendStatusMessage(m_trackingServiceUri, deploymentId, queuedMachineId, L"NR", m_report.GetState(),
                                      kIsFailure, kIsFinal);
        }
        // Asked for after the send, so that the time reflects what this message left in the queue.
        return m_queue.GetNextRetryTime();
    }

private:
    Report m_report;
    std::wstring m_trackingServiceUri;
    CStatusRetryQueue m_queue;
};

}  // namespace

// The reference points into the caller's map and is valid only as long as that entry exists. The
// lookup is done by hand rather than with at() so that the exception text is the same with every
// standard library.
const std::wstring& RequiredParameter(const CPostBootTask::Parameters& parameters, const wchar_t* id) {
    const auto found = parameters.find(id);
    if (found == parameters.end()) throw std::out_of_range("invalid map<K, T> key");
    return found->second;
}

// The comparison is case-sensitive and covers the whole string. A new report type needs an entry
// in this table as well as a case in ProcessStatusReport.
StatusReportType StatusReportTypeExt::Parse(const std::wstring& value) {
    static constexpr std::pair<const wchar_t*, StatusReportType> kTypes[] = {
        {L"OfflineMachineStatus", StatusReportType::OfflineMachineStatus},
        {L"OnlinePatchStatus", StatusReportType::OnlinePatchStatus},
        {L"OnlineMachineStatus", StatusReportType::OnlineMachineStatus},
        {L"OfflinePatchStatus", StatusReportType::OfflinePatchStatus},
    };
    for (const auto& [name, type] : kTypes) {
        if (value == name) return type;
    }
    KV_THROW(KVCore::CArgumentOutOfRangeException, L"value", value, nullptr);
}

void ProcessRegistryBreadCrumbUpdate(const CPostBootTask::Parameters& parameters) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::wstring& patchIdentifier = RequiredParameter(parameters, L"PatchIdentifier");
    const PatchStateTarget state =
        PatchStateTargetExt::Parse(RequiredParameter(parameters, L"PatchInstallState").c_str());
    RegistryUtils::CPatchBreadCrumbAccessor accessor(kBreadCrumbParentKey);
    const KVCore::CGuid patchId = KVCore::CGuid::Parse(patchIdentifier);
    const std::optional<std::wstring> instanceName = OptionalParameter(parameters, L"InstanceName");
    // Uninstalled removes the bread crumb instead of recording a state. Any other state is written
    // as ToString spells it, not as the raw parameter text. In both branches a missing
    // InstanceName is passed on as nullopt.
    if (state == PatchStateTarget::Uninstalled) {
        accessor.EraseBreadCrumb(patchId, instanceName);
    } else {
        accessor.RecordPostBootPatchInstallationState(patchId, PatchStateTargetExt::ToString(state), instanceName);
    }
}

// Builds the command line from CommandId followed by the parameters named "2", "3" and so on, up
// to the first number that is missing. With CommandId "a", "2" = "b" and "4" = "d" the result is
// "a b". Counting keeps the words in numeric order; walking the map would put "10" before "2".
std::uint32_t ProcessRz4Command(const CPostBootTask::Parameters& parameters) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    std::wstring commandLine = RequiredParameter(parameters, L"CommandId");
    for (int n = 2;; ++n) {
        const std::optional<std::wstring> word = OptionalParameter(parameters, std::to_wstring(n).c_str());
        if (!word) break;
        commandLine += L' ';
        commandLine += *word;
    }
    // The full path is taken from the running executable's folder, so the current directory has no
    // say in which rz4.exe is started.
    const std::wstring tool = KVCore::IO::CPath::Combine(
        KVCore::IO::CPath::GetDirectoryName(KVWin32::CPEModule::GetModuleFileNameW()), kRz4FileName);
    Platform::HANDLE started = nullptr;
    SignatureVerifier::RunSignedExe(tool, commandLine, authenticode::MakerPublisherNames, {}, &started);
    // Takes ownership of the process handle, so it is closed on every way out, including an
    // exception from the trace below.
    const KVWin32::CHandle process(started);
    std::uint32_t result = 0;
    Platform::DWORD exitCode = 0;
    // The wait has no time limit, unlike the one for generic commands: the call returns only once
    // the tool has ended or the wait itself fails.
    if (Platform::WaitForSingleObject(started, Platform::INFINITE) == Platform::WAIT_OBJECT_0 &&
        Platform::GetExitCodeProcess(started, &exitCode)) {
        result = exitCode;
    } else {
        // Must directly follow the failed call, before another API call can replace the last
        // error. The caller gets one number and cannot tell this code from an exit code.
        result = static_cast<std::uint32_t>(Platform::GetLastError());
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose,
             L"Post-reboot invocation of RZ4 returned %lu. RZ4 invoked with '%s'", result, commandLine);
    return result;
}

std::uint32_t ProcessGenericCommand(const CPostBootTask::Parameters& parameters) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::wstring& program = RequiredParameter(parameters, L"Program");
    std::wstring arguments = RequiredParameter(parameters, L"Arguments");
    // A program path with a blank at the head of the command line would split into two words.
    if (!program.empty() && arguments.starts_with(program) && !arguments.starts_with(L'"')) {
        // For the program C:\My Tools\a.exe and the arguments C:\My Tools\a.exe /q this gives
        // "C:\My Tools\a.exe" /q. Arguments that do not begin with exactly the program's text are
        // passed unchanged.
        arguments = L"\"" + program + L"\"" + arguments.substr(program.size());
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Post-reboot invocation of '%s'.", program);
    // A Win32 failure becomes the return value, for example 2 for a file that is not found,
    // because an exception leaving a task would stop the whole sequence. Other exception types
    // still pass through.
    try {
        return KVWin32::CProcess::Run(program.c_str(), arguments.c_str(),
                                      KVCore::CTimeSpan(g_genericCommandTimeoutTicks.load()), nullptr);
    } catch (const KVWin32::CWin32Exception& e) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"ProcessGenericCommand: Exception msg='%s'",
                 e.GetMessage());
        return static_cast<std::uint32_t>(e.GetCode());
    }
}

std::optional<KVCore::CDateTime> ProcessStatusReport(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                     const CPostBootTask::Parameters& parameters,
                                                     const std::wstring& queueFilePath) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // Lives until the function returns, which the reports need because they keep a reference to
    // it.
    CStatusClient client(RequiredParameter(parameters, L"StatusHandler"));
    const std::wstring& typeText = RequiredParameter(parameters, L"StatusReportType");
    const StatusReportType type = StatusReportTypeExt::Parse(typeText);
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Reporting post-reboot status for statusType='%s'",
             typeText);
    switch (type) {
        case StatusReportType::OfflineMachineStatus:
            CMachineStatusReport(client, parameters).ReportOffline(deploymentId, machineId);
            return std::nullopt;
        case StatusReportType::OfflinePatchStatus:
            CPatchStatusReport(client, parameters).ReportOffline(deploymentId, machineId);
            return std::nullopt;
        case StatusReportType::OnlineMachineStatus:
            return COnlineStatusReport<CMachineStatusReport>(CMachineStatusReport(client, parameters), parameters,
                                                             queueFilePath)
                .Send(deploymentId, machineId);
        case StatusReportType::OnlinePatchStatus:
            return COnlineStatusReport<CPatchStatusReport>(CPatchStatusReport(client, parameters), parameters,
                                                           queueFilePath)
                .Send(deploymentId, machineId);
    }
    // Reached only with a value outside the enumeration, which Parse does not return.
    return std::nullopt;
}

namespace Testing {
// Zero ticks stand for the built-in limit, so a limit of zero cannot be set. The new value stays
// in force for later commands until it is set again.
void SetGenericCommandTimeout(const KVCore::CTimeSpan& timeout) {
    g_genericCommandTimeoutTicks = timeout.GetTicks() == 0 ? PostBootLimits::GenericCommandTimeout.GetTicks()
                                                                  : timeout.GetTicks();
}
}  // namespace Testing

}  // namespace KVDeployment
