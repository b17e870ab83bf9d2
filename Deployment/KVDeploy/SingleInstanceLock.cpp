/*
 * Holds a machine-wide named mutex for the lifetime of one object, and separately tells from
 * process ancestry whether Windows Update is behind a run. The constructor either ends owning the
 * mutex or throws, so code that has a CSingleInstanceLock may count on exclusive access until the
 * destructor releases it. Windows ties mutex ownership to a thread, so the object must be
 * destroyed on the thread that created it. The ancestry test shares no state with the lock and
 * answers false as soon as one level is unknown or has another name.
 */
#include "Deployment/KVDeploy/SingleInstanceLock.h"

#include <wchar.h>

#include "Lib/MachineUtils/MachineUtils.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Mutex.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace KVDeploy {
namespace {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

}  // namespace

CSingleInstanceLock::CSingleInstanceLock(const KVCore::CTimeSpan& timeout) {
    // The 1 asks for ownership at creation, which Windows grants only to the caller that really
    // creates the mutex. A caller that opens an existing one gets a handle without ownership and
    // has to wait below.
    m_mutex = Platform::CreateMutexW(nullptr, 1, kSingleInstanceMutexName);
    if (!m_mutex)
        KVWin32::AtlThrow(KVWin32::HRESULT_FROM_WIN32(Platform::GetLastError()));
    // The call succeeds in both cases, so the last error alone tells them apart. It must be read
    // before another call can overwrite it.
    if (Platform::GetLastError() != static_cast<Platform::DWORD>(Platform::ERROR_ALREADY_EXISTS))
        return;
    // Set because the mutex existed, even if the wait then ends at once.
    m_hadToWait = true;
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Waiting for another deployment to finish.");
    const auto milliseconds = static_cast<Platform::DWORD>(timeout.GetTicks() / KVCore::CTimeSpan::TicksPerMillisecond);
    const Platform::DWORD result = Platform::WaitForSingleObject(m_mutex, milliseconds);
    switch (result) {
    // Windows hands over ownership of an abandoned mutex too, so this case differs from the normal
    // one by its warning alone.
    case Platform::WAIT_ABANDONED:
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Other deployment appeared to abnormally terminate.");
        [[fallthrough]];
    case Platform::WAIT_OBJECT_0:
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Exclusively continuing deployment.");
        return;
    default:
        break;
    }
    // Not owned: the handle goes with the failure.
    const Platform::DWORD error = Platform::GetLastError();
    // The destructor does not run for an object whose constructor throws, so the handle has to be
    // closed here. The error was saved first because closing may change it.
    Platform::CloseHandle(m_mutex);
    m_mutex = nullptr;
    if (result == Platform::WAIT_TIMEOUT) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error,
                 L"Timed out waiting for the other deployment to finish. Failed.");
        KV_THROW(KVCore::CTimeoutException, nullptr);
    }
    // The exception carries the saved Win32 error, while the number in its text is the wait
    // result.
    KV_THROW(KVWin32::CWin32Exception, error,
             KVCore::CString::Format(L"Error %lu waiting for exclusive access. Failed.", result));
}

CSingleInstanceLock::~CSingleInstanceLock() {
    if (!m_mutex)
        return;
    if (!Platform::ReleaseMutex(m_mutex))
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Error %lu releasing deployment mutex.",
                 static_cast<unsigned long>(Platform::GetLastError()));
    Platform::CloseHandle(m_mutex);
}

// Climbs two levels and looks at the name on each. With wuauclt.exe as 100, KVDeploy.exe as 200
// and `processId` 300, parentOf(300) gives 200 and parentOf(200) gives 100, so the result is true.
// The name of `processId` itself is not checked.
bool IsRunningInWindowsUpdateFlow(Platform::DWORD processId, const ParentProcessQuery& parentOf,
                                  const ProcessNameQuery& nameOf) {
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Starting Windows update deployment flow detection.");
    const std::optional<Platform::DWORD> parent = parentOf(processId);
    if (!parent) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"Could not determine parent process ID. Windows update deployment flow detection will be skipped and "
                 L"standard flow will continue.");
        return false;
    }
    const std::wstring parentName = nameOf(*parent);
    if (parentName.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"The parent process (%lu) has ended. Windows update deployment flow detection will be skipped and "
                 L"standard flow will continue.",
                 static_cast<unsigned long>(*parent));
        return false;
    }
    // The whole string is compared, ignoring case, so the query has to return a bare file name
    // without a folder.
    if (::wcscasecmp(parentName.c_str(), L"KVDeploy.exe") != 0) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Parent process is not KVDeploy.exe.");
        return false;
    }
    const std::optional<Platform::DWORD> grandparent = parentOf(*parent);
    if (!grandparent) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"Could not determine grandparent process ID. Windows update deployment flow detection will be "
                 L"skipped and standard flow will continue.");
        return false;
    }
    const std::wstring grandparentName = nameOf(*grandparent);
    if (grandparentName.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"The grandparent process (%lu) has ended. Windows update deployment flow detection will be skipped "
                 L"and standard flow will continue.",
                 static_cast<unsigned long>(*grandparent));
        return false;
    }
    if (::wcscasecmp(grandparentName.c_str(), L"wuauclt.exe") == 0) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"KVDeploy is running in Windows Update deployment flow.");
        return true;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Grandparent process is not Windows Update.");
    return false;
}

bool IsRunningInWindowsUpdateFlow() {
    return IsRunningInWindowsUpdateFlow(Platform::GetCurrentProcessId(), &MachineUtils::GetParentProcessId,
                                        &MachineUtils::GetProcessName);
}

}  // namespace KVDeploy
