#pragma once
// The machine-wide lock that lets one orchestrator process at a time service sandboxes,
// download vendor files, start the reboot tool, clean the patch store or deploy; and the test
// whether this process was started by an orchestrator that Windows Update started.
#include <functional>
#include <optional>
#include <string>

#include "NativeFramework/KVCore/KVCore/TimeSpan.h"
#include "Platform/Windows/System/WinTypes.h"

namespace KVDeploy {

inline constexpr const wchar_t* kSingleInstanceMutexName =
    L"Global\\KVDeploySingleInstance4039D8A7-C38C-44F3-AE4C-E6D7C7CF1551";

class CSingleInstanceLock {
public:
    // Waits up to `timeout` for another holder: KVCore::CTimeoutException when it does not let
    // go, KVWin32::CWin32Exception when the mutex cannot be made or waited for. The taking
    // thread holds the lock (again, at once, when it already holds it) until destruction.
    explicit CSingleInstanceLock(const KVCore::CTimeSpan& timeout);
    ~CSingleInstanceLock();
    CSingleInstanceLock(const CSingleInstanceLock&) = delete;
    CSingleInstanceLock& operator=(const CSingleInstanceLock&) = delete;

    bool HadToWait() const { return m_hadToWait; }

private:
    Platform::HANDLE m_mutex = nullptr;
    bool m_hadToWait = false;
};

using ParentProcessQuery = std::function<std::optional<Platform::DWORD>(Platform::DWORD)>;
using ProcessNameQuery = std::function<std::wstring(Platform::DWORD)>;

// True only for the chain "wuauclt.exe", then "KVDeploy.exe", then `processId`. Errors of the
// queries propagate.
bool IsRunningInWindowsUpdateFlow(Platform::DWORD processId, const ParentProcessQuery& parentOf,
                                  const ProcessNameQuery& nameOf);
// This process, over the machine's process table.
bool IsRunningInWindowsUpdateFlow();

}  // namespace KVDeploy
