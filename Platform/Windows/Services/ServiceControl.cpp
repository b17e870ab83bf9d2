#include "Platform/Windows/Services/ServiceControl.h"

namespace Platform {

bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table) {
    if (table == nullptr || table[0].serviceName == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    SetLastError(kErrorFailedServiceControllerConnect);
    return false;
}

}  // namespace Platform
