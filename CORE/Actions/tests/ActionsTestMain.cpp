// The test program, and the agent's user-session process of the user watcher's tests: the
// watcher starts the running executable with " user-mode" (the configuration in its
// environment), so started that way this program records its arguments, the configuration it
// was handed and its session in "<root>/outside/user-mode.calls.jsonl"
// and waits to be ended, as a user-session agent would run until it is closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "user-mode") == 0) {
        std::vector<std::string> arguments(argv, argv + argc);
        const char* configuration = std::getenv("ORVENA_AGENT_CONFIGURATION");
        Orvena::Outside::COutsideFake("user-mode")
            .LogCall({{"arguments", arguments},
                      {"configuration", configuration != nullptr ? configuration : ""},
                      {"session", Orvena::Common::GetSID()},
                      {"pid", ::getpid()}});
        for (;;) ::pause();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
