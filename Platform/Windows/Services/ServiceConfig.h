#pragma once
// Service definitions as Windows keeps them: one registry key per service,
// HKLM\SYSTEM\CurrentControlSet\Services\<name>, holding "ImagePath" (the command line),
// "Start" (2 automatic, 3 on demand, 4 disabled), "Type", "DisplayName" and "FailureActions"
// (the binary record of the failure actions: reset period in seconds, two unused fields, the
// action count and one more unused field, then per action its type and delay in ms).
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform::Services {

inline constexpr DWORD SC_ACTION_NONE = 0;
inline constexpr DWORD SC_ACTION_RESTART = 1;

struct FailureAction {
    DWORD type = SC_ACTION_NONE;
    DWORD delayMs = 0;
};

struct ServiceConfig {
    std::wstring name;
    std::wstring imagePath;
    std::wstring displayName;
    DWORD startType = 3;
    DWORD resetPeriodSeconds = 0;
    std::vector<FailureAction> failureActions;
};

// The key below HKLM that holds the services.
inline constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services";

// Reads the definition of `name`; nothing when there is no such service.
std::optional<ServiceConfig> ReadServiceConfig(const std::wstring& name);
// The names of every defined service.
std::vector<std::wstring> ServiceNames();
// Writes a new definition; ERROR_SERVICE_EXISTS when the key has an image path already.
DWORD CreateServiceConfig(const ServiceConfig& config);
DWORD WriteFailureActions(const std::wstring& name, DWORD resetPeriodSeconds, const std::vector<FailureAction>& actions);
DWORD DeleteServiceConfig(const std::wstring& name);

// A service name may not be empty, hold a path separator or a control character (Windows
// refuses "/" and "\" in names; the name becomes a registry key).
bool IsValidServiceName(const std::wstring& name);

}  // namespace Platform::Services
