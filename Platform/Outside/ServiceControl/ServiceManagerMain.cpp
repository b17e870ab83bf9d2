// servicemanager: the service control manager of the machine named by PLATFORM_ROOT. Runs in
// the foreground until "servicecontrol shutdown", SIGTERM or SIGINT.
#include "Platform/Windows/Services/ServiceManager.h"

// The manager's waits run on the machine's clock; on a machine whose clock runs faster than
// real time they can be lengthened to match a busy real one:
//   "--connect-wait=<seconds>"  how long a started program may take to connect (30 s unless given)
//   "--control-wait=<seconds>"  how long a control handler may take to answer (30 s unless given)
//   "--shutdown-wait=<seconds>" how long a machine shutdown waits for its services (the
//                               machine's WaitToKillServiceTimeout; 20 s unless given)

#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

int main(int argc, char** argv) {
    Platform::Services::ManagerTimeouts timeouts;
    const std::array<std::pair<const char*, std::chrono::seconds*>, 3> options{{
        {"--connect-wait=", &timeouts.connect},
        {"--control-wait=", &timeouts.control},
        {"--shutdown-wait=", &timeouts.shutdown},
    }};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        bool known = false;
        for (const auto& [prefix, value] : options) {
            if (argument.rfind(prefix, 0) != 0) continue;
            char* end = nullptr;
            const long seconds = std::strtol(argument.c_str() + std::strlen(prefix), &end, 10);
            if (end != nullptr && *end == '\0' && seconds > 0) {
                *value = std::chrono::seconds(seconds);
                known = true;
            }
            break;
        }
        if (!known) {
            std::cerr << "servicemanager: unknown argument " << argument << "\n";
            return 2;
        }
    }
    return Platform::Services::RunServiceManager(timeouts);
}
