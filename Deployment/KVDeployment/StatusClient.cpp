/*
 * Turns status values into binary records and passes them to a handler object created by a
 * separately loaded library. The constructor does the loading: it resolves the path, maps the
 * library, looks up the factory export and asks it for the handler. After that each report fills a
 * record on the stack, with the time as UTC ticks and the flags as 0 or 1, and makes one call
 * through Handler(), whose answer goes back to the caller. The library has to stay loaded as long
 * as the handler lives, and the order of members, moves and cleanup follows from that.
 */
#include "Deployment/KVDeployment/StatusClient.h"

#include <utility>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace KVDeployment {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// The two GUID structures are distinct types to the compiler, so the value is copied field by
// field, down to the eight bytes of Data4, rather than cast.
Platform::GUID ToBinary(const KVCore::CGuid& guid) {
    const KVWin32::GUID& source = guid.Get();
    Platform::GUID binary;
    binary.Data1 = source.Data1;
    binary.Data2 = source.Data2;
    binary.Data3 = source.Data3;
    for (int i = 0; i < 8; ++i) binary.Data4[i] = source.Data4[i];
    return binary;
}

// The conversion comes before the ticks are taken: noon in a zone two hours ahead of UTC is
// reported as the ticks of 10:00. Without it, reports from different zones could not be compared.
std::int64_t UtcTicks(const KVCore::CDateTime& time) { return time.ToUniversalTime().GetTicks(); }

// Common part of the four patch reports, with and without a result code. The structure is declared
// without an initialiser here, so a field added to it has to be filled here as well.
DeployPatchStatus MakePatchStatus(const KVCore::CGuid& deploymentId, std::int64_t machineId, std::int64_t statusId,
                                  PatchStateTarget state, bool isFailure, bool isFinal, const KVCore::CDateTime& time) {
    DeployPatchStatus status;
    status.deploymentId = ToBinary(deploymentId);
    status.machineId = machineId;
    status.statusId = statusId;
    // The handler receives the enumerator's number, while the queue file keeps its name.
    // Renumbering PatchStateTarget therefore changes what the library is told, even though stored
    // lines still read the same.
    status.state = static_cast<std::int32_t>(state);
    status.isFailure = isFailure ? 1 : 0;
    status.isFinal = isFinal ? 1 : 0;
    status.timestamp = UtcTicks(time);
    return status;
}

// Counterpart of MakePatchStatus for the four machine reports; the record has no status id,
// because a machine report concerns the machine as a whole within the deployment.
DeployMachineStatus MakeMachineStatus(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                      MachineStateTarget state, bool isFailure, bool isFinal,
                                      const KVCore::CDateTime& time) {
    DeployMachineStatus status;
    status.deploymentId = ToBinary(deploymentId);
    status.machineId = machineId;
    status.state = static_cast<std::int32_t>(state);
    status.isFailure = isFailure ? 1 : 0;
    status.isFinal = isFinal ? 1 : 0;
    status.timestamp = UtcTicks(time);
    return status;
}

}  // namespace

CStatusClient::CStatusClient(const std::wstring& handlerDllFileName) : m_handlerDllFileName(handlerDllFileName) {
    // The export is looked up in m_module, so the library must be loaded first. When either step
    // throws, the destructor does not run, but the members already built are destroyed in reverse
    // order, which unloads the library.
    LoadAndVerify(handlerDllFileName, m_module);
    LoadHandlerProcedure();
}

CStatusClient::~CStatusClient() = default;

// Nothing is loaded or created again: library and handler change owner together, so the handler
// keeps pointing into a mapped library.
CStatusClient::CStatusClient(CStatusClient&& other) noexcept
    : m_module(std::move(other.m_module)),
      m_handlerDllFileName(std::move(other.m_handlerDllFileName)),
      m_handler(std::move(other.m_handler)) {}

CStatusClient& CStatusClient::operator=(CStatusClient&& other) noexcept {
    if (this != &other) {
        // Our handler goes before our library does.
        m_handler = std::move(other.m_handler);
        m_module = std::move(other.m_module);
        m_handlerDllFileName = std::move(other.m_handlerDllFileName);
    }
    return *this;
}

// Resolves the name to a full path, opens that file, and loads it into `module` while it is still
// open. It either returns with the library loaded or throws.
void CStatusClient::LoadAndVerify(const std::wstring& handlerDllFileName, KVWin32::CPEModule& module) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    if (handlerDllFileName.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Status report failure: status handler dll filename cannot be empty");
        KV_THROW(KVCore::CArgumentException, L"L\"handlerDllFileName\"", L"Cannot be empty");
    }
    std::wstring path = handlerDllFileName;
    // "handler.dll" has no folder part and is looked for beside the executable; "sub\handler.dll"
    // has one, skips this branch and is resolved against the current directory below.
    if (KVCore::IO::CPath::GetDirectoryName(path).empty()) {
        // A bare name means the library shipped beside the program, never one that happens to
        // lie in the current directory.
        path = KVCore::IO::CPath::Combine(
            KVCore::IO::CPath::GetDirectoryName(KVWin32::CPEModule::GetModuleFileNameW()), path);
    }
    // The open and the load below both use this one absolute path, so they name the same file even
    // if the current directory changes in between.
    const std::wstring fullPath = KVCore::IO::CPath::GetFullPath(path);
    // Held open while the library loads, so that it cannot be replaced in between.
    KVWin32::CHandle file(Platform::CreateFileW(fullPath.c_str(), Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ,
                                                nullptr, Platform::OPEN_EXISTING, 0, nullptr));
    if (!file.Get()) {
        // Read before the message is formatted and traced, since those calls may overwrite the
        // thread's last error.
        const auto error = static_cast<KVWin32::DWORD>(Platform::GetLastError());
        const std::wstring message = KVCore::CString::Format(
            L"Cannot open the deployment status handler DLL '%s', error=%d", fullPath, static_cast<int>(error));
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"%s", message);
        KV_THROW(KVWin32::CWin32Exception, error, message);
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Attempting to load '%s'.", fullPath);
    // `file` is still open here. Its share mode admits further readers, such as the loader, but
    // refuses anyone who wants to write to or delete the file.
    module.Load(fullPath.c_str());
    KVCore::CVersion version;
    // The version serves the trace alone; a library without version data is still used.
    if (module.GetVersion(version)) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Loaded '%s' (%s).", fullPath, version.ToString());
    } else {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Loaded '%s' but version was not available.", fullPath);
    }
}

// Asks the library's factory export for the handler and leaves it in m_handler, or throws. Needs
// m_module to be loaded.
void CStatusClient::LoadHandlerProcedure() {
    auto create = reinterpret_cast<CreateDeployStatusHandlerFunction>(
        m_module.GetProcAddress(kCreateDeployStatusHandlerExport));
    if (create == nullptr) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::GetLastError()),
                 KVCore::CString::Format(L"%S not exported", kCreateDeployStatusHandlerExport));
    }
    void* handler = nullptr;
    const Platform::HRESULT result = create(&IID_IDeployStatusHandler, &handler);
    // Attach takes over the reference the factory handed out without adding another. It comes
    // before the result check so that a pointer returned together with a failure code is released
    // too.
    if (handler != nullptr) m_handler.Attach(static_cast<IDeployStatusHandler*>(handler));
    // Every report goes through the handler: a library that cannot make one is a load failure
    // here, not a crash at the first report.
    if (Platform::FAILED(result)) {
        // Released explicitly while the library is certainly still mapped, before the exception
        // starts to unwind the constructor.
        m_handler.Release();
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(result),
                 KVCore::CString::Format(L"%S failed with 0x%08X", kCreateDeployStatusHandlerExport,
                                         static_cast<std::uint32_t>(result)));
    }
    // A success code with a null pointer gets past the check above, so it is caught here and
    // reported as ERROR_INVALID_HANDLE, there being no failure code to pass on.
    if (!m_handler) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::ERROR_INVALID_HANDLE),
                 KVCore::CString::Format(L"%S returned no handler", kCreateDeployStatusHandlerExport));
    }
}

// Construction does not finish without a handler, so this throws for a client whose handler has
// been moved to another one. The reports go through here instead of using m_handler directly,
// which turns such a call into an exception rather than a null dereference.
IDeployStatusHandler& CStatusClient::Handler() const {
    if (!m_handler) KV_THROW(KVCore::CInvalidOperationException, L"The status client holds no handler");
    return *m_handler.Get();
}

std::uint16_t CStatusClient::ReportPatchStatusOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                      std::int64_t statusId, PatchStateTarget state, bool isFailure,
                                                      bool isFinal, const KVCore::CDateTime& time) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // The record is a local, so the pointer given to the handler is good for the duration of the
    // call and no longer.
    const DeployPatchStatus status = MakePatchStatus(deploymentId, machineId, statusId, state, isFailure, isFinal, time);
    return Handler().ReportPatchStatusOffline(&status);
}

std::uint16_t CStatusClient::ReportPatchStatusOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                      std::int64_t statusId, PatchStateTarget state, bool isFailure,
                                                      bool isFinal, std::int32_t resultCode,
                                                      const KVCore::CDateTime& time) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // Brace initialisation fills the parts by position: first the plain status, then the result
    // code. Reordering them in the structure would break this line and its three counterparts
    // below.
    const DeployPatchStatusWithResult status{
        MakePatchStatus(deploymentId, machineId, statusId, state, isFailure, isFinal, time), resultCode};
    return Handler().ReportPatchStatusOffline(&status);
}

std::uint16_t CStatusClient::ReportMachineStatusOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                        MachineStateTarget state, bool isFailure, bool isFinal,
                                                        const KVCore::CDateTime& time) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const DeployMachineStatus status = MakeMachineStatus(deploymentId, machineId, state, isFailure, isFinal, time);
    return Handler().ReportMachineStatusOffline(&status);
}

std::uint16_t CStatusClient::ReportMachineStatusOffline(const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                        MachineStateTarget state, bool isFailure, bool isFinal,
                                                        std::int32_t resultCode, const KVCore::CDateTime& time) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const DeployMachineStatusWithResult status{
        MakeMachineStatus(deploymentId, machineId, state, isFailure, isFinal, time), resultCode};
    return Handler().ReportMachineStatusOffline(&status);
}

std::uint16_t CStatusClient::ReportPatchStatusOnline(const std::wstring& trackingServiceUri,
                                                     const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                     std::int64_t statusId, PatchStateTarget state, bool isFailure,
                                                     bool isFinal, const KVCore::CDateTime& time) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    // The converted address needs a named variable: c_str() points into it, and it has to live
    // until the handler returns.
    const std::u16string uri = KVCore::CString::ToUtf16(trackingServiceUri);
    const DeployPatchStatus status = MakePatchStatus(deploymentId, machineId, statusId, state, isFailure, isFinal, time);
    // The answer matters to the retry queue: 0 removes the report, kStatusRetryLater can keep it
    // for another attempt, and other values discard it.
    return Handler().ReportPatchStatusOnline(uri.c_str(), &status);
}

std::uint16_t CStatusClient::ReportPatchStatusOnline(const std::wstring& trackingServiceUri,
                                                     const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                     std::int64_t statusId, PatchStateTarget state, bool isFailure,
                                                     bool isFinal, std::int32_t resultCode,
                                                     const KVCore::CDateTime& time) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::u16string uri = KVCore::CString::ToUtf16(trackingServiceUri);
    const DeployPatchStatusWithResult status{
        MakePatchStatus(deploymentId, machineId, statusId, state, isFailure, isFinal, time), resultCode};
    return Handler().ReportPatchStatusOnline(uri.c_str(), &status);
}

std::uint16_t CStatusClient::ReportMachineStatusOnline(const std::wstring& trackingServiceUri,
                                                       const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                       MachineStateTarget state, bool isFailure, bool isFinal,
                                                       const KVCore::CDateTime& time) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::u16string uri = KVCore::CString::ToUtf16(trackingServiceUri);
    const DeployMachineStatus status = MakeMachineStatus(deploymentId, machineId, state, isFailure, isFinal, time);
    return Handler().ReportMachineStatusOnline(uri.c_str(), &status);
}

std::uint16_t CStatusClient::ReportMachineStatusOnline(const std::wstring& trackingServiceUri,
                                                       const KVCore::CGuid& deploymentId, std::int64_t machineId,
                                                       MachineStateTarget state, bool isFailure, bool isFinal,
                                                       std::int32_t resultCode, const KVCore::CDateTime& time) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::u16string uri = KVCore::CString::ToUtf16(trackingServiceUri);
    // As with the patch reports, the result code travels behind an otherwise identical status, so
    // both overloads describe the machine in the same way.
    const DeployMachineStatusWithResult status{
        MakeMachineStatus(deploymentId, machineId, state, isFailure, isFinal, time), resultCode};
    return Handler().ReportMachineStatusOnline(uri.c_str(), &status);
}

// Carries no record; the request and its answer pass straight between caller and handler.
std::uint16_t CStatusClient::RequestExternalReboot() {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    return Handler().RequestExternalReboot();
}

}  // namespace KVDeployment
