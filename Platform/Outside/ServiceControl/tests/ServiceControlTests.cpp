/*
 * Drives a real service manager and a small test service through the command-line tool, and checks
 * both sides of the conversation. The tool's answers show what a caller sees; the log written by
 * the service's handler shows which controls got through; the manager's record shows the states
 * and events in between. The tests with the fixture get a new platform root and manager, while the
 * last two build their own because they need files or a second manager on the same root.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Platform/TestSupport/ServiceMachine.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Services/ServiceChannel.h"

namespace {

using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::ServiceMachine;
using Orvena::Testing::WriteFile;

const std::string kService = "TestSvc";

// The argument replaces the service name, it isn't added to it: "--no-dispatcher" gives a command
// line with that word alone after the program. The quotes keep a program path with spaces in one
// piece.
std::string TestServiceCommand(const std::string& extra = "") {
    return std::string("\"") + ORV_TEST_SERVICE + "\" " + (extra.empty() ? kService : extra);
}

class ServiceControlTest : public ::testing::Test {
protected:
    // The manager is started here, after the root member has been constructed. Members are
    // destroyed in reverse order, so the machine goes while its root still exists; keep the
    // declarations in this order.
    void SetUp() override { machine = std::make_unique<ServiceMachine>(ORV_SERVICE_MANAGER, ORV_SERVICE_CONTROL); }

    // The service creates the log with its first control, so a missing file means that the handler
    // was never called.
    std::string ControlLog() const {
        const auto path = root.Path() / "testservice.log";
        return std::filesystem::exists(path) ? ReadFile(path) : "";
    }

    ScopedPlatformRoot root;
    std::unique_ptr<ServiceMachine> machine;
};

// One step of a service's life through the control tool: what is asked, the Windows code it
// answers with, and the state the answer shows (empty: no state in the answer).
struct Step {
    std::vector<std::string> command;
    std::string error;
    std::string state;
    std::string waitFor = "";  // then wait until the service is in this state
};

// The steps share one service and each relies on the state the previous one left, so they can't be
// reordered or run singly.
TEST_F(ServiceControlTest, LifeOfAServiceThroughTheTool) {
    ASSERT_EQ(machine->Tool({"create", kService, TestServiceCommand()})["error"], "0");
    // This restart action stays in force for the whole test. The three starts in the reported
    // states at the end show that an orderly stop doesn't set it off.
    ASSERT_EQ(machine->Tool({"failure", kService, "0", "restart/100"})["error"], "0");
    const std::vector<Step> steps{
        {{"pause", kService}, "1062", "STOPPED"},
        {{"start", kService}, "0", "START_PENDING", "RUNNING"},
        {{"start", kService}, "1056", ""},
        {{"pause", kService}, "0", "PAUSED"},
        {{"continue", kService}, "0", "RUNNING"},
        {{"interrogate", kService}, "0", "RUNNING"},
        {{"control", kService, "200"}, "0", "RUNNING"},
        {{"control", kService, "12"}, "87", ""},
        {{"control", kService, "256"}, "87", ""},
        {{"stop", kService, "--wait"}, "0", "STOPPED"},
        {{"stop", kService}, "1062", "STOPPED"},
        // Without pause among its accepted controls.
        {{"start", kService, "nopause"}, "0", "START_PENDING", "RUNNING"},
        {{"pause", kService}, "1052", "RUNNING"},
        {{"stop", kService, "--wait"}, "0", "STOPPED"},
        // A stop that takes its time: a second stop meets STOP_PENDING.
        {{"start", kService, "slowstop"}, "0", "START_PENDING", "RUNNING"},
        {{"stop", kService}, "0", "STOP_PENDING"},
        {{"stop", kService}, "1061", "STOP_PENDING"},
        {{"interrogate", kService}, "1061", "STOP_PENDING", "STOPPED"},
        {{"query", kService}, "0", "STOPPED"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.command));
        const auto answer = machine->Tool(step.command);
        EXPECT_EQ(answer["error"], step.error) << answer.output;
        if (!step.state.empty()) {
            EXPECT_EQ(answer["state"], step.state) << answer.output;
        }
        // The process can return just the low byte: 1062 becomes 38, while 87 fits and stays 87.
        EXPECT_EQ(answer.exitStatus, step.error == "0" ? 0 : std::stoi(step.error) & 0xFF);
        if (!step.waitFor.empty()) {
            // The slow stop ends only when released.
            if (step.waitFor == "STOPPED") WriteFile(root.Path() / "testservice.release", "");
            // Starting answers with START_PENDING, so the next step must wait for RUNNING. A
            // failed wait ends the test, as the remaining steps would have no valid starting
            // point.
            ASSERT_TRUE(machine->WaitFor(kService, step.waitFor));
        }
    }
    // The handler saw exactly what passed the manager's checks.
    EXPECT_EQ(ControlLog(), "2 0\n3 0\n4 0\n200 0\n1 0\n1 0\n1 0\n");
    // START_PENDING is missing because the service itself doesn't report it, and the interrogate
    // and 200 steps add nothing because their handler branches report no state.
    EXPECT_EQ(machine->ReportedStates(kService),
              (std::vector<std::string>{"RUNNING", "PAUSED", "RUNNING", "STOP_PENDING", "STOPPED", "RUNNING",
                                        "STOP_PENDING", "STOPPED", "RUNNING", "STOP_PENDING", "STOPPED"}));
}

TEST_F(ServiceControlTest, ACrashLeaves1067AndTheFailureActionRestartsTheService) {
    ASSERT_EQ(machine->Tool({"create", kService, TestServiceCommand()})["error"], "0");
    // The first failure restarts the service after 200 ms, the second does nothing.
    ASSERT_EQ(machine->Tool({"failure", kService, "3600", "restart/200", "none/0"})["error"], "0");
    ASSERT_EQ(machine->Tool({"start", kService, "crash"})["error"], "0");
    // The service reports RUNNING before it crashes: the state alone may still be the first
    // start's, so the restart is waited for in the record, then the state it leaves.
    std::vector<nlohmann::json> record;
    std::vector<std::string> events;
    // Both lists are rebuilt on each poll, so after success they come from the same reading and an
    // index into one is valid in the other.
    ASSERT_TRUE(Orvena::Testing::Eventually([&] {
        record = machine->Record(kService);
        events.clear();
        for (const auto& line : record) events.push_back(line.value("event", ""));
        return std::find(events.begin(), events.end(), "restart") != events.end();
    }));
    // The restart carries no start parameters, so the service stays up the second time.
    ASSERT_TRUE(machine->WaitFor(kService, "RUNNING"));
    // Finds the first end in the record, which is the crash.
    const auto ended = std::find(events.begin(), events.end(), "ended");
    ASSERT_NE(ended, events.end());
    const auto& endLine = record[ended - events.begin()];
    // State 1 is STOPPED and 1067 is the Windows code for a process that ended unexpectedly. The
    // fallback values differ from the expected ones, so a missing field fails the check.
    EXPECT_EQ(endLine.value("state", 0u), 1u);
    EXPECT_EQ(endLine.value("win32", 0u), 1067u);
    EXPECT_FALSE(endLine.value("reportedStopped", true));
    EXPECT_NE(std::find(events.begin(), events.end(), "restart-scheduled"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "restart"), events.end());
    EXPECT_EQ(machine->Tool({"stop", kService, "--wait"})["state"], "STOPPED");
}

TEST_F(ServiceControlTest, DeviceEventsReachOnlyServicesThatRegistered) {
    ASSERT_EQ(machine->Tool({"create", kService, TestServiceCommand()})["error"], "0");
    ASSERT_EQ(machine->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(machine->WaitFor(kService, "RUNNING"));
    // No service has registered yet, so the arrival is accepted but reaches nobody.
    const auto before = machine->Tool({"device", "arrival"});
    EXPECT_EQ(before["services"], "0");
    // Control 130 makes the test service register for device events.
    ASSERT_EQ(machine->Tool({"control", kService, "130"})["error"], "0");
    const auto after = machine->Tool({"device", "removal"});
    EXPECT_EQ(after["service"], kService);
    EXPECT_EQ(after["error"], "0");
    // Power and session events: this service accepts neither.
    EXPECT_EQ(machine->Tool({"power", "suspend"})["services"], "0");
    EXPECT_EQ(machine->Tool({"session", "logon", "2"})["services"], "0");
    // Control 11 is the device event and 32772 (0x8004) the completed removal. The earlier arrival
    // would have left 32768 here.
    EXPECT_EQ(ControlLog(), "130 0\n11 32772\n");
}

TEST_F(ServiceControlTest, MachineShutdownStopsServicesAndEndsTheManager) {
    ASSERT_EQ(machine->Tool({"create", kService, TestServiceCommand()})["error"], "0");
    ASSERT_EQ(machine->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(machine->WaitFor(kService, "RUNNING"));
    const auto answer = machine->Tool({"shutdown"});
    EXPECT_EQ(answer["service"], kService);
    EXPECT_EQ(answer["state"], "STOPPED");
    EXPECT_EQ(answer["win32"], "0");
    // The manager must be gone before the last query; that query then gets 1722, the Windows code
    // for an unavailable server.
    EXPECT_EQ(machine->WaitForExit(), 0);
    // Control 5 is the shutdown control; no separate stop (1) is sent beside it.
    EXPECT_EQ(ControlLog(), "5 0\n");
    EXPECT_EQ(machine->Tool({"query"})["error"], "1722");
}

TEST_F(ServiceControlTest, AProcessStartedByHandGets1063) {
    // Run outside the manager, the service's dispatcher call fails. The status keeps only 39 of
    // 1063, so the full number is looked for in the output.
    const auto result = Orvena::Testing::RunProcess(ORV_TEST_SERVICE, {kService});
    EXPECT_EQ(result.exitStatus, 1063 & 0xFF);
    EXPECT_NE(result.output.find("1063"), std::string::npos);
}

TEST_F(ServiceControlTest, DefinitionsLiveInTheRegistry) {
    ASSERT_EQ(machine->Tool({"create", kService, TestServiceCommand(), "disabled"})["error"], "0");
    // The refused second create must not alter the first definition: it would have made the
    // service startable on demand, yet the next start still finds it disabled.
    EXPECT_EQ(machine->Tool({"create", kService, TestServiceCommand()})["error"], "1073");
    EXPECT_EQ(machine->Tool({"start", kService})["error"], "1058");
    EXPECT_EQ(machine->Tool({"start", "Nobody"})["error"], "1060");
    // A backslash separates registry keys, so it can't be part of a service name.
    EXPECT_EQ(machine->Tool({"create", "a\\b", TestServiceCommand()})["error"], "87");
    EXPECT_EQ(machine->Tool({"delete", kService})["error"], "0");
    EXPECT_EQ(machine->Tool({"query", kService})["error"], "1060");
    // The socket is the manager's alone.
    struct stat folder{}, socket{};
    ASSERT_EQ(::stat(Platform::Services::ManagerFolder().c_str(), &folder), 0);
    ASSERT_EQ(::stat(Platform::Services::ManagerSocketPath().c_str(), &socket), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(socket.st_mode & 0777, 0600u);
}

// On a machine whose clock runs fast, 30 s without a connection pass quickly.
TEST(ServiceControlFastClockTest, NoConnectionWithin30SecondsGives1053) {
    ScopedPlatformRoot root;
    // The clock file has to exist before the manager starts, which the fixture's SetUp would not
    // allow.
    WriteFile(root.Path() / "machine" / "clockspeed", "100");
    ServiceMachine machine(ORV_SERVICE_MANAGER, ORV_SERVICE_CONTROL, {"--connect-wait=30"});
    // This program sleeps forever without connecting, so the start can end only through the
    // connect wait.
    ASSERT_EQ(machine.Tool({"create", kService, TestServiceCommand("--no-dispatcher")})["error"], "0");
    const auto answer = machine.Tool({"start", kService});
    EXPECT_EQ(answer["error"], "1053");
    ASSERT_TRUE(machine.WaitFor(kService, "STOPPED"));
    // The failure stays in the service's status after the start command has returned.
    EXPECT_EQ(machine.Tool({"query", kService})["win32"], "1053");
}

TEST(ServiceControlAutomaticTest, AutomaticServicesStartWithTheManager) {
    ScopedPlatformRoot root;
    {
        // The inner scope ends the first manager before the second one starts on the same root.
        ServiceMachine machine(ORV_SERVICE_MANAGER, ORV_SERVICE_CONTROL);
        ASSERT_EQ(machine.Tool({"create", kService, TestServiceCommand(), "auto"})["error"], "0");
        // Creating an automatic service doesn't start it.
        EXPECT_EQ(machine.Tool({"query", kService})["state"], "STOPPED");
    }
    ServiceMachine booted(ORV_SERVICE_MANAGER, ORV_SERVICE_CONTROL);
    // No start command was given, so RUNNING shows that the new manager found the stored
    // definition and acted on it.
    EXPECT_TRUE(booted.WaitFor(kService, "RUNNING"));
}

}  // namespace
