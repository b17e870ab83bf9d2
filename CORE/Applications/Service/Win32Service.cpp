#include "CORE/Applications/Service/Win32Service.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/Windows/Services/ServiceControl.h"

namespace Orvena::CORE {

using Common::Logger;

int Win32Service::Run() {
    Logger::Trace(">>Win32Service::Run");
    const Platform::ServiceTableEntry table[] = {{L"Orvena Agent OCORE Service", nullptr}, {nullptr, nullptr}};
    if (!Platform::StartServiceCtrlDispatcherW(table)) {
        const auto error = Platform::GetLastError();
        LOG_ERR(boost::format("StartServiceCtrlDispatcher failed, error %1%") % error);
        Logger::Trace("<<Win32Service::Run");
        return static_cast<int>(error);
    }
    Logger::Trace("<<Win32Service::Run");
    return 0;
}

}  // namespace Orvena::CORE
