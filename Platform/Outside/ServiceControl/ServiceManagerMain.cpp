// servicemanager: the service control manager of the machine named by PLATFORM_ROOT. Runs in
// the foreground until "servicecontrol shutdown", SIGTERM or SIGINT.
#include "Platform/Windows/Services/ServiceManager.h"

// "--shutdown-wait=<seconds>" sets how long a machine shutdown waits for its services (the
// machine's WaitToKillServiceTimeout; 20 s unless given).

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    Platform::Services::ManagerTimeouts timeouts;
    static constexpr const char* kShutdownWait = "--shutdown-wait=";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(kShutdownWait, 0) == 0) {
            char* end = nullptr;
            const long seconds = std::strtol(argument.c_str() + std::strlen(kShutdownWait), &end, 10);
            if (end != nullptr && *end == '\0' && seconds > 0) {
                timeouts.shutdown = std::chrono::seconds(seconds);
                continue;
            }
        }
        std::cerr << "servicemanager: unknown argument " << argument << "\n";
        return 2;
    }
    return Platform::Services::RunServiceManager(timeouts);
}
