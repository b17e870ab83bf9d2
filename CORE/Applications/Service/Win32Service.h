#pragma once

namespace Orvena::CORE {

// The Windows service host.
class Win32Service {
public:
    // Hands the process to the service control manager; returns the dispatcher's Windows error
    // code when it cannot connect (1063 when the process was not started as a service).
    static int Run();
};

}  // namespace Orvena::CORE
