#pragma once
// Waiting while the Windows Update installer is itself installing, before patches are
// deployed: growing pauses (2 s doubling up to 900 s) for at most 12 hours, through the
// platform clock. Never throws.
#include <cstdint>

#include "Platform/Windows/System/ComBase.h"

namespace KVDeployment {

namespace InstallerBusyLimits {
inline constexpr std::uint32_t FirstPauseSeconds = 2;
inline constexpr std::uint32_t LongestPauseSeconds = 900;
inline constexpr std::uint32_t TotalWaitSeconds = 43'200;  // 12 hours
}  // namespace InstallerBusyLimits

// HRESULT_FROM_WIN32(ERROR_BUSY): still busy after the whole wait.
inline constexpr Platform::HRESULT kInstallerStillBusy = static_cast<Platform::HRESULT>(0x800700AAu);

// 0 when the installer is idle (or its state cannot be read), kInstallerStillBusy, or the
// failure of creating the installer object (then `secondsWaited` stays 0).
Platform::HRESULT WaitIfInstallerBusy(std::uint32_t& secondsWaited);

}  // namespace KVDeployment
