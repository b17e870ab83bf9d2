/*
 * Waits, up to a fixed total, for the Windows Update installer to become idle. WaitIfInstallerBusy
 * creates the COM object, polls it through IsBusy with growing pauses, then returns S_OK,
 * kInstallerStillBusy or the creation error, and reports the seconds slept in secondsWaited.
 */
#include "Deployment/KVDeployment/InstallerBusyWait.h"

#include <algorithm>
#include <chrono>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/ComClasses.h"
#include "Platform/Windows/System/UpdateInstaller.h"

namespace KVDeployment {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

bool IsBusy(Platform::IUpdateInstaller& installer) {
    Platform::VARIANT_BOOL busy = Platform::VARIANT_FALSE;
    // A failed query counts as not busy, so an installer that cannot answer does not prolong the
    // wait.
    return installer.get_IsBusy(&busy) == Platform::S_OK && busy == Platform::VARIANT_TRUE;
}

}  // namespace

Platform::HRESULT WaitIfInstallerBusy(std::uint32_t& secondsWaited) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    secondsWaited = 0;
    void* object = nullptr;
    const Platform::HRESULT created = Platform::CoCreateInstance(Platform::CLSID_UpdateInstaller, nullptr,
                                                                 Platform::CLSCTX_INPROC_SERVER,
                                                                 Platform::IID_IUpdateInstaller, &object);
    if (Platform::FAILED(created) || object == nullptr) {
        const KVWin32::CWin32Exception error(static_cast<KVWin32::DWORD>(created),
                                             L"Could not create instance of Windows Update Installer",
                                             KVCore::Diagnostics::CStackTrace(), KV_FUNCTION_NAME(), KV_WIDEN(__FILE__),
                                             __LINE__);
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Win32 exception: %s", KVCore::GetReason(error));
        return created;
    }
    Platform::CComPtr<Platform::IUpdateInstaller> installer;
    // Attach takes over the reference that CoCreateInstance returned without adding another, so
    // one release at the end of the function balances it.
    installer.Attach(static_cast<Platform::IUpdateInstaller*>(object));

    std::uint32_t total = 0;
    std::uint32_t pause = 1;
    while (total < InstallerBusyLimits::TotalWaitSeconds && IsBusy(*installer.Get())) {
        // The pause doubles before it is used, so the sequence runs 2, 4, 8 until the longest
        // pause or the time left cuts it short. The last limit keeps total from passing
        // TotalWaitSeconds.
        pause = std::min({2 * pause, InstallerBusyLimits::LongestPauseSeconds, InstallerBusyLimits::TotalWaitSeconds - total});
        Platform::GetClock().SleepFor(std::chrono::seconds(pause));
        total += pause;
    }
    // Asked afresh, since the loop may have ended on the time limit although the installer became
    // idle during the final sleep.
    const Platform::HRESULT result = IsBusy(*installer.Get()) ? kInstallerStillBusy : Platform::S_OK;
    secondsWaited = total;
    return result;
}

}  // namespace KVDeployment
