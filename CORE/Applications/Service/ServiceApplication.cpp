#include "CORE/Applications/Service/ServiceApplication.h"

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

using Common::Logger;

ServiceApplication::ServiceApplication() {
    Logger::Trace(">>ServiceApplication::ServiceApplication");
    Logger::Trace("<<ServiceApplication::ServiceApplication");
}

ServiceApplication::~ServiceApplication() = default;

bool ServiceApplication::OnInit() {
    LOG_ENTER(Logger::Information);
    LOG_ERR("The service core is not part of this build; nothing to run");
    LOG_EXIT(Logger::Information);
    return false;
}

void ServiceApplication::Stop() {}

void ServiceApplication::OnHardwareChanged() {}

void ServiceApplication::OnPowerEvent(std::uint32_t) {}

void ServiceApplication::OnSessionChange(const Common::SessionChangeDescription&) {}

void ServiceApplication::Win32OnShutdown() {}

}  // namespace Orvena::CORE
