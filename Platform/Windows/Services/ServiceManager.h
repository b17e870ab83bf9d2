#pragma once
// The service control manager of one machine (one platform root): a program that listens on
// <root>/services/manager.sock, starts the services defined in the registry stand-in, passes
// controls and machine events to them, keeps their status and records every status report in
// <root>/services/status.jsonl. It acts as Windows' does:
// - start: the service's command line ("ImagePath") is started through the process layer; the
//   process must call the dispatcher within 30 s, else the start fails with 1053 and the
//   process is ended. Automatic services start when the manager starts (the boot).
// - controls: 1062 for a stopped service, 1061 while it starts or stops, 1052 for a control
//   it does not accept; interrogate and the service's own codes (128-255) always pass; the
//   handler's result is the answer. One control at a time per service; a handler that does
//   not answer within 30 s gives 1053.
// - session-change, power and device-interface events reach only the services that accept
//   them or registered for them.
// - a process that ends without reporting SERVICE_STOPPED leaves the service STOPPED with
//   1067, and its failure action runs (restart after a delay).
// - a machine shutdown sends SHUTDOWN to the services that accept it, waits for them to stop
//   up to a deadline, ends every remaining service process and ends the manager.
#include <chrono>

namespace Platform::Services {

struct ManagerTimeouts {
    // How long a started process may take to connect (Windows: 30 s).
    std::chrono::seconds connect{30};
    // How long a control handler may take to answer (Windows: 30 s).
    std::chrono::seconds control{30};
    // How long a machine shutdown waits for the services that accept it to stop (Windows waits
    // 20 s by default before it ends them).
    std::chrono::seconds shutdown{20};
};

// Runs the manager of the current platform root until a machine shutdown, or until SIGTERM or
// SIGINT (which shut the machine down the same way). Returns the program's exit code: 0, or 1
// when another manager already runs for this root or the socket cannot be made.
int RunServiceManager(const ManagerTimeouts& timeouts = {});

}  // namespace Platform::Services
