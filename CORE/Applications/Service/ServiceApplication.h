#pragma once
#include <cstdint>
#include <memory>

#include "Base/Common/UserSession/UserSessionRecords.h"
#include "CORE/Applications/ApplicationBase.h"

namespace Orvena::CORE {

class CoreService;

// The application of the service and of "service-nosvc". It owns the service core from OnInit
// until Stop or its own end. The service host calls its operations on the application's event
// loop, never from its own threads.
class ServiceApplication : public ApplicationBase {
public:
    ServiceApplication();
    ~ServiceApplication() override;
    // Creates the service core and starts it; false (the loop does not run) when the framework's
    // own initialisation fails.
    bool OnInit() override;

    // Releases the service core, which stops the agent; the forwarders do nothing afterwards. A
    // second call does nothing.
    virtual void Stop();
    // System events, handed to the service core while it is held.
    virtual void OnHardwareChanged();
    virtual void OnPowerEvent(std::uint32_t eventType);
    virtual void OnSessionChange(const Common::SessionChangeDescription& description);
    virtual void Win32OnShutdown();

private:
    std::unique_ptr<CoreService> _core;
};

}  // namespace Orvena::CORE
