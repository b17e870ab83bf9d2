// The user-session process beside the agent's own service ("service-nosvc") on a machine with a
// test node: the service accepts its registration on the channel.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/TestSupport/LaunchedProcesses.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Ui/NotificationArea.h"

extern char** environ;

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Orvena::Testing::Eventually;

std::string AgentLog() {
    const fs::path file = fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "Orvena.Agent.log";
    return fs::exists(file) ? Orvena::Testing::ReadFile(file) : std::string();
}

// The service's start-up makes its 30 tries for a profile the test node does not have before it
// has started: some 45 s on a quiet machine, the bound (scaled) a loaded one.
bool Logged(const std::string& text) {
    return Eventually([&] { return AgentLog().find(text) != std::string::npos; }, 180s, 50ms);
}

class UserProcessServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::WriteFile(fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log", "5");
        machine.Configure(settings);
        Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");
        fs::permissions(machine.log.Root(), fs::perms(0755));
        Platform::Sessions::PutTableSession({5, 0, "alice", ":5"});
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Agent log:\n" << AgentLog().substr(0, 60000) << std::endl;
        Orvena::Testing::KillLaunchedProcesses();
        if (_service > 0) {
            ::kill(_service, SIGKILL);
            ::waitpid(_service, nullptr, 0);
        }
    }

    CoreMachine machine;
    CoreMachine::Settings settings;
    pid_t _service = -1;
};

TEST_F(UserProcessServiceTest, TheServiceAcceptsTheUserProcessOfTheSession) {
    std::vector<const char*> argv{ORV_AGENT_EXECUTABLE, "service-nosvc", nullptr};
    ASSERT_EQ(posix_spawn(&_service, ORV_AGENT_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
    ASSERT_TRUE(Logged("OCORE Agent started"));

    const nlohmann::json configuration = {{"showTrayIcon", true}};
    Common::Execute execute(Platform::FromUtf8(std::string("\"") + ORV_AGENT_EXECUTABLE + "\" user-mode --configuration=" +
                                               Common::Base64Encode(configuration.dump())));
    std::uint64_t session = 5;
    ASSERT_EQ(execute.RunInSession(&session, true), 0);
    ASSERT_TRUE(Eventually([] { return !Orvena::Testing::LaunchedProcesses("Orvena.Agent").empty(); }));
    const pid_t user = Orvena::Testing::LaunchedProcesses("Orvena.Agent").front();

    EXPECT_TRUE(Logged("usid=5, pid=" + std::to_string(user)));
    EXPECT_TRUE(Logged("OCORE User started"));
    // Looked at every 50 ms, as the log is: each look takes the notification area's lock, which the
    // user process needs to add its icon.
    EXPECT_TRUE(Eventually([] { return Platform::NotificationArea::Icons(5).size() == 1; }, 60s, 50ms));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
