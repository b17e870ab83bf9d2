// The test program, and the agent's user-session process of the user watcher's tests: the
// watcher starts the running executable with " user-mode --configuration=...", so started that
// way this program records its arguments and session in "<root>/outside/user-mode.calls.jsonl"
// and waits to be ended, as a user-session agent would run until it is closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "user-mode") == 0) {
        std::vector<std::string> arguments(argv, argv + argc);
        Orvena::Outside::COutsideFake("user-mode")
            .LogCall({{"arguments", arguments}, {"session", Orvena::Common::GetSID()}, {"pid", ::getpid()}});
        for (;;) ::pause();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
