// The agent executable end to end on a fresh machine with a test node: as a service of the
// machine's service control manager, as "service-nosvc" and as the one-shot inventory run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "Platform/AgentCommon/HostInfoProvider.h"
#include "Platform/TestSupport/ServiceMachine.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using Orvena::Testing::ServiceMachine;

constexpr const char* kService = "Orvena Agent OCORE Service";

std::filesystem::path AgentLogFile() {
    return std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "Orvena.Agent.log";
}

std::string AgentLog() {
    const auto file = AgentLogFile();
    return std::filesystem::exists(file) ? Orvena::Testing::ReadFile(file) : std::string();
}

std::size_t CountIn(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

bool AgentLogged(const std::string& text, std::size_t times = 1, std::chrono::milliseconds limit = 120s) {
    return Eventually([&] { return CountIn(AgentLog(), text) >= times; }, limit);
}

class ServiceRunTest : public ::testing::Test {
public:
    void SetUp() override {
        // Detail lines stay in the agent's log after its registration has set the level again.
        Orvena::Testing::WriteFile(std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log",
                                   "7");
        machine.Configure(settings);
        CoreMachine::InstallModule(kRecordingModule);
        // Every program of the machine runs ten times faster: the start-up's 5 s polls pass quickly.
        Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");
    }
    void TearDown() override {
        if (!HasFailure()) return;
        // The start and the end of the log: a failed stop shows at its end.
        const std::string log = AgentLog();
        std::cerr << "Agent log:\n" << log.substr(0, 30000) << "\n...\n"
                  << (log.size() > 60000 ? log.substr(log.size() - 30000) : log.substr(std::min<std::size_t>(log.size(), 30000)))
                  << std::endl;
    }

    // `prefix`: arguments before the agent's path on the service's command line (a program that
    // starts the agent in a changed environment).
    void Install(std::vector<std::string> managerArguments = {}, const std::vector<std::string>& prefix = {}) {
        services = std::make_unique<ServiceMachine>(ORV_SERVICE_MANAGER, ORV_SERVICE_CONTROL, std::move(managerArguments));
        std::string commandLine;
        for (const auto& argument : prefix) commandLine += "\"" + argument + "\" ";
        commandLine += std::string("\"") + ORV_AGENT_EXECUTABLE + "\"";
        ASSERT_EQ(services->Tool({"create", kService, commandLine})["error"], "0");
    }

    std::vector<nlohmann::json> Ended() const {
        std::vector<nlohmann::json> ended;
        for (const auto& line : services->Record(kService)) {
            if (line.value("event", "") == "ended") ended.push_back(line);
        }
        return ended;
    }

    CoreMachine machine;
    CoreMachine::Settings settings;
    std::unique_ptr<ServiceMachine> services;
};

TEST_F(ServiceRunTest, TheServiceRegistersStartsAnswersEventsAndStopsCleanly) {
    Install();
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(services->WaitFor(kService, "RUNNING"));
    ASSERT_TRUE(AgentLogged("OCORE Agent started"));
    EXPECT_GE(machine.RegisterRequests(), 1u);
    {
        auto check = std::make_shared<DataBase>(AgentDataBaseFile());
        ASSERT_TRUE(check->Open());
        EXPECT_TRUE(Common::AgentData(check, "REGISTERMANAGER").GetDateTime("LastRegistredDate").has_value());
        EXPECT_TRUE(Common::AgentData(check, "DATA").GetDateTime("CORE_INIT").has_value());
    }

    ASSERT_EQ(services->Tool({"session", "logon", "2"})["error"], "0");
    EXPECT_TRUE(AgentLogged("Session event Logon"));
    ASSERT_EQ(services->Tool({"session", "lock", "2"})["error"], "0");
    EXPECT_TRUE(AgentLogged("Session event caught 4 valid "));
    EXPECT_EQ(CountIn(AgentLog(), "Session event Logon"), 1u);

    ASSERT_EQ(services->Tool({"stop", kService, "--wait"})["error"], "0");
    ASSERT_TRUE(services->WaitFor(kService, "STOPPED"));
    const auto states = services->ReportedStates(kService);
    const auto pending = std::find(states.begin(), states.end(), "STOP_PENDING");
    ASSERT_NE(pending, states.end());
    EXPECT_NE(std::find(pending, states.end(), "STOPPED"), states.end());
    ASSERT_TRUE(Eventually([&] { return !Ended().empty(); }, 60s));
    EXPECT_EQ(Ended().front().value("exitCode", -1), 0);
    EXPECT_TRUE(AgentLogged("OCORE Agent stoppped"));
}

TEST_F(ServiceRunTest, AMachineShutdownStopsTheServiceTheSameWay) {
    // The machine runs ten times faster, but the user-session channel's reads end on real
    // time: the shutdown waits the 20 s of a machine at normal speed.
    Install({"--shutdown-wait=200"});
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(AgentLogged("OCORE Agent started"));
    services->Tool({"shutdown"});
    EXPECT_EQ(services->WaitForExit(), 0);
    const auto states = services->ReportedStates(kService);
    EXPECT_NE(std::find(states.begin(), states.end(), "STOPPED"), states.end());
    EXPECT_TRUE(AgentLogged("OCORE Agent stoppped"));
    EXPECT_FALSE(AgentLog().find("Power event caught without CoreBase Module") != std::string::npos);
}

TEST_F(ServiceRunTest, WithoutNodeAndProfileAStopDuringTheFirstRegistrationEndsTheServiceAtOnce) {
    settings.nodes = {kSilentNode};
    // No profile stored: the agent waits for its first registration without limit.
    machine.Configure(settings);
    Install();
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(AgentLogged("Orvena::CORE::CoreService::FirstRegisterToConserver"));
    // The wait would go on for ever; a stop that ends it takes a second or two on an idle
    // machine, and the bound leaves room for a machine ten times slower.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(services->Tool({"stop", kService, "--wait"})["error"], "0");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    EXPECT_FALSE(AgentLogged("OCORE Agent started", 1, 100ms));
    EXPECT_TRUE(AgentLogged("OCORE Agent stoppped"));
}

// The node's rules for the configuration file (kind 2): its HEAD announces `size` bytes of a file
// newer than any stored one; its GET answers `get`, once, and 404 after that.
json ConfigurationRules(const std::string& size, json get) {
    const std::string file = "/node/CommunicationNodeV2/File/2/";
    get["method"] = "GET";
    get["prefix"] = file;
    get["count"] = 1;
    return json::array(
        {RegisterRule(200, RegisterAnswer(true)), get, {{"method", "GET"}, {"prefix", file}, {"status", 404}},
         {{"method", "HEAD"},
          {"prefix", file},
          {"headers", json::array({json::array({"Content-Disposition",
                                                "attachment; filename=profile.xml; size=" + size +
                                                    "; modification-date=\"Wed, 12 Feb 2035 16:29:51 GMT\""})})}}});
}

std::size_t ConfigurationGets(const CoreMachine& machine) {
    std::size_t gets = 0;
    for (const auto& record : machine.node->Records()) {
        gets += record.value("method", "") == "GET" &&
                record.value("target", "").starts_with("/node/CommunicationNodeV2/File/2/");
    }
    return gets;
}

// Starts the service against a node whose configuration file is `size` bytes long by its HEAD and
// whose first GET of it answers `get`, on a clock 100 times faster (the start-up's thirty
// configuration tries, each spaced by the node link, pass in seconds); true once the start-up has
// ended ("OCORE Agent started"). The service stays up: on a clock this fast a stop's watchdog would
// not wait for a loaded machine, and the manager's end takes it down.
bool StartWithConfiguration(ServiceRunTest& test, const std::string& size, json get) {
    Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "100");
    test.machine.node->SetScript(Script(ConfigurationRules(size, std::move(get))));
    test.Install();
    return test.services->Tool({"start", kService})["error"] == "0" && AgentLogged("OCORE Agent started");
}

// A node that sends the configuration 2 bytes a second, without end, holds the first
// configuration try only until the download's deadline (300 s for the 16 MB its HEAD announces,
// 3 s here); the try fails, the next follows, and the start-up goes on.
TEST_F(ServiceRunTest, AConfigurationSentWithoutEndFailsItsTryAtTheDeadlineAndTheStartUpGoesOn) {
    ASSERT_TRUE(StartWithConfiguration(*this, "16000000", {{"trickle", 2}}));
    EXPECT_TRUE(AgentLogged("failed: the transfer passed its deadline of 300 s on the whole download", 1, 1s));
    EXPECT_GE(ConfigurationGets(machine), 2u) << "the next try followed";
}

// A HEAD that announces more than the agent takes of a configuration is refused there, in a line
// naming both sizes: nothing is fetched, at any try.
TEST_F(ServiceRunTest, AConfigurationAnnouncedLargerThanTheAgentTakesIsNeverFetched) {
    ASSERT_TRUE(StartWithConfiguration(*this, "20000000", {{"bodySize", 20000000}}));
    EXPECT_TRUE(AgentLogged("with 20000000 bytes, more than the 16777216 bytes the agent takes of such a file: it is "
                            "not downloaded",
                            1, 1s));
    EXPECT_EQ(ConfigurationGets(machine), 0u);
}

// A stop while the node answers a register 1 byte a second ends that exchange: the service
// reports STOPPED and ends with 0 within seconds, instead of the two minutes that end in an abort.
TEST_F(ServiceRunTest, AStopDuringARegisterAnsweredOneByteASecondEndsTheServiceCleanly) {
    json slow = RegisterRule(200, RegisterAnswer(true));
    slow["trickle"] = 1;
    slow["trickleHead"] = true;
    machine.node->SetScript(Script({slow}));
    Install();
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(Eventually([&] { return machine.RegisterRequests() >= 1; }, 120s));
    ASSERT_EQ(services->Tool({"stop", kService, "--wait"})["error"], "0");
    ASSERT_TRUE(services->WaitFor(kService, "STOPPED"));
    ASSERT_TRUE(Eventually([&] { return !Ended().empty(); }, 60s));
    EXPECT_EQ(Ended().front().value("exitCode", -1), 0);
    EXPECT_TRUE(AgentLogged("ended: the agent stops"));
    EXPECT_FALSE(AgentLogged("the application did not stop properly", 1, 100ms));
}

// The lines of `log` from `from` on that hold `fragment`.
std::size_t LinesFrom(const std::string& log, std::size_t from, const std::string& fragment) {
    std::istringstream lines(log.substr(std::min(from, log.size())));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(fragment) != std::string::npos;
    return count;
}

// Starts the service with the lookups that never answer preloaded: lookups of names under
// "unanswered.test" wait, and each is written to `lookups` as it begins.
void InstallWithUnansweredNames(ServiceRunTest& test, const std::filesystem::path& lookups) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The preloaded library comes before the sanitizer's runtime, which would refuse to run.
    const std::string asanOptions =
        std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") + "verify_asan_link_order=0";
    test.Install({}, {"/usr/bin/env", std::string("LD_PRELOAD=") + ORV_UNANSWERED_NAMES,
                      "ORV_UNANSWERED_NAMES_LOG=" + lookups.string(), asanOptions});
}

// Stops the service and checks that it ended cleanly: STOPPED, exit 0, and from `from` on in
// its log, one line at the information level that tells the exchange the stop ended and no
// failure line.
void StopCleanly(ServiceRunTest& test, std::size_t from, const std::string& endedLine) {
    ASSERT_EQ(test.services->Tool({"stop", kService, "--wait"})["error"], "0");
    ASSERT_TRUE(test.services->WaitFor(kService, "STOPPED"));
    ASSERT_TRUE(Eventually([&] { return !test.Ended().empty(); }, 60s));
    EXPECT_EQ(test.Ended().front().value("exitCode", -1), 0);
    ASSERT_TRUE(AgentLogged("OCORE Agent stoppped"));
    const std::string log = AgentLog();
    EXPECT_EQ(LinesFrom(log, from, endedLine), 1u) << log.substr(std::min(from, log.size()));
    EXPECT_EQ(LinesFrom(log, from, "ERR  "), 0u) << log.substr(std::min(from, log.size()));
    EXPECT_EQ(LinesFrom(log, from, "WRN  "), 0u) << log.substr(std::min(from, log.size()));
    EXPECT_FALSE(AgentLogged("the application did not stop properly", 1, 100ms));
}

// The node is named by a host name whose name servers never answer: a stop while the
// registration waits for the lookup ends the service at once, cleanly, in one line.
TEST_F(ServiceRunTest, AStopDuringANameLookupThatNeverAnswersEndsTheServiceCleanly) {
    const std::string node = "https://node.unanswered.test:8443/node";
    settings.nodes = {node};
    machine.Configure(settings);
    const std::filesystem::path lookups = machine.log.Root() / "unanswered-lookups";
    InstallWithUnansweredNames(*this, lookups);
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(Eventually([&] {
        return std::filesystem::exists(lookups) && Orvena::Testing::ReadFile(lookups).find("node.unanswered.test") !=
                                                       std::string::npos;
    }, 120s));
    const auto begin = std::chrono::steady_clock::now();
    StopCleanly(*this, AgentLog().size(), "Register with node " + node + " ended: the agent stops");
    // The stop's bound is a fraction of a second; this leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, Orvena::Testing::Scaled(20s));
}

// A stop while the start-up's configuration round waits for the node's answer about the
// configuration file: the round ends with the exchange, told in one line, and nothing is logged
// as a failure (no "start without configuration").
TEST_F(ServiceRunTest, AStopDuringTheStartUpsConfigurationRoundLogsNoFailure) {
    const std::string file = "/node/CommunicationNodeV2/File/2/";
    machine.node->SetScript(
        Script({RegisterRule(200, RegisterAnswer(true)), {{"method", "HEAD"}, {"prefix", file}, {"action", "stall"}}}));
    Install();
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(Eventually([&] {
        for (const auto& record : machine.node->Records())
            if (record.value("method", "") == "HEAD" && record.value("target", "").starts_with(file)) return true;
        return false;
    }, 120s));
    StopCleanly(*this, AgentLog().size(), "exchange with node " + machine.NodeUrl() + " ended: the agent stops");
    EXPECT_FALSE(AgentLogged("This agent will start without configuration", 1, 100ms));
}

// The wall clock set back five hours for the agent alone, while it runs (libfaketime in its
// environment, reading the offset from a file at every look; the monotonic clock stays true),
// then a stop: every wait the stop must end is measured on the monotonic clock, so the service
// stops with 0 as on any other day.
TEST_F(ServiceRunTest, AStopAfterTheWallClockWasSetBackHoursEndsTheServiceCleanly) {
    const std::filesystem::path library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!std::filesystem::exists(library)) GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps.sh)";
    const std::filesystem::path offset = machine.log.Root() / "wall-clock-offset";
    Orvena::Testing::WriteFile(offset, "+0\n");
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The preloaded library comes before the sanitizer's runtime, which would refuse to run.
    const std::string asanOptions =
        std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") + "verify_asan_link_order=0";
    Install({}, {"/usr/bin/env", "LD_PRELOAD=" + library.string(), "FAKETIME_TIMESTAMP_FILE=" + offset.string(),
                 "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", asanOptions});
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(services->WaitFor(kService, "RUNNING"));
    ASSERT_TRUE(AgentLogged("OCORE Agent started"));
    Orvena::Testing::WriteFile(offset, "-5h\n");
    // The channel's reader waits a second or two at a time: the next waits begin on the clock
    // set back.
    ASSERT_TRUE(AgentLogged("Nothing to read in", CountIn(AgentLog(), "Nothing to read in") + 2, 60s));
    // The agent's log is stamped with its wall clock: the latest lines are hours older than the
    // start-up's end.
    const auto stampOf = [](const std::string& log, std::size_t at) {
        const auto lineStart = log.rfind('\n', at);
        return log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 19);
    };
    const std::string log = AgentLog();
    const std::string lastLine = log.substr(0, log.size() - 1);
    EXPECT_LT(stampOf(log, lastLine.rfind("Nothing to read in")), stampOf(log, log.find("OCORE Agent started")));
    ASSERT_EQ(services->Tool({"stop", kService, "--wait"})["error"], "0");
    ASSERT_TRUE(services->WaitFor(kService, "STOPPED"));
    ASSERT_TRUE(Eventually([&] { return !Ended().empty(); }, 60s));
    EXPECT_EQ(Ended().front().value("exitCode", -1), 0);
    EXPECT_FALSE(AgentLogged("the application did not stop properly", 1, 100ms));
}

TEST_F(ServiceRunTest, AChangedHardwareResetsTheDatabaseAndTheServiceRestartsOnANewOne) {
    Install();
    ASSERT_EQ(services->Tool({"failure", kService, "3600", "restart/100"})["error"], "0");
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(AgentLogged("OCORE Agent started"));
    ASSERT_EQ(services->Tool({"stop", kService, "--wait"})["error"], "0");
    ASSERT_TRUE(services->WaitFor(kService, "STOPPED"));

    Orvena::Testing::SmbiosMachine other;
    other.systemSerial = "SYS-2";
    Orvena::Testing::WriteSmbiosFixture(other);
    const auto inventory = std::filesystem::path(Common::Paths(Common::Paths::Database, true).AppData()) /
                           (Common::HostInfoProvider::GetHostName() + ".jsonokt");
    Orvena::Testing::WriteFile(inventory, "{}");
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(AgentLogged("Hardware Hash Changed"));
    ASSERT_TRUE(Eventually([&] { return Ended().size() >= 2; }, 60s));
    EXPECT_EQ(Ended()[1].value("exitCode", -1), 1);
    EXPECT_FALSE(std::filesystem::exists(inventory));
    // Started again by the failure action, on a database of its own: the hash is new to it.
    ASSERT_TRUE(Eventually(
        [&] {
            const std::string log = AgentLog();
            const auto changed = log.find("Hardware Hash Changed");
            return changed != std::string::npos && log.find("OCORE Agent started", changed) != std::string::npos;
        },
        120s));
    EXPECT_EQ(CountIn(AgentLog(), "Hardware Hash Changed"), 1u);
    ASSERT_TRUE(services->WaitFor(kService, "RUNNING"));
    ASSERT_EQ(services->Tool({"stop", kService, "--wait"})["error"], "0");
}

TEST_F(ServiceRunTest, ACorruptDatabaseIsRecreatedBeforeTheStart) {
    {
        std::ofstream garbage(AgentDataBaseFile(), std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 8192; ++i) garbage.put(static_cast<char>((i * 7919) % 251));
    }
    const auto result = Orvena::Testing::RunProcess("/usr/bin/sqlite3", {AgentDataBaseFile(), "PRAGMA integrity_check;"});
    ASSERT_NE(result.output.find("not a database"), std::string::npos) << result.output;
    Install();
    ASSERT_EQ(services->Tool({"start", kService})["error"], "0");
    ASSERT_TRUE(AgentLogged("OCORE Agent started"));
    EXPECT_TRUE(AgentLog().find("Data Base V2 is Corrupt! Some data may be lost!") != std::string::npos);
    ASSERT_EQ(services->Tool({"stop", kService, "--wait"})["error"], "0");
    const auto stored =
        Orvena::Testing::RunProcess("/usr/bin/sqlite3", {AgentDataBaseFile(), "SELECT count(*) FROM DATA WHERE key='CORE_INIT';"});
    EXPECT_EQ(stored.exitStatus, 0) << stored.output;
    EXPECT_EQ(stored.output, "1\n");
}

// Runs the agent in `folder` as its current folder. Only the service host takes the framework
// down again; this run mode ends with it initialised, which the leak check would report as the
// process's exit code.
Orvena::Testing::ProcessResult RunAgentIn(const std::filesystem::path& folder, const std::string& mode) {
    return Orvena::Testing::RunProcess("/bin/sh",
                                       {"-c", "cd \"$0\" && exec \"$1\" \"$2\"", folder.string(), ORV_AGENT_EXECUTABLE, mode},
                                       {{"ASAN_OPTIONS", "detect_leaks=0"}}, 120);
}

TEST_F(ServiceRunTest, TheInventoryRunWritesItsDatabaseInTheCurrentFolderAndRunsTheInventoryOnce) {
    const std::filesystem::path folder = machine.log.Root() / "current";
    std::filesystem::create_directories(folder);
    const auto result = RunAgentIn(folder, "okt-inventory-mode");
    const auto log = std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "OKTInventory.log";
    ASSERT_TRUE(std::filesystem::exists(log));
    const std::string text = Orvena::Testing::ReadFile(log);
    EXPECT_EQ(result.exitStatus, 0) << result.output.substr(0, 20000) << "\n" << text.substr(0, 40000);
    EXPECT_TRUE(std::filesystem::exists(folder / "OKTInventory.dat"));
    EXPECT_NE(text.find("Starting Orvena OCORE Agent OKTInventory mode"), std::string::npos);
    EXPECT_NE(text.find("INVENTORY IS ON FILE SYSTEM"), std::string::npos);
    EXPECT_NE(text.find("error user-mode cannot perform this operation"), std::string::npos);
    EXPECT_EQ(text.find("Error generating OktInventory"), std::string::npos);
    const auto runs = machine.RecordedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value("code", 0), 1036);
}

TEST_F(ServiceRunTest, TheInventoryRunWithoutInventoryModuleEndsWithOne) {
    std::filesystem::remove(std::filesystem::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) /
                            (kRecordingModule + ".so"));
    const std::filesystem::path folder = machine.log.Root() / "current";
    std::filesystem::create_directories(folder);
    const auto result = RunAgentIn(folder, "okt-inventory-mode");
    EXPECT_EQ(result.exitStatus, 1) << result.output;
    const auto log = std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "OKTInventory.log";
    EXPECT_NE(Orvena::Testing::ReadFile(log).find("Error generating OktInventory"), std::string::npos);
}

TEST_F(ServiceRunTest, ServiceWithoutManagerStaysUpUntilASecondOneEndsIt) {
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::execl(ORV_AGENT_EXECUTABLE, ORV_AGENT_EXECUTABLE, "service-nosvc", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_TRUE(AgentLogged("OCORE Agent started"));
    std::this_thread::sleep_for(500ms);
    int status = 0;
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first agent stays up";

    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        ::execl(ORV_AGENT_EXECUTABLE, ORV_AGENT_EXECUTABLE, "service-nosvc", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const bool firstEnded = Eventually([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 60s);
    EXPECT_TRUE(firstEnded) << "the second agent ends the first";
    EXPECT_TRUE(AgentLogged("OCORE Agent started", 2));
    ::kill(second, SIGKILL);
    ::waitpid(second, &status, 0);
    if (!firstEnded) {
        ::kill(first, SIGKILL);
        ::waitpid(first, &status, 0);
    }
}

// The windowing toolkit comes only with the user-session library, which only a user session
// with a display loads: a service never maps either.
TEST_F(ServiceRunTest, TheServiceMapsNeitherTheWindowingToolkitNorTheUserSessionLibrary) {
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        ::execl(ORV_AGENT_EXECUTABLE, ORV_AGENT_EXECUTABLE, "service-nosvc", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const bool started = AgentLogged("OCORE Agent started");
    const std::string maps = Orvena::Testing::ReadFile("/proc/" + std::to_string(agent) + "/maps");
    ::kill(agent, SIGKILL);
    int status = 0;
    ::waitpid(agent, &status, 0);
    ASSERT_TRUE(started);
    ASSERT_NE(maps.find("Orvena.Agent.OCOREService"), std::string::npos) << maps;
    for (const char* library : {"/libwx_gtk", "/libgtk-", "/libgdk-", "/libX11", "/Orvena.Agent.UserSession"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
}

}  // namespace
}  // namespace Orvena::CORE::Testing
