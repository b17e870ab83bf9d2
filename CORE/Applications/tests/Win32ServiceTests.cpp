/*
 * Runs a service host as a real process on a simulated service machine and checks how it answers
 * starts, controls, signals and slow stops. The fixture puts files under a scoped root, creates
 * the service and starts it; a test then drives it through the machine's tool. The outcome is read
 * from four places: the tool's answers, the manager's record, the recording the application
 * writes, and the agent log. Files that steer the host must be written before the start.
 */
#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "CORE/Applications/Service/Win32Service.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/ServiceMachine.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Services/ServiceChannel.h"

namespace {

using namespace std::chrono_literals;
using Orvena::Common::Paths;
using Orvena::CORE::Win32Service;
using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::ServiceMachine;
using Orvena::Testing::WriteFile;

const std::string kService = "Orvena Agent OCORE Service";

// Worked out at each call, because each test has its own platform root and a constant would be
// resolved before any root exists.
std::filesystem::path AgentLog() { return std::filesystem::path(Paths(Paths::Logs, true).AppData()) / "Orvena.Agent.log"; }

// A missing file reads as empty text, so a wait may begin before the host has created the file.
std::string ReadIfThere(const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

// Waits (real time, the bound scaled) until `path` holds `text`.
bool WaitForText(const std::filesystem::path& path, const std::string& text, std::chrono::seconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(timeout);
    while (std::chrono::steady_clock::now() < until) {
        // The file is read whole in each round, so a text caught half written is found in a later
        // one.
        if (ReadIfThere(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A machine with the service manager and the host with a recording application installed as
// the agent's service; `clockSpeed` > 1 makes the machine's clock run that much faster.
class ServiceHostTest : public ::testing::Test {
protected:
    // Derived fixtures override this to install with another clock speed, or to install nothing.
    void SetUp() override { Install(ORV_RECORDING_HOST); }

    // The assertion at the end is fatal: when the service cannot be created during SetUp, gtest
    // does not run the test body.
    void Install(const std::string& program, unsigned clockSpeed = 1) {
        // Written before the machine object is made, so the speed is in place from its beginning.
        // At speed 1 no file is written.
        if (clockSpeed > 1) WriteFile(root.Path() / "machine" / "clockspeed", std::to_string(clockSpeed));
        // The host's application runs only where the agent finds its configuration file.
        WriteFile(Paths(Paths::Configuration, false).LogFile(), "");
        machine = std::make_unique<ServiceMachine>(ORV_SERVICE_MANAGER, ORV_SERVICE_CONTROL);
        // The quotes are part of the stored command, so a program path with spaces stays one word.
        ASSERT_EQ(machine->Tool({"create", kService, "\"" + program + "\""})["error"], "0");
    }

    // RUNNING alone does not show that the application exists, since the host reports it before
    // creating one. The second wait, for OnInit in the recording, makes sure that later controls
    // meet a live application.
    void StartAndWaitForApplication(const std::vector<std::string>& parameters = {}) {
        std::vector<std::string> command{"start", kService};
        command.insert(command.end(), parameters.begin(), parameters.end());
        ASSERT_EQ(machine->Tool(command)["error"], "0");
        ASSERT_TRUE(machine->WaitFor(kService, "RUNNING"));
        ASSERT_TRUE(WaitForText(Recording(), "OnInit"));
    }

    std::filesystem::path Recording() const { return root.Path() / "recording.log"; }

    // Declared before `machine`, so it is destroyed after it and the folder outlives the machine
    // that works in it.
    ScopedPlatformRoot root;
    // A pointer, because the machine may be made only after Install has written its files.
    std::unique_ptr<ServiceMachine> machine;
};

TEST_F(ServiceHostTest, ControlsReachTheApplicationOnItsThreadInOrder) {
    StartAndWaitForApplication();
    struct Step {
        std::vector<std::string> command;
        std::string error;
        std::string state;  // empty: not looked at
    };
    // The codes 128 and 255 are the two ends of the range the handler accepts for the service's
    // own use; they change no state and leave no line in the recording.
    const std::vector<Step> steps{
        {{"pause", kService}, "0", "PAUSED"},
        {{"continue", kService}, "0", "RUNNING"},
        {{"interrogate", kService}, "120", ""},
        {{"control", kService, "128"}, "0", "RUNNING"},
        {{"control", kService, "255"}, "0", "RUNNING"},
        {{"session", "logon", "2"}, "0", ""},
        {{"session", "unlock", "2"}, "0", ""},
        {{"session", "logon", "none"}, "0", ""},
        {{"power", "suspend"}, "0", ""},
        {{"device", "arrival"}, "0", ""},
        {{"power", "resume"}, "0", ""},
        {{"stop", kService, "--wait"}, "0", "STOPPED"},
    };
    for (const Step& step : steps) {
        // Names the command in a failure message. The checks below are not fatal, so one wrong
        // answer does not hide the later steps.
        SCOPED_TRACE(::testing::PrintToString(step.command));
        const auto answer = machine->Tool(step.command);
        EXPECT_EQ(answer["error"], step.error) << answer.output;
        if (!step.state.empty()) {
            EXPECT_EQ(answer["state"], step.state) << answer.output;
        }
    }
    // Running at once; stopped only after the application was destroyed.
    EXPECT_EQ(machine->ReportedStates(kService),
              (std::vector<std::string>{"RUNNING", "PAUSE_PENDING", "PAUSED", "CONTINUE_PENDING", "RUNNING",
                                        "STOP_PENDING", "STOPPED"}));
    // The whole file is compared, so an extra callback fails too. Of the three session events just
    // the logon of session 2 gets through, as "6 2"; the unlock and the logon without a session
    // leave no line. Suspend, arrival and resume give 4, the hardware line and 7, in the order
    // sent.
    EXPECT_EQ(ReadFile(Recording()),
              "OnInit service-thread\n"
              "OnSessionChange 6 2 service-thread\n"
              "OnPowerEvent 4 service-thread\n"
              "OnHardwareChanged service-thread\n"
              "OnPowerEvent 7 service-thread\n"
              "Stop service-thread\n"
              "destroyed while STOP_PENDING service-thread\n");
    // The log tells the three session events apart: one passed on, one valid but unused, one not
    // valid.
    const std::string log = ReadFile(AgentLog());
    EXPECT_NE(log.find("Session event caught 6 valid SessionLogon"), std::string::npos);
    EXPECT_NE(log.find("Session event caught 8 valid but not used"), std::string::npos);
    EXPECT_NE(log.find("Session event caught 6 not valid "), std::string::npos);
}

TEST_F(ServiceHostTest, SigtermStopsLikeTheStopControl) {
    StartAndWaitForApplication();
    const auto pid = std::stoi(machine->Tool({"query", kService})["pid"]);
    // Guards the kill below: a pid of 0 or less would signal a whole process group, with 0 the
    // test's own.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(machine->WaitFor(kService, "STOPPED"));
    EXPECT_EQ(machine->Tool({"query", kService})["win32"], "0");
    EXPECT_EQ(machine->ReportedStates(kService), (std::vector<std::string>{"RUNNING", "STOP_PENDING", "STOPPED"}));
    // Both lines are searched as one text, so nothing may be recorded between the stop and the
    // destruction.
    EXPECT_NE(ReadFile(Recording()).find("Stop service-thread\ndestroyed while STOP_PENDING"), std::string::npos);
}

TEST_F(ServiceHostTest, StartParametersActAsOnTheCommandLine) {
    // Put there before the start, so that its absence afterwards proves the reset.
    WriteFile(AgentLog(), "a line from an earlier run\n");
    StartAndWaitForApplication({"--reset-log", "--log-level=7"});
    EXPECT_EQ(ReadFile(std::filesystem::path(Paths(Paths::Logs, true).AppData()) / "LogLevel.log"), "7");
    EXPECT_EQ(ReadFile(AgentLog()).find("a line from an earlier run"), std::string::npos);
    EXPECT_EQ(machine->Tool({"stop", kService, "--wait"})["state"], "STOPPED");
}

TEST_F(ServiceHostTest, ControlBurstsDuringAStopAreAllAnswered) {
    StartAndWaitForApplication();
    // Each sender starts one request further on and wraps round: sender 0 sends entries 0 to 3,
    // sender 4 sends 4 to 7, sender 5 sends 5, 6, 7 and 0. The last entry, the stop, is thus sent
    // by senders 4 and 5 amid the other traffic.
    const std::vector<nlohmann::json> requests{
        {{"op", "control"}, {"name", kService}, {"code", 4}},   {{"op", "control"}, {"name", kService}, {"code", 2}},
        {{"op", "control"}, {"name", kService}, {"code", 3}},   {{"op", "control"}, {"name", kService}, {"code", 200}},
        {{"op", "power"}, {"event", 10}},                       {{"op", "device"}, {"event", 0x8000}},
        {{"op", "session"}, {"event", 5}, {"session", 3}},      {{"op", "control"}, {"name", kService}, {"code", 1}},
    };
    std::vector<std::future<void>> senders;
    for (int sender = 0; sender < 6; ++sender) {
        // `requests` may be captured by reference because the futures are collected before it goes
        // out of scope; `sender` changes with the loop and is copied.
        senders.push_back(std::async(std::launch::async, [&requests, sender] {
            for (int round = 0; round < 4; ++round) {
                const auto answer = Platform::Services::AskManager(requests[(sender + round) % requests.size()]);
                EXPECT_NE(answer.value("error", 0u), 1722u);
            }
        }));
    }
    // Sent while the six senders may still be at work, so it must be accepted even when one of
    // their stops came first. The default of 1 makes an answer without "error" fail.
    EXPECT_EQ(Platform::Services::AskManager({{"op", "control"}, {"name", kService}, {"code", 1}}).value("error", 1u),
              0u);
    for (auto& sender : senders) sender.get();
    ASSERT_TRUE(machine->WaitFor(kService, "STOPPED"));
    // The host survived the burst: it reported its own stop and ended normally.
    EXPECT_EQ(machine->Tool({"query", kService})["win32"], "0");
    // Without this flag a record that has no "ended" line would pass unchecked.
    bool ended = false;
    for (const auto& line : machine->Record(kService)) {
        if (line.value("event", "") == "ended") {
            ended = true;
            EXPECT_EQ(line.value("exitCode", 1u), 0u);
            EXPECT_TRUE(line.value("reportedStopped", false));
        }
    }
    EXPECT_TRUE(ended);
    // First and last occurrence coincide, so the several stops led to no more than one Stop call.
    EXPECT_EQ(ReadFile(Recording()).find("Stop service-thread"), ReadFile(Recording()).rfind("Stop service-thread"));
}

// On a machine whose clock runs 20 times faster, 2 minutes pass in 6 s.
class SlowStopTest : public ServiceHostTest {
protected:
    void SetUp() override { Install(ORV_RECORDING_HOST, 20); }

    // Needs a running service that cannot finish its stop. The stop is sent without waiting, so
    // the answer shows STOP_PENDING; later the query must give 1067 where an orderly stop gives 0.
    void ExpectEndedAfterTwoMinutes() {
        ASSERT_EQ(machine->Tool({"stop", kService})["state"], "STOP_PENDING");
        ASSERT_TRUE(machine->WaitFor(kService, "STOPPED", 10 * 60 * 1000));
        EXPECT_EQ(machine->Tool({"query", kService})["win32"], "1067");
        const std::string log = ReadFile(AgentLog());
        EXPECT_NE(log.find("the application did not stop properly, however the service will be closed"),
                  std::string::npos);
        EXPECT_NE(log.find("Terminate called"), std::string::npos);
        // The stop took two of the machine's minutes, not less.
        std::int64_t stopAt = 0, endAt = 0;
        for (const auto& line : machine->Record(kService)) {
            if (line.value("event", "") == "status" && line.value("state", 0u) == 3u) stopAt = line.value("time", 0ll);
            if (line.value("event", "") == "ended") endAt = line.value("time", 0ll);
        }
        // Milliseconds of the machine's clock: a stop at 5,000 and an end at 125,000 just pass, an
        // end at 124,999 fails.
        EXPECT_GE(endAt - stopAt, 120'000);
    }
};

TEST_F(SlowStopTest, AHungTeardownEndsTheProcessTwoMinutesAfterTheStop) {
    // Must be there before the application starts, as it tells it to hang in its stop.
    WriteFile(root.Path() / "recording-behaviour", "hang-stop");
    StartAndWaitForApplication();
    ExpectEndedAfterTwoMinutes();
}

TEST_F(SlowStopTest, AStopWhileStartPausedEndsTheProcessTwoMinutesLater) {
    // The fixture's start helper is no use here: it waits for OnInit, which a host that is started
    // paused does not reach.
    ASSERT_EQ(machine->Tool({"start", kService, "--start-paused"})["error"], "0");
    ASSERT_TRUE(machine->WaitFor(kService, "RUNNING"));
    ExpectEndedAfterTwoMinutes();
    // The application was never created.
    EXPECT_EQ(ReadIfThere(Recording()), "");
}

class AgentServiceTest : public ServiceHostTest {
protected:
    // Installs nothing and writes no configuration file; the tests below depend on its absence.
    void SetUp() override {}
};

TEST_F(AgentServiceTest, WithoutConfigurationTheAgentStopsAtOnceWith1066) {
    machine = std::make_unique<ServiceMachine>(ORV_SERVICE_MANAGER, ORV_SERVICE_CONTROL);
    ASSERT_EQ(machine->Tool({"create", kService, std::string("\"") + ORV_AGENT_EXECUTABLE + "\""})["error"], "0");
    ASSERT_EQ(machine->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(machine->WaitFor(kService, "STOPPED"));
    const auto answer = machine->Tool({"query", kService});
    EXPECT_EQ(answer["win32"], "1066");
    EXPECT_EQ(answer["specific"], "-1");
    // No STOP_PENDING in between: the agent gives up by itself, without a stop control.
    EXPECT_EQ(machine->ReportedStates(kService), (std::vector<std::string>{"RUNNING", "STOPPED"}));
    for (const auto& line : machine->Record(kService)) {
        if (line.value("event", "") == "ended") {
            // The failure is carried by the reported service status; the process itself still ends
            // with 0.
            EXPECT_EQ(line.value("exitCode", 1u), 0u);
        }
    }
    EXPECT_NE(ReadFile(AgentLog()).find("UNABLE TO FIND CONFIGURATION FILE"), std::string::npos);
}

TEST_F(AgentServiceTest, StartedByHandTheAgentExitsWith1063) {
    const auto result = Orvena::Testing::RunProcess(ORV_AGENT_EXECUTABLE, {});
    // An exit status keeps the low eight bits: 1063 - 4 * 256 = 39. The full number is found in
    // the log.
    EXPECT_EQ(result.exitStatus, 39);
    EXPECT_NE(ReadFile(AgentLog()).find("Exit code 1063"), std::string::npos);
}

// Calls the handler directly, without a machine, and tests both sides of each edge: 127 and 128,
// 255 and 256.
TEST(ServiceCtrlHandlerTest, CodesOutsideTheTableGet120ExceptTheServicesOwn) {
    ScopedPlatformRoot root;
    for (const auto& [control, result] : std::vector<std::pair<Platform::DWORD, Platform::DWORD>>{
             {4, 120}, {12, 120}, {127, 120}, {128, 0}, {255, 0}, {256, 120}}) {
        EXPECT_EQ(Win32Service::ServiceCtrlHandlerCallBack(control, 0, nullptr, nullptr), result) << control;
    }
}

}  // namespace
