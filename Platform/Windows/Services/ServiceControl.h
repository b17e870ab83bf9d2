#pragma once
// The service control manager as the service host sees it.
#include "Platform/Windows/System/LastError.h"

namespace Platform {

using ServiceMainFunction = void (*)(unsigned long argc, wchar_t** argv);

struct ServiceTableEntry {
    const wchar_t* serviceName;
    ServiceMainFunction serviceMain;
};

// Connects the process to the service control manager and runs the services of `table` (a
// list ended by an entry with a null name). Returns false with the last error set to 1063
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when the process was not started by the manager,
// which is the case for every process on this machine until its service host control channel
// exists.
bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table);

}  // namespace Platform
