#include "CORE/Business/CoreService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "CORE/Business/ConfigurationConstants.h"
#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Token.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using Common::ActionParameters;
using Common::ActionResponse;

// One run of a core action: its code and the codes and numbers of its parameters.
struct ActionRun {
    std::uint32_t code = 0;
    std::map<std::string, std::int64_t> numbers;
};

std::int64_t NumberOf(const Common::ActionParameterValue& value) {
    switch (value.which()) {
        case 1: return boost::get<std::uint32_t>(value);
        case 3: return boost::get<std::int32_t>(value);
        default: return -1000 - value.which();
    }
}

// The service core with the core actions the start-up and the system events run replaced by
// recording stand-ins; the first configuration answers what the test sets.
class TestCoreService : public CoreService {
public:
    using CoreBase::_actionSystem;
    using CoreBase::_communicationSystem;
    using CoreBase::_coreModule;
    using CoreBase::_dataBase;
    using CoreBase::_pendingDeprovision;
    using CoreBase::_registerManager;
    using CoreBase::_stopFlag;
    using CoreBase::CreateModuleDependecies;
    using CoreService::CheckFirstConfigurationOnRegisterError;
    using CoreService::FirstConfigurationProcess;
    using CoreService::LongestLateConfigurationPause;
    using CoreService::PostStart;

    // What the stand-ins record and answer. Queued actions may still run on the action system's
    // workers while this object is taken down: they share it.
    struct Recorder {
        std::mutex mutex;
        std::vector<ActionRun> runs;
        std::function<ActionResponse()> firstConfiguration = [] { return Answer(true); };
    };
    bool failCoreModule = false;

    static ActionResponse Answer(Common::ActionParameterValue first) {
        ActionResponse response;
        response.results.push_back({std::move(first)});
        return response;
    }

    // Set before the start-up or between runs, never while an action runs.
    void SetFirstConfiguration(std::function<ActionResponse()> answer) {
        std::lock_guard lock(_recorder->mutex);
        _recorder->firstConfiguration = std::move(answer);
    }
    std::vector<ActionRun> Runs() {
        std::lock_guard lock(_recorder->mutex);
        return _recorder->runs;
    }
    std::vector<std::uint32_t> Codes() {
        std::vector<std::uint32_t> codes;
        for (const ActionRun& run : Runs()) codes.push_back(run.code);
        return codes;
    }

    void CreateCoreModule() override {
        if (failCoreModule) throw std::runtime_error("the core module could not be made");
        CoreBase::CreateCoreModule();
        auto& actions = ModuleTestPeer::Actions(*_coreModule.Get());
        for (const std::uint32_t code : {512u, 521u, 32010u, 32012u, 32014u}) {
            actions[code] = [recorder = _recorder, code](ActionParameters& parameters) {
                ActionRun run{code, {}};
                for (const auto& [name, value] : parameters) run.numbers[name] = NumberOf(value);
                std::function<ActionResponse()> answer;
                {
                    std::lock_guard lock(recorder->mutex);
                    recorder->runs.push_back(run);
                    answer = recorder->firstConfiguration;
                }
                return code == 512 ? answer() : ActionResponse();
            };
        }
    }

private:
    std::shared_ptr<Recorder> _recorder = std::make_shared<Recorder>();
};

Common::SessionChangeDescription SessionEvent(std::uint32_t wtsCode, std::optional<std::uint32_t> session) {
    const std::uint32_t record[2] = {8, session.value_or(0)};
    return Common::SessionChangeDescription(wtsCode, session ? record : nullptr);
}

class CoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registration sets the level from this file again: keep every line.
        Orvena::Testing::WriteFile(std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log",
                                   "8");
        machine.Configure(settings);
        CoreMachine::InstallModule(kRecordingModule);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Agent log:\n" << machine.log.Text().substr(0, 60000) << std::endl;
    }

    // Stores the profile the configuration manager reports as current.
    static void StoreCurrentProfile() {
        auto dataBase = std::make_shared<DataBase>(AgentDataBaseFile());
        ASSERT_TRUE(dataBase->Open());
        ASSERT_TRUE(Common::AgentData(dataBase, "CONFIGURATION_MANAGER").SetInt64("CORE_CURRENT_PROFILE_ID", 7));
    }

    // The core with a first configuration that always fails, its registration loop registered and
    // asleep until its next cycle.
    static void StartRegistered(TestCoreService& core, Platform::ManualClock& clock) {
        core.SetFirstConfiguration([] { return TestCoreService::Answer(false); });
        core.CreateModuleDependecies();
        core.CreateCoreModule();
        core._registerManager->Start();
        ASSERT_TRUE(Eventually([&] { return core._registerManager->IsRegistered(); }));
        ASSERT_TRUE(clock.WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30))));
    }

    bool Logged(const std::string& text, std::chrono::milliseconds limit = 60s) {
        return Eventually([&] { return machine.log.Contains(text); }, limit);
    }

    CoreMachine machine;
    CoreMachine::Settings settings;
};

TEST_F(CoreServiceTest, StartsInStepOrderAnswersSystemEventsAndStops) {
    auto core = std::make_unique<TestCoreService>();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(Logged("OCORE Agent started"));
    ASSERT_TRUE(Eventually([] { return CoreBase::IsStarted(); }));

    const std::string log = machine.log.Text();
    std::size_t at = 0;
    for (const char* step : {"OCORE Agent starting", "Orvena::CORE::CoreService::MigrateLegacyData", "Create ActionSystem",
                             "Orvena::CORE::CoreService::FirstRegisterToConserver",
                             "Create core module this is the main module in the system",
                             "PostStart: About to launch UpdateConfigurationProcess",
                             "Orvena::CORE::CoreBase::AddCoreModuleToModuleDependencies",
                             "PostStart: Update ModuleValidator in CoreModule transfer the ownership",
                             "Orvena::CORE::CoreBase::LoadSchedulesInScheduler",
                             "Orvena::CORE::CoreService::InitializeCoreModule",
                             "Orvena::CORE::CoreBase::UpdateInitFlagInDB", "Orvena::CORE::CoreService::InitializeModules",
                             "OCORE Agent started", "This OS is not Linux so, nothing to do...",
                             "Orvena::CORE::CoreService::CheckFirstConfigurationOnRegisterError"}) {
        const auto found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
        at = found;
    }
    EXPECT_FALSE(machine.log.Contains("Agent is not register"));
    EXPECT_FALSE(machine.log.Contains("Unable to get initial configuration"));
    ASSERT_TRUE(Eventually([&] { return core->Runs().size() >= 4; }));
    const std::vector<ActionRun> startRuns = core->Runs();
    EXPECT_EQ(core->Codes(), (std::vector<std::uint32_t>{512, 32012, 521, 32010}));
    EXPECT_EQ(startRuns[3].numbers, (std::map<std::string, std::int64_t>{{"BroadCastActionCode", 32012}}));

    EXPECT_GE(machine.RegisterRequests(), 1u);
    auto check = std::make_shared<DataBase>(AgentDataBaseFile());
    ASSERT_TRUE(check->Open());
    EXPECT_TRUE(Common::AgentData(check, "REGISTERMANAGER").GetDateTime("LastRegistredDate").has_value());
    EXPECT_TRUE(Common::AgentData(check, "DATA").GetDateTime("CORE_INIT").has_value());
    check.reset();

    struct Event {
        const char* name;
        std::function<void(TestCoreService&)> raise;
        const char* line;
        std::vector<ActionRun> runs;
    };
    const std::vector<Event> events{
        {"logon", [](TestCoreService& c) { c.OnSessionChange(SessionEvent(5, 2)); }, "Session event Logon",
         {{32010, {{"BroadCastActionCode", 32014}, {"SessionEventType", 6}, {"SessionEventData", 2}}},
          {32014, {{"BroadCastActionCode", 32014}, {"SessionEventType", 6}, {"SessionEventData", 2}}}}},
        {"lock", [](TestCoreService& c) { c.OnSessionChange(SessionEvent(7, 2)); }, "Session event caught 4 valid ", {}},
        {"no session", [](TestCoreService& c) { c.OnSessionChange(SessionEvent(5, std::nullopt)); },
         "Session event caught 6 not valid ", {}},
        {"power", [](TestCoreService& c) { c.OnPowerEvent(7); }, nullptr,
         {{32010, {{"BroadCastActionCode", 32008}, {"PowerEvent", 7}}}}},
        {"hardware", [](TestCoreService& c) { c.OnHardwareChanged(); },
         "Hardware changes detected... generating HW/SW inventory", {{32010, {{"BroadCastActionCode", 32022}}}}},
        {"shutdown", [](TestCoreService& c) { c.Win32OnShutdown(); }, nullptr,
         {{32010, {{"BroadCastActionCode", 32009}}}}},
    };
    for (const Event& event : events) {
        SCOPED_TRACE(event.name);
        const std::size_t before = core->Runs().size();
        event.raise(*core);
        if (event.line != nullptr) {
            EXPECT_TRUE(Logged(event.line, 10s));
        }
        ASSERT_TRUE(Eventually([&] { return core->Runs().size() >= before + event.runs.size(); }, 10s));
        // Nothing more is queued by this event.
        std::this_thread::sleep_for(200ms);
        const std::vector<ActionRun> runs = core->Runs();
        ASSERT_EQ(runs.size(), before + event.runs.size());
        for (std::size_t i = 0; i < event.runs.size(); ++i) {
            const auto same = std::find_if(runs.begin() + before, runs.end(), [&](const ActionRun& run) {
                return run.code == event.runs[i].code && run.numbers == event.runs[i].numbers;
            });
            EXPECT_NE(same, runs.end()) << "run of " << event.runs[i].code;
        }
    }
    EXPECT_EQ(machine.log.Count("Session event Logon"), 1u);

    const auto begin = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_TRUE(machine.log.Contains("OCORE Agent stopping"));
    EXPECT_TRUE(machine.log.Contains("OCORE Agent stoppped"));
}

TEST_F(CoreServiceTest, SystemEventsBeforeTheComponentsExistOnlyLog) {
    TestCoreService core;
    core.OnHardwareChanged();
    core.OnPowerEvent(10);
    core.OnSessionChange(SessionEvent(5, 2));
    core.Win32OnShutdown();
    EXPECT_TRUE(machine.log.Contains("Hardware changes caught without CoreBase Module or Action System instanced"));
    EXPECT_EQ(machine.log.Count("Power event caught without CoreBase Module or Action System instanced"), 2u);
    EXPECT_TRUE(machine.log.Contains("Session event caught without CoreBase Module or Action System instanced"));
    EXPECT_FALSE(machine.log.Contains("Hardware changes detected"));
    EXPECT_FALSE(machine.log.Contains("Session event Logon"));
}

TEST_F(CoreServiceTest, AStopFlagSetBeforeTheStartRunsNoStepButMarksTheCoreStarted) {
    TestCoreService core;
    core._stopFlag->store(true);
    core.PostStart();
    EXPECT_TRUE(CoreBase::IsStarted());
    EXPECT_FALSE(machine.log.Contains("OCORE Agent starting"));
    EXPECT_FALSE(machine.log.Contains("OCORE Agent started"));
    EXPECT_FALSE(core._actionSystem);
    EXPECT_TRUE(core.Runs().empty());
}

TEST_F(CoreServiceTest, AnExceptionInAStepEndsTheStartUpAndLeavesTheCoreNotStarted) {
    TestCoreService core;
    core.failCoreModule = true;
    ASSERT_TRUE(core.Start());
    ASSERT_TRUE(Logged("Unable to start CoreBase as Service in PostStart Method. This Agent is running but won't be "
                       "doing anything at all"));
    ASSERT_TRUE(Logged("the core module could not be made"));
    EXPECT_FALSE(CoreBase::IsStarted());
    EXPECT_FALSE(machine.log.Contains("PostStart: About to launch UpdateConfigurationProcess"));
    EXPECT_FALSE(machine.log.Contains("OCORE Agent started"));
}

TEST_F(CoreServiceTest, WithAStoredProfileAndNoNodeTheStartUpGivesUpWaitingAndTriesOnce) {
    settings.nodes = {kSilentNode};
    machine.Configure(settings);
    StoreCurrentProfile();
    auto clock = std::make_shared<Platform::ManualClock>();
    clock->SetAutoAdvance(true);
    Platform::ScopedClock scopedClock(clock);
    const auto begin = clock->Now();

    TestCoreService core;
    core.SetFirstConfiguration([] { return ActionResponse(); });
    ASSERT_TRUE(core.Start());
    ASSERT_TRUE(Logged("Agent is not register, wait to configuration processs "));
    const std::string log = machine.log.Text();
    const auto gaveUp = log.find("Stop waiting first register to conserver");
    ASSERT_NE(gaveUp, std::string::npos);
    EXPECT_LT(gaveUp, log.find("OCORE Agent started"));
    EXPECT_GT(clock->Now() - begin, 30s);
    EXPECT_EQ(machine.log.Count("Unable to get initial configuration file (Agent Profile), try [ 1 / 1 ], Retrying in 2 "
                                "seconds"),
              1u);
    EXPECT_EQ(machine.log.Count("try ["), 1u);
    EXPECT_TRUE(machine.log.Contains("This agent will start without configuration. The initial configuration (Agent "
                                     "profile) could not be downloaded"));
    EXPECT_TRUE(machine.log.Contains("Check permissions in the download directories, both agent and conserver"));
    // The broadcast runs on a worker after the start-up has logged its end.
    ASSERT_TRUE(Eventually([&] { return core.Runs().size() >= 4; }));
    EXPECT_EQ(core.Codes(), (std::vector<std::uint32_t>{512, 32012, 521, 32010}));
}

TEST_F(CoreServiceTest, ADeprovisioningDuringTheFirstRegistrationWaitUninstallsOnceTheModulesExist) {
    settings.nodes = {kSilentNode};
    machine.Configure(settings);
    auto core = std::make_unique<TestCoreService>();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(Logged("Orvena::CORE::CoreService::FirstRegisterToConserver"));
    // The node answered 410 before the module system exists: only remembered.
    core->HandleServerDeprovisionedAgent();
    ASSERT_TRUE(Logged("FirstRegisterToConserver exited due to pending deprovision", 30s));
    ASSERT_TRUE(Logged("OCORE Agent started", 60s));
    ASSERT_TRUE(Eventually([&] { return !machine.RecordedRuns().empty(); }, 30s));
    const auto runs = machine.RecordedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value("code", 0), 1070);
    EXPECT_TRUE(runs[0]["parameters"].contains("Guid"));
    EXPECT_FALSE(core->_pendingDeprovision.load());
    const std::string log = machine.log.Text();
    EXPECT_LT(log.find("OKT module is valid, dispatching UninstallAgentWithCheck"),
              log.find("PostStart: Update ModuleValidator in CoreModule transfer the ownership"));
    core.reset();
    EXPECT_EQ(machine.RecordedRuns().size(), 1u);
}

TEST_F(CoreServiceTest, ARegisteredAgentTriesTheFirstConfigurationThirtyTimes) {
    // Time stands still until the registration loop sleeps out its period; only then does it
    // move with every sleep, so the agent stays registered through the tries.
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock scopedClock(clock);
    TestCoreService core;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(core, *clock));
    clock->SetAutoAdvance(true);

    const auto begin = clock->Now();
    EXPECT_FALSE(core.FirstConfigurationProcess());
    EXPECT_GE(clock->Now() - begin, 60s);
    EXPECT_EQ(machine.log.Count("Retrying in 2 seconds"), 30u);
    EXPECT_TRUE(machine.log.Contains("try [ 30 / 30 ]"));
    EXPECT_EQ(core.Codes(), std::vector<std::uint32_t>(30, 512));

    // A stop ends the tries before the next one.
    core._stopFlag->store(true);
    EXPECT_FALSE(core.FirstConfigurationProcess());
    EXPECT_EQ(core.Codes().size(), 30u);
}

// The late-configuration check asks whether the agent is registered: the answer is the last
// finished registration cycle's, so a check that falls while the next cycle is under way (held here
// in its exchange with the node, whose link the test keeps busy) takes the registered path and
// returns, as it does between cycles, instead of waiting and retrying the configuration.
TEST_F(CoreServiceTest, TheLateConfigurationCheckDuringARegistrationCycleTakesTheRegisteredPath) {
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock scopedClock(clock);
    TestCoreService core;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(core, *clock));

    // Logged as an attempt begins: its exchange then waits for the link.
    const std::string waiting = "About to register to the communitacion node";
    const std::size_t waitsBefore = machine.log.Count(waiting);
    std::atomic<bool> checked{false};
    std::thread check;
    {
        std::unique_lock busy(Common::TimedMutexInfo::GetHttpMutex()->mutex);
        // The next cycle begins and waits for the link.
        clock->Advance(std::chrono::minutes(settings.registerPeriod));
        if (!Eventually([&] { return machine.log.Count(waiting) > waitsBefore; })) {
            ADD_FAILURE() << "the next cycle did not begin";
            clock->SetAutoAdvance(true);
            return;
        }
        check = std::thread([&] {
            core.CheckFirstConfigurationOnRegisterError();
            checked = true;
        });
        // A check that took the other path waits for the cycle: it gets the configuration once
        // the cycle is over, and ends.
        if (!Eventually([&] { return checked.load(); })) {
            ADD_FAILURE() << "the check waited for the registration cycle";
            core.SetFirstConfiguration([] { return TestCoreService::Answer(true); });
        }
        clock->SetAutoAdvance(true);
    }
    check.join();
    EXPECT_FALSE(machine.log.Contains("Agent is not register, wait to configuration processs "));
    EXPECT_TRUE(core.Codes().empty()) << "the configuration was tried again";
}

// The node's HEAD answer about a file: its Content-Disposition gives the size as the node wrote it.
json FileInformationRule(const std::string& size) {
    return {{"method", "HEAD"},
            {"prefix", "/node/CommunicationNodeV2/"},
            {"status", 200},
            {"headers", json::array({json::array({"Content-Disposition",
                                                  "attachment; filename=profile.xml; size=" + size +
                                                      "; modification-date=\"Wed, 12 Feb 2025 16:29:51 GMT\""})})}};
}

// The agent registered late, and the node then offers a configuration file the agent cannot take
// (its size is "-1"): the late configuration is asked for again and again, but the pauses between
// the rounds grow, so a day costs tens of file-information requests rather than thousands; once the
// node offers a good file it is still taken. The day passes on a clock 2000 times faster, with the
// node's link spaced as always. The configuration action stands in for the core's: it asks the node
// about the profile as that one does, and an offer of a newer file counts as obtained (the download
// that follows is the configuration actions' own).
TEST_F(CoreServiceTest, TheLateConfigurationBacksOffFromANodeWhoseFileItCannotTake) {
    constexpr unsigned kSpeed = 2000;
    constexpr std::size_t kDailyBound = 100;
    settings.registerPeriod = 60;
    machine.Configure(settings);
    // The scheduler's lines of every second of a sped-up day would cost more than the exchanges
    // with the node, and slow them down: debug lines only, also after a registration reads the
    // level file again.
    Orvena::Testing::WriteFile(std::filesystem::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log",
                               "5");
    Common::Logger::GetInstance()->SetLogLevel(Common::Logger::Debug);
    auto clock = std::make_shared<Platform::FastClock>(kSpeed, std::chrono::system_clock::now());
    Platform::ScopedClock scopedClock(clock);
    FreshHttpMutex();
    const auto fileInformationRequests = [&] {
        std::size_t count = 0;
        for (const auto& record : machine.node->Records()) count += record.value("method", std::string()) == "HEAD";
        return count;
    };

    // The node is down while the start-up ends: the agent is not registered.
    machine.node->SetScript(Script({RegisterRule(503, json::object())}));
    TestCoreService core;
    core.SetFirstConfiguration([&core] {
        Common::FileVersionInformationRequest profile;
        profile.fileKind = 2;
        profile.fileId = 7;
        const auto communication = core._communicationSystem.Get();
        const bool newer = communication &&
                           communication->GetRemoteFileInformationStatus(profile) == Common::FileStatusCode::NewerOnServer;
        return TestCoreService::Answer(newer);
    });
    core.CreateModuleDependecies();
    core.CreateCoreModule();
    core._registerManager->Start();
    std::atomic<bool> done{false};
    std::thread lateCheck([&] {
        core.CheckFirstConfigurationOnRegisterError();
        done = true;
    });
    // Whatever fails below, the check ends: a stop ends its pause, however long.
    struct Stop {
        TestCoreService& core;
        std::thread& thread;
        ~Stop() {
            core._stopFlag->store(true);
            thread.join();
        }
    } stop{core, lateCheck};
    ASSERT_TRUE(Logged("Agent is not register, wait to configuration processs "));

    // The node is back and registers the agent, but offers a file whose size it cannot tell.
    machine.node->SetScript(Script({RegisterRule(200, RegisterAnswer(true)), FileInformationRule("-1")}));
    ASSERT_TRUE(Logged("PostStart: About to launch UpdateConfigurationProcess", 120s));
    // The pauses announced, noted as they come: a day of the agent's log may outgrow one log file.
    std::set<long long> pauses;
    const auto notePauses = [&] {
        const std::string announced = "asked for again in ";
        const std::string log = machine.log.Text();
        for (auto at = log.find(announced); at != std::string::npos; at = log.find(announced, at + 1)) {
            pauses.insert(std::atoll(log.c_str() + at + announced.size()));
        }
    };
    const auto begin = clock->Now();
    // A bound against a hang only: the simulated day lasts about 45 s.
    ASSERT_TRUE(Eventually(
        [&] {
            notePauses();
            return clock->Now() - begin >= 24h || fileInformationRequests() >= kDailyBound;
        },
        600s));
    const std::size_t day = fileInformationRequests();
    EXPECT_LT(day, kDailyBound) << "file-information requests in a day";
    // The first round's thirty tries, then rounds of one try each, still going on.
    EXPECT_GT(day, 30u);
    EXPECT_FALSE(done.load());
    // The pause doubles from 10 s up to the periodic configuration check's 720 minutes.
    EXPECT_TRUE(Eventually(
        [&] {
            notePauses();
            return pauses.count(43200) != 0;
        },
        120s));
    std::set<long long> expected{43200};
    for (long long pause = 10; pause < 43200; pause *= 2) expected.insert(pause);
    EXPECT_EQ(pauses, expected);

    // The node is mended: the configuration is taken within the longest pause (about 22 s here),
    // at the next try.
    const std::size_t beforeMended = fileInformationRequests();
    machine.node->SetScript(Script({RegisterRule(200, RegisterAnswer(true)), FileInformationRule("100")}));
    EXPECT_TRUE(Eventually([&] { return done.load(); }, 300s)) << "the good configuration was not taken";
    EXPECT_LE(fileInformationRequests(), beforeMended + 2);
    // Each later round is told in one line, with the pause that follows; the first round's lines
    // (its tries 2 s apart, the start without configuration) belong to the first round only. The
    // log file in use may have begun after the first round.
    EXPECT_LE(machine.log.Count("This agent will start without configuration"), 1u);
    EXPECT_LE(machine.log.Count("Retrying in 2 seconds"), 30u);
    EXPECT_EQ(machine.log.Count("try [ 1 / 1 ]"), 0u);
    EXPECT_GE(machine.log.Count("could not be downloaded; it is asked for again in "), 1u);
}

// The longest pause between the late rounds is the periodic configuration check's period, bounded:
// the largest period that can be configured (2^31 - 1 minutes) is more than the clock's
// nanoseconds can count, and 153,722,868 minutes the first that is. The pauses grow to the
// longest and stay there, each one a duration the clock can wait out.
TEST(LateConfigurationPauseTest, GrowsToThePeriodWithinItsBound) {
    using Retry = ConfigurationConstants::LateConfigurationRetry;
    const std::chrono::seconds bound = Retry::kLongestPauseBound;
    struct Case {
        std::int32_t minutes;
        std::chrono::seconds longest;
    };
    const std::vector<Case> cases = {
        {0, Retry::kFirstPause},    {1, 60s},    {720, 43'200s},   {525'599, 525'599 * 60s}, {525'600, bound},
        {153'722'867, bound},       {153'722'868, bound},          {std::numeric_limits<std::int32_t>::max(), bound},
    };
    for (const auto& [minutes, longest] : cases) {
        SCOPED_TRACE(minutes);
        EXPECT_EQ(Retry::LongestPause(minutes), longest);
        std::chrono::seconds pause = Retry::kFirstPause;
        for (int round = 0; pause < longest; ++round) {
            ASSERT_LT(round, 64) << "the pause does not reach the longest";
            const std::chrono::seconds next = Retry::NextPause(pause, longest);
            EXPECT_GT(next, pause);
            EXPECT_LE(next, longest);
            pause = next;
        }
        EXPECT_EQ(Retry::NextPause(pause, longest), longest);
        const Platform::Clock::Duration waited = pause;
        EXPECT_LT(std::chrono::system_clock::now().time_since_epoch(), Platform::Clock::Duration::max() - waited);
    }
}

// The service core reads the period from its configuration: the largest one gives the bound.
TEST_F(CoreServiceTest, TheLargestConfigurationPeriodGivesTheLongestPauseItsBound) {
    for (const std::int32_t minutes : {720, 153'722'868, std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE(minutes);
        settings.configurationUpdatePeriod = minutes;
        machine.Configure(settings);
        TestCoreService core;
        core.CreateModuleDependecies();
        EXPECT_EQ(core.LongestLateConfigurationPause(),
                  std::min<std::chrono::seconds>(std::chrono::minutes(minutes),
                                                 ConfigurationConstants::LateConfigurationRetry::kLongestPauseBound));
    }
}

TEST_F(CoreServiceTest, FirstConfigurationAnswersTable) {
    struct Case {
        const char* name;
        std::function<ActionResponse()> answer;
        bool obtained;
    };
    const std::vector<Case> cases{
        {"true", [] { return TestCoreService::Answer(true); }, true},
        {"false", [] { return TestCoreService::Answer(false); }, false},
        {"no rows", [] { return ActionResponse(); }, false},
        {"empty first row",
         [] {
             ActionResponse response;
             response.results.emplace_back();
             return response;
         },
         false},
        {"number", [] { return TestCoreService::Answer(std::uint32_t{1}); }, false},
    };
    TestCoreService core;
    core.CreateModuleDependecies();
    core.CreateCoreModule();
    auto clock = std::make_shared<Platform::ManualClock>();
    clock->SetAutoAdvance(true);
    Platform::ScopedClock scopedClock(clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.SetFirstConfiguration(c.answer);
        EXPECT_EQ(core.FirstConfigurationProcess(), c.obtained);
    }
}

TEST_F(CoreServiceTest, AStopDuringTheFirstRegistrationWaitEndsTheCoreAtOnce) {
    settings.nodes = {kSilentNode};
    machine.Configure(settings);
    // Time stands still: the wait's polls never end by themselves, only the stop ends them.
    Platform::ScopedClock scopedClock(std::make_shared<Platform::ManualClock>());
    auto core = std::make_unique<TestCoreService>();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(Logged("Orvena::CORE::CoreService::FirstRegisterToConserver"));
    std::this_thread::sleep_for(100ms);
    const auto begin = std::chrono::steady_clock::now();
    core.reset();
    // A bound against a hang: a stop that waited out a poll would never end.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    EXPECT_FALSE(machine.log.Contains("OCORE Agent started"));
    // The step loop saw the stop and ended: the flag is set all the same.
    EXPECT_TRUE(CoreBase::IsStarted());
}

// Each case on a machine of its own: the registry lives in the machine.
TEST(CoreServiceTokenTest, TokenMigrationTable) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> registry;
        bool registryWriteFails;
        std::optional<std::string> registryAfter;
        bool storedKept;
        bool migrates;
    };
    const std::vector<Case> cases{
        {"moved", "tok-db", std::nullopt, false, "tok-db", false, true},
        {"registry holds one", "tok-db", "tok-reg", false, "tok-reg", true, false},
        {"nothing stored", std::nullopt, std::nullopt, false, std::nullopt, false, false},
        {"empty stored", "", std::nullopt, false, std::nullopt, true, false},
        {"registry write fails", "tok-db", std::nullopt, true, std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreMachine machine;
        machine.Configure({});
        if (c.stored) {
            auto dataBase = std::make_shared<DataBase>(AgentDataBaseFile());
            ASSERT_TRUE(dataBase->Open());
            ASSERT_TRUE(Common::AgentData(dataBase, "SYSTEM_INFORMATION").SetString("Token", *c.stored));
        }
        if (c.registry) {
            ASSERT_TRUE(Token().Set(*c.registry));
        }
        if (c.registryWriteFails) {
            ASSERT_TRUE(Platform::InjectRegistryFault({Platform::RegistryCall::SetValue, L"", 5, -1}));
        }
        TestCoreService core;
        Platform::ClearRegistryFaults();
        // A failed write may leave the key with an empty value: no token either way.
        EXPECT_EQ(Token().Get().value_or(""), c.registryAfter.value_or(""));
        const auto kept = Common::AgentData(core._dataBase.Get(), "SYSTEM_INFORMATION").GetString("Token");
        EXPECT_EQ(kept != nullptr, c.storedKept);
        EXPECT_EQ(machine.log.Contains("About to migrate token from db, this message will be only one time"), c.migrates);
    }
}

TEST_F(CoreServiceTest, ACorruptDatabaseIsRecreatedAndUsableAfterwards) {
    const std::string file = AgentDataBaseFile();
    {
        std::ofstream garbage(file, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 8192; ++i) garbage.put(static_cast<char>((i * 7919) % 251));
    }
    {
        TestCoreService core;
        EXPECT_TRUE(machine.log.Contains("Data Base V2 is Corrupt! Some data may be lost!"));
        EXPECT_TRUE(machine.log.Contains("Database journal mode set to WAL"));
        EXPECT_TRUE(machine.log.Contains("Database V2 journal mode set to WAL"));
        EXPECT_TRUE(machine.log.Contains("Database V2 init tables"));
        ASSERT_TRUE(Common::AgentData(core._dataBase.Get(), "DATA").SetString("AFTER", "readable"));
    }
    Common::V2::DataBase::Close();
    const auto result = Orvena::Testing::RunProcess("/usr/bin/sqlite3", {file, "SELECT * FROM DATA;"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("AFTER|readable"), std::string::npos) << result.output;
}

class ExtensionModule : public Common::IModule {
public:
    explicit ExtensionModule(std::vector<std::string> extensions) : _extensions(std::move(extensions)) {}
    Common::ModuleAction GetAction(std::uint32_t, const ActionParameters& parameters) override {
        return Common::ModuleAction(parameters);
    }
    std::vector<std::string> GetOutputExtensionFiles() override { return _extensions; }
    ProductCodes GetProductCode() override { return ProductCodes::None; }

private:
    std::vector<std::string> _extensions;
};

TEST(CoreServiceExtensionsTest, ExtensionsOfEveryLiveModuleInOrderWithDuplicates) {
    auto first = std::make_shared<ExtensionModule>(std::vector<std::string>{".zipcore", ".okt"});
    auto gone = std::make_shared<ExtensionModule>(std::vector<std::string>{".gone"});
    auto second = std::make_shared<ExtensionModule>(std::vector<std::string>{".zipcore"});
    std::vector<std::weak_ptr<Common::IModule>> modules{first, gone, second};
    gone.reset();
    EXPECT_EQ(CoreService::GetExtensionListForModules(modules),
              (std::vector<std::string>{".zipcore", ".okt", ".zipcore"}));
    EXPECT_TRUE(CoreService::GetExtensionListForModules({}).empty());
}

}  // namespace
}  // namespace Orvena::CORE::Testing
