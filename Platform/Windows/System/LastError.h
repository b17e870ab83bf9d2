#pragma once
#include <cstdint>

// The Windows names of the error codes (ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION, ...).
#include "Platform/Windows/System/WinError.h"

namespace Platform {

// The calling thread's last error, with Windows' meaning: each failing platform call sets it,
// and callers read it right after the failure.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);

// Windows error codes the platform layer reports.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;

}  // namespace Platform
