#include "CORE/Applications/Service/ServiceApplication.h"

#include "Base/Common/LogMessage.h"
#include "CORE/Business/CoreService.h"

namespace Orvena::CORE {

using Common::Logger;

ServiceApplication::ServiceApplication() {
    Logger::Trace(">>ServiceApplication::ServiceApplication");
    Logger::Trace("<<ServiceApplication::ServiceApplication");
}

ServiceApplication::~ServiceApplication() { _core.reset(); }

bool ServiceApplication::OnInit() {
    Logger::Trace(">>ServiceApplication::OnInit");
    // The core held before goes first: two cores must never hold the database file at once.
    _core.reset();
    _core = std::make_unique<CoreService>();
    bool result = false;
    // Without the framework the event loop cannot run, and the service host could never post
    // the stop onto it: the application ends instead of running a core that nothing can stop.
    if (ApplicationBase::OnInit()) {
        LOG_INF("Starting Orvena OCORE Agent");
        result = _core->Start();
    } else {
        LOG_ERR("Unable to initialize the application framework");
    }
    Logger::Trace("<<ServiceApplication::OnInit");
    return result;
}

void ServiceApplication::Stop() {
    std::unique_ptr<CoreService> core = std::move(_core);
    core.reset();
}

void ServiceApplication::OnHardwareChanged() {
    if (_core) _core->OnHardwareChanged();
}

void ServiceApplication::OnPowerEvent(std::uint32_t eventType) {
    if (_core) _core->OnPowerEvent(static_cast<std::int32_t>(eventType));
}

void ServiceApplication::OnSessionChange(const Common::SessionChangeDescription& description) {
    if (_core) _core->OnSessionChange(description);
}

void ServiceApplication::Win32OnShutdown() {
    if (_core) _core->Win32OnShutdown();
}

}  // namespace Orvena::CORE
