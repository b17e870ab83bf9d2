#pragma once
#include <cstdint>

#include "Base/Common/UserSession/UserSessionRecords.h"
#include "CORE/Applications/ApplicationBase.h"

namespace Orvena::CORE {

// The application of the service and of "service-nosvc". The service host calls its
// operations on the application's event loop, never from its own threads. It holds no service
// core in this build: OnInit refuses (so Entry returns -1), and the operations below have no
// core to stop or to hand an event to.
class ServiceApplication : public ApplicationBase {
public:
    ServiceApplication();
    ~ServiceApplication() override;
    bool OnInit() override;

    // Releases the service core; the forwarders do nothing afterwards. A second call does
    // nothing.
    virtual void Stop();
    // System events, handed to the service core while it is held.
    virtual void OnHardwareChanged();
    virtual void OnPowerEvent(std::uint32_t eventType);
    virtual void OnSessionChange(const Common::SessionChangeDescription& description);
    virtual void Win32OnShutdown();
};

}  // namespace Orvena::CORE
