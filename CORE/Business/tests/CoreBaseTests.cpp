/*
 * Exercises the life cycle of the agent core: start, resolving action codes, register verdicts, a
 * 410 answer, identity changes and the ordered shut-down. The fixtures prepare a configured
 * machine with installed modules, and a test then takes a TestCore through its build steps or
 * calls one of its callbacks directly. Results are read from the log, the core's members, the
 * database and the recorded module runs, with Eventually where they arrive from another thread.
 * The build order matters: dependencies first, then the core module, the module system and the
 * schedules, because several tests stop halfway to see how the core copes with parts not yet
 * there.
 */
#include "CORE/Business/CoreBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "Platform/AgentCommon/HostInfoProvider.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using ChangeType = IdentificationSystem::ChangeType;

// The texts of the shut-down, in order, as "<text>" or "<text> use_count <n>".
std::vector<std::string> Teardown(long coreModule, long dataBase, long communication, long dependencies, long validator,
                                  long identification, long actionSystem) {
    // A count of 1 means the core held the last reference, so the object dies at that reset. A
    // count of 0 means the part was never created, and a higher one would show that something else
    // keeps it alive.
    const auto count = [](const char* text, long n) { return std::string(text) + " use_count " + std::to_string(n); };
    // The texts without a count are expected even from a core that was never started, so only the
    // numbers differ between cases.
    return {count("reset core module", coreModule),
            "about to stop action system",
            count("reset dataBase", dataBase),
            "join post start thread",
            "about to stop register module",
            count("reset communication system", communication),
            count("reset modulesDependencies", dependencies),
            count("reset moduleValidator", validator),
            count("reset _identificationSystem", identification),
            count("reset actionSystem", actionSystem),
            "OCORE Agent stoppped"};
}

// Each text on a line of its own from CoreBase::~CoreBase, in this order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    // The search position moves past each match, so a text that occurs only before its predecessor
    // is reported as missing.
    std::size_t at = 0;
    for (const auto& text : texts) {
        const auto found = log.find(text, at);
        // A fatal assertion leaves only this helper; the calling test carries on after it.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log.substr(at, 4000);
        const auto lineStart = log.rfind('\n', found);
        // The start of the line has to name the destructor, so the same text logged by another
        // function does not pass.
        EXPECT_NE(log.substr(lineStart, found - lineStart).find("Orvena::CORE::CoreBase::~CoreBase"), std::string::npos)
            << text;
        at = found + text.size();
    }
}

// Resolves every code to an empty function. It serves the calls to LoadSchedulesInScheduler where
// only the returned flag matters.
Common::ActionFunction NoFunction(std::uint32_t, Common::ActionParameters&) { return {}; }

// Gives each test a configured machine with the inventory and toolbox modules installed. Tests
// that need other settings change them and call Configure again, since SetUp has already applied
// the defaults.
class CoreBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.Configure(settings);
        CoreMachine::InstallModule("Orvena.Agent.InventoryLibrary");
        CoreMachine::InstallModule("Orvena.Agent.ToolboxLibrary");
    }
    void TearDown() override {
        // A core local to the test body is already destroyed here, so the printed log includes its
        // shut-down.
        if (HasFailure()) std::cerr << "Agent log:\n" << machine.log.Text().substr(0, 40000) << std::endl;
    }

    CoreMachine machine;
    CoreMachine::Settings settings;
};

TEST(CoreBaseStartedFlagTest, TheStartedFlagIsProcessWideAndSeenByOtherThreads) {
    FreshAgentProcess process;
    EXPECT_FALSE(CoreBase::IsStarted());
    // Both tasks are forced onto threads of their own: one sets the flag, another reads it. The
    // get() in between makes sure that the write is finished before the read starts.
    std::async(std::launch::async, [] { TestCore::SetStarted(); }).get();
    EXPECT_TRUE(std::async(std::launch::async, [] { return CoreBase::IsStarted(); }).get());
}

TEST_F(CoreBaseTest, AServiceCoreRegistersStartsAndTearsDownInOrder) {
    machine.node->SetScript(Script({RegisterRule(200, RegisterAnswer(true, "5D1C7A2E-0B4F-4E61-9A3D-7F2B8C6E1A04", "tok-1"))}));
    auto core = std::make_unique<TestCore>();
    // Registration comes before the core module on purpose: the new GUID then arrives with no
    // module to broadcast to, and only the log line appears. The started flag is set last, so
    // waiting for it covers all steps before it. A failed ASSERT_TRUE leaves just this lambda, the
    // flag stays unset and the wait in the test body fails too.
    core->postStart = [](TestCore& self) {
        self.WriteStartDebugMessage();
        self.CreateModuleDependecies();
        self._registerManager->Start();
        ASSERT_TRUE(Eventually([&] { return self._registerManager->IsRegistered(); }));
        self.CreateCoreModule();
        self.AddCoreModuleToModuleDependencies();
        self._moduleValidator = self.CreateModuleSystem();
        self.LoadSchedulesInScheduler();
        self.UpdateInitFlagInDB();
        TestCore::SetStarted();
    };
    EXPECT_TRUE(core->Start());
    ASSERT_TRUE(Eventually([] { return CoreBase::IsStarted(); }));

    EXPECT_EQ(machine.RegisterRequests(), 1u);
    // A second connection reads the dates from the database file itself and not through the core's
    // own object. It is closed again before the shut-down is examined.
    auto check = std::make_shared<DataBase>(AgentDataBaseFile());
    ASSERT_TRUE(check->Open());
    EXPECT_TRUE(Common::AgentData(check, "REGISTERMANAGER").GetDateTime("LastRegistredDate").has_value());
    EXPECT_TRUE(Common::AgentData(check, "DATA").GetDateTime("CORE_INIT").has_value());
    check.reset();
    // The answer's new GUID arrived before the core module existed: only the line.
    EXPECT_TRUE(machine.log.Contains("System identifier changed, IdUpdated"));
    const std::string startText = machine.log.Text();
    EXPECT_NE(startText.find("Create CoreBase as Service"), std::string::npos);
    EXPECT_NE(startText.find("OCORE Agent starting"), std::string::npos);
    EXPECT_NE(startText.find("Time to create IdentificationSystem"), std::string::npos);

    core.reset();
    const std::string log = machine.log.Text();
    EXPECT_NE(log.find("OCORE Agent stopping"), std::string::npos);
    // All counts are 1 for a fully built service core: no thread, callback or module may still
    // hold one of its parts when the core lets go of it.
    ExpectInOrder(log, Teardown(1, 1, 1, 1, 1, 1, 1));
    EXPECT_NE(log.find("Register thread finished"), std::string::npos);
}

TEST_F(CoreBaseTest, TeardownOfACoreNeverStartedAndOfAUserCore) {
    struct Case {
        const char* name;
        bool service;
        bool build;
        std::vector<std::string> lines;
    };
    // A service core that was never started holds nothing but its database, hence the single 1 in
    // second place. A built user core has everything except the identification system, hence the 0
    // in sixth place.
    const std::vector<Case> cases{
        {"service, never started", true, false, Teardown(0, 1, 0, 0, 0, 0, 0)},
        {"user, built", false, true, Teardown(1, 1, 1, 1, 1, 0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases write to the same log, so only the text after this offset is examined;
        // otherwise the lines of the first case could satisfy the second. The inner scope destroys
        // the core before the log is read.
        const std::size_t before = machine.log.Text().size();
        {
            TestCore core(c.service);
            if (c.build) core.BuildUpToModules();
            EXPECT_EQ(static_cast<bool>(core._registerManager), false);
            if (c.build) {
                EXPECT_FALSE(core._identificationSystem);
            }
        }
        const std::string log = machine.log.Text().substr(before);
        ExpectInOrder(log, c.lines);
        EXPECT_EQ(log.find("Unable to close COREBase"), std::string::npos);
        EXPECT_NE(log.find(c.service ? "Create CoreBase as Service" : "Create CoreBase as User"), std::string::npos);
    }
}

TEST_F(CoreBaseTest, StopTwiceLogsTwiceAndLeavesTheFlagSet) {
    TestCore core;
    // A second Stop is no error: it returns true and logs again, and the stop flag stays set.
    EXPECT_TRUE(core.Stop());
    EXPECT_TRUE(core.Stop());
    EXPECT_TRUE(core._stopFlag->load());
    EXPECT_EQ(machine.log.Count("OCORE Agent stopping"), 2u);
}

TEST_F(CoreBaseTest, WithoutConfigurationManagerTheModulesGetTheDefaultConfiguration) {
    TestCore core(false, TestCore::Configuration::None);
    core.CreateModuleDependecies();
    ASSERT_TRUE(core._modulesDependencies);
    EXPECT_TRUE(core._modulesDependencies->configuration == Common::AgentConfigurationInfo());
    core._moduleValidator = core.CreateModuleSystem();
    EXPECT_TRUE(core._modulesDependencies->configuration == Common::AgentConfigurationInfo());
    // SetUp installed two modules, yet none is valid, because the default configuration asks for
    // none.
    EXPECT_TRUE(core._moduleValidator->GetValidModules().empty());
}

// The response's value tells who answered: the core's function returns the code itself, such as
// 999, while the modules return 1 or 30. The list coreAsked holds the codes that reached the core
// during this case alone, and stays empty for codes from 1000 up.
struct ResolverCase {
    const char* name;
    std::uint32_t code;
    std::int64_t answeredBy;  // the response's value; -1: no function
    std::vector<std::uint32_t> coreAsked;
    const char* logged;
};

TEST_F(CoreBaseTest, ResolverAsksTheCoreBelow1000AndTheValidModulesByProductCodeAbove) {
    TestCore core;
    core.coreCodes = {999, 12};
    core.BuildUpToModules();
    // The cases sit on both sides of the border: 999 goes to the core and 1000 to the modules. For
    // 30001 the OKT module is asked first and does not know it, which leaves its log line, and
    // then the second module answers with 30. A core code without an owner is not passed on to the
    // modules.
    const std::vector<ResolverCase> cases{
        {"core code", 999, 999, {999}, "action code 999 is for CORE"},
        {"core code nobody owns", 998, -1, {998}, "Unable to load schedule for ActionCode 998"},
        {"owned by both modules: the lowest product wins", 9999, 1, {}, "action code 9999 is for Module OKT"},
        {"owned by the second module only", 30001, 30, {}, "30001 actionCode not found in OKT module"},
        {"first module code", 1000, -1, {}, "Unable to load schedule for ActionCode 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // CoreAsked keeps growing over the cases, so each one compares only the entries added
        // after this point.
        const auto askedBefore = core.CoreAsked().size();
        Common::ActionParameters parameters;
        const auto function = core.ActionResolver(c.code, parameters);
        // An empty function must not be called, so it is turned into -1 here.
        EXPECT_EQ(function ? function().value : -1, c.answeredBy);
        const auto asked = core.CoreAsked();
        EXPECT_EQ(std::vector<std::uint32_t>(asked.begin() + static_cast<std::ptrdiff_t>(askedBefore), asked.end()),
                  c.coreAsked);
        EXPECT_TRUE(machine.log.Contains(c.logged)) << c.logged;
        EXPECT_TRUE(machine.log.Contains("Resolving bound function for action code " + std::to_string(c.code)));
    }
    // The unknown codes are errors.
    for (const auto& line : machine.log.Lines()) {
        if (line.find("Unable to load schedule for ActionCode") != std::string::npos) {
            EXPECT_NE(line.find("ERR"), std::string::npos) << line;
        }
    }
    // The module with the lowest code answered 9999: the toolbox was never asked for it.
    EXPECT_FALSE(machine.log.Contains("9999 actionCode not found"));
}

TEST_F(CoreBaseTest, AcceptedVerdictBeforeTheStartedFlagStartsTheActionSystemWithoutLoadingSchedules) {
    TestCore core;
    core.CreateModuleDependecies();
    // The action system already runs once the dependencies exist, so it has to be stopped to give
    // the verdict something to start. The true result also confirms that it was running.
    ASSERT_TRUE(core._actionSystem->Stop());
    core.OnAgentRegisterCallback(RegisterVerdict::Accepted);
    EXPECT_TRUE(machine.log.Contains("Register accepted by server, Starting ActionSystem"));
    // Running, and the schedules still to load: this call loads them.
    EXPECT_TRUE(core._actionSystem->LoadSchedulesInScheduler(NoFunction));
    // Accepted while it runs: nothing changes.
    core.OnAgentRegisterCallback(RegisterVerdict::Accepted);
    // Schedules load once per start. The false result shows that they still count as loaded, so
    // the second verdict did not restart the system.
    EXPECT_FALSE(core._actionSystem->LoadSchedulesInScheduler(NoFunction));
}

TEST_F(CoreBaseTest, AcceptedVerdictAfterTheStartedFlagRestartsAStoppedActionSystemAndReloadsItsSchedules) {
    TestCore core;
    core.coreCodes = {999};
    core.BuildUpToModules();
    // The schedules are loaded once before the stop, so the accepted verdict has to bring back a
    // system that was already in full use.
    core.LoadSchedulesInScheduler();
    Common::ModuleAction action{Common::ActionParameters()};
    action.actionCode = 999;
    // The action is due in an hour, so it cannot fall due during the test. A result of 0 would
    // mean that the schedule was not added.
    ASSERT_NE(core._actionSystem->AddScheduledAction(
                  Common::Schedule(action, Common::Now() + std::chrono::hours(1), 0, 3600)),
              0u);
    TestCore::SetStarted();
    ASSERT_TRUE(core._actionSystem->Stop());

    core.OnAgentRegisterCallback(RegisterVerdict::Accepted);
    // The stored schedule went through the resolver to the core again.
    EXPECT_TRUE(Eventually([&] {
        const auto asked = core.CoreAsked();
        return std::count(asked.begin(), asked.end(), 999u) >= 1;
    }));
    EXPECT_FALSE(core._actionSystem->LoadSchedulesInScheduler(NoFunction));
    // Both calls return false because the verdict has already done their work: the schedules are
    // loaded and the system runs.
    EXPECT_FALSE(core._actionSystem->Start());
}

// A verdict other than accepted starts nothing, and the core tells only a refusal: a failed
// attempt (no answer, or an answer that was none) was told once, by the client manager.
TEST_F(CoreBaseTest, RefusedAndUnansweredVerdictsOnlyLogWhatHappened) {
    TestCore core;
    core.CreateModuleDependecies();
    ASSERT_TRUE(core._actionSystem->Stop());
    // Remembers where the new lines begin, so that lines from building the core and stopping the
    // action system are not counted.
    const std::size_t linesBefore = machine.log.Lines().size();
    core.OnAgentRegisterCallback(RegisterVerdict::Refused);
    EXPECT_EQ(machine.log.Count("Register refused by server"), 1u);
    for (const auto verdict : {RegisterVerdict::Unanswered, RegisterVerdict::Failed}) {
        core.OnAgentRegisterCallback(verdict);
    }
    EXPECT_EQ(machine.log.Count("Register refused by server"), 1u);
    // Only the refusal's line above the debug level.
    std::size_t told = 0;
    const auto lines = machine.log.Lines();
    for (std::size_t at = linesBefore; at < lines.size(); ++at) {
        for (const char* level : {"FAT  ", "ERR  ", "WRN  ", "INF  "}) {
            // The comparison adds 1 for a matching level and 0 otherwise, so told ends as the
            // number of lines above debug level from all three verdicts together.
            told += lines[at].find(level) != std::string::npos;
        }
    }
    EXPECT_EQ(told, 1u);
    // Stop returns false when there is nothing running, which makes it a probe for whether a
    // verdict started the system.
    EXPECT_FALSE(core._actionSystem->Stop()) << "a verdict started the action system";
}

TEST_F(CoreBaseTest, AfterStopAnAcceptedVerdictRestartsNothing) {
    TestCore core;
    core.CreateModuleDependecies();
    // Stopping the core sets the stop flag but leaves the action system running, as the true
    // result of the next Stop shows. With both stopped, only the flag can keep the accepted
    // verdict from starting the system again.
    core.Stop();
    ASSERT_TRUE(core._actionSystem->Stop());
    core.OnAgentRegisterCallback(RegisterVerdict::Accepted);
    EXPECT_FALSE(core._actionSystem->Stop()) << "the verdict started the action system again";
    EXPECT_TRUE(core._stopFlag->load());
    EXPECT_FALSE(machine.log.Contains("Register accepted by server, Starting ActionSystem"));
}

// Deprovisioning: the recording module stands for the inventory module.
class DeprovisionTest : public CoreBaseTest {
protected:
    // Replaces the base SetUp without calling it, so the recording module is the only one
    // installed and each run it receives can be read back.
    void SetUp() override {
        machine.Configure(settings);
        CoreMachine::InstallModule(kRecordingModule);
    }
};

TEST_F(DeprovisionTest, A410BeforeTheModuleSystemIsDeferredAndCarriedOutOnceLater) {
    ASSERT_TRUE(Guid().Set("0F6B1D2C-3A4E-4B5C-8D7E-9A0B1C2D3E4F"));
    machine.node->SetScript(Script({RegisterRule(410, json::object())}));
    TestCore core;
    core.CreateModuleDependecies();
    // Each attempt gets the 410 while there is no module system to carry out an uninstall. Both
    // are logged and leave the pending flag set, but nothing is dispatched.
    EXPECT_FALSE(core._communicationSystem->RegisterAgent());
    EXPECT_FALSE(core._communicationSystem->RegisterAgent());
    EXPECT_TRUE(core._pendingDeprovision.load());
    EXPECT_EQ(machine.log.Count("System not fully initialized on 410, stopping register loop and deferring uninstall"),
              2u);
    EXPECT_TRUE(machine.RecordedRuns().empty());

    core.CreateCoreModule();
    core.AddCoreModuleToModuleDependencies();
    core._moduleValidator = core.CreateModuleSystem();
    core.LoadSchedulesInScheduler();
    // With the modules and schedules in place, the same request can now be carried out. Two
    // deferred answers must still lead to a single run.
    core.HandleServerDeprovisionedAgent();
    ASSERT_TRUE(Eventually([&] { return !machine.RecordedRuns().empty(); }));
    // Waiting for the first run would not reveal a second one, so the pause gives a duplicate time
    // to show up before the runs are counted.
    std::this_thread::sleep_for(200ms);
    const auto runs = machine.RecordedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["code"], 1070);
    // The GUID stored at the start of the test has to reach the module unchanged as a parameter.
    EXPECT_EQ(runs[0]["parameters"], (json{{"Guid", "0F6B1D2C-3A4E-4B5C-8D7E-9A0B1C2D3E4F"}}));
    EXPECT_EQ(machine.log.Count("OKT module is valid, dispatching UninstallAgentWithCheck"), 1u);
}

TEST_F(DeprovisionTest, WithoutAConfiguredInventoryModuleOnlyTheFirstLine) {
    settings.inventoryConfigured = false;
    // SetUp has already configured the machine with the inventory module, so the changed setting
    // needs a second Configure before the core is created.
    machine.Configure(settings);
    TestCore core;
    core.BuildUpToModules();
    core.LoadSchedulesInScheduler();
    core.HandleServerDeprovisionedAgent();
    // There is no event to wait for when nothing should happen; the pause gives an unwanted run
    // time to appear.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(machine.log.Count("HTTP 410 received, server has deprovisioned this agent. Triggering uninstall"), 1u);
    EXPECT_FALSE(machine.log.Contains("OKT module is valid"));
    EXPECT_FALSE(machine.log.Contains("deferring uninstall"));
    EXPECT_FALSE(machine.log.Contains("Uninstallation is not possible"));
    EXPECT_TRUE(machine.RecordedRuns().empty());
}

TEST_F(DeprovisionTest, AUserCoreAsksForTheUninstallWithoutAGuid) {
    ASSERT_TRUE(Guid().Set("0F6B1D2C-3A4E-4B5C-8D7E-9A0B1C2D3E4F"));
    TestCore core(false);
    core.BuildUpToModules();
    core.LoadSchedulesInScheduler();
    core.HandleServerDeprovisionedAgent();
    ASSERT_TRUE(Eventually([&] { return !machine.RecordedRuns().empty(); }));
    const auto runs = machine.RecordedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["code"], 1070);
    // A GUID is stored, but a user core has no identification system to read it from, so the
    // uninstall goes out with empty parameters.
    EXPECT_EQ(runs[0]["parameters"], json::object());
}

// Identity changes: a broadcast handler of the test's own records what reaches the core module.
class IdentityTest : public CoreBaseTest {
protected:
    // Builds the core completely and then puts a recording function in place of the core module's
    // handler for 32010. This has to happen before the identity callback, or the broadcast would
    // go to the handler that was there before.
    void Build(TestCore& core) {
        core.BuildUpToModules();
        core.LoadSchedulesInScheduler();
        // Capturing this is sound because the core is a local of the test body and is destroyed
        // before the fixture that owns the list.
        ModuleTestPeer::Actions(*core._coreModule.Get())[32010] = [this](Common::ActionParameters& parameters) {
            std::lock_guard lock(mutex);
            broadcasts.push_back(parameters.GetValue<std::uint32_t>("BroadCastActionCode"));
            return Common::ActionResponse();
        };
    }
    // Returns a copy made under the lock, since the handler may add to the list from another
    // thread while a test polls it.
    std::vector<std::uint32_t> Broadcasts() {
        std::lock_guard lock(mutex);
        return broadcasts;
    }

    std::mutex mutex;
    std::vector<std::uint32_t> broadcasts;
};

TEST_F(IdentityTest, AnUpdatedIdentityIsBroadcastToTheModules) {
    TestCore core;
    Build(core);
    core.OnChangedSystemIdentificationCallback(ChangeType::IdUpdated);
    ASSERT_TRUE(Eventually([&] { return !Broadcasts().empty(); }));
    // The broadcast arrives as action 32010 and carries 32031 as the code meant for the modules.
    // Exactly one entry is expected.
    EXPECT_EQ(Broadcasts(), std::vector<std::uint32_t>{32031});
}

TEST_F(IdentityTest, AnUpdatedIdentityWithoutCoreModuleOnlyLogs) {
    TestCore core;
    core.CreateModuleDependecies();
    core.OnChangedSystemIdentificationCallback(ChangeType::IdUpdated);
    EXPECT_EQ(machine.log.Count("System identifier changed, IdUpdated"), 1u);
    // The second core has not even its dependencies, so the callback must also cope with a core on
    // which no build step has run. The count of 2 includes the first core's line.
    TestCore bare;
    bare.OnChangedSystemIdentificationCallback(ChangeType::IdUpdated);
    EXPECT_EQ(machine.log.Count("System identifier changed, IdUpdated"), 2u);
}

TEST_F(IdentityTest, OtherChangesOnlyLog) {
    TestCore core;
    Build(core);
    // Type 7 has no text of its own and must log nothing at all, while 0 and 3 each add exactly
    // one line.
    const std::vector<std::pair<int, const char*>> cases{
        {0, "System identifier changed, SmBios Changed"}, {3, "System identifier changed, Token Changed"}, {7, nullptr}};
    for (const auto& [type, line] : cases) {
        SCOPED_TRACE(type);
        const std::size_t before = machine.log.Count("System identifier changed");
        core.OnChangedSystemIdentificationCallback(static_cast<ChangeType>(type));
        if (line != nullptr) {
            EXPECT_EQ(machine.log.Count(line), 1u);
        }
        EXPECT_EQ(machine.log.Count("System identifier changed"), before + (line != nullptr ? 1 : 0));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Broadcasts().empty());
    // These changes must leave the database in place, unlike the hardware change tested below.
    EXPECT_TRUE(std::filesystem::exists(AgentDataBaseFile()));
}

// A changed hardware hash: the core runs in a child process that the change ends.
class HardwareChangeTest : public CoreBaseTest {
protected:
    // Starts the identity on a machine, then changes the machine's serial numbers.
    void ChangeHardware(const std::string& from, const std::string& to) {
        Orvena::Testing::SmbiosMachine before;
        before.systemSerial = from;
        Orvena::Testing::WriteSmbiosFixture(before);
        {
            // The identity is created and destroyed while the first serial is in force, so that
            // the database knows the old machine. The inner scope also closes the database before
            // the serial changes and the child opens the file.
            auto dataBase = std::make_shared<DataBase>(AgentDataBaseFile());
            ASSERT_TRUE(dataBase->Open());
            IdentificationSystem identity(dataBase, [](ChangeType) {}, 7);
        }
        Orvena::Testing::SmbiosMachine changed;
        changed.systemSerial = to;
        Orvena::Testing::WriteSmbiosFixture(changed);
    }
    // The hardware change ends the whole process, which would take the test program with it, so
    // the core runs in a child. Passing PLATFORM_ROOT makes the child use this machine's files,
    // and the test can read its log and database afterwards.
    Orvena::Testing::ProcessResult RunChild() {
        return Orvena::Testing::RunProcess(ORV_CORE_RESTART_CHILD, {},
                                           {{"PLATFORM_ROOT", machine.log.Root().string()}}, 120);
    }
    std::filesystem::path InventoryFile() const {
        return std::filesystem::path(Common::Paths(Common::Paths::Database, true).AppData()) /
               (Common::HostInfoProvider::GetHostName() + ".jsonokt");
    }
};

TEST_F(HardwareChangeTest, RemovesTheInventoryResetsTheDatabaseAndEndsWithOne) {
    for (const bool inventoryStored : {true, false}) {
        SCOPED_TRACE(inventoryStored ? "inventory stored" : "no inventory");
        machine.Configure(settings);
        // Each round uses its own pair of serials, SYS-1 to SYS-2 and then SYS-3 to SYS-4. The
        // first round removes the database, so the second starts by recording a machine anew.
        ChangeHardware(inventoryStored ? "SYS-1" : "SYS-3", inventoryStored ? "SYS-2" : "SYS-4");
        if (inventoryStored) Orvena::Testing::WriteFile(InventoryFile(), "{}");
        const std::size_t before = machine.log.Text().size();

        const auto result = RunChild();
        EXPECT_EQ(result.exitStatus, 1) << result.output;
        // Status 1 with signal 0 means that the child ended by itself and was not killed by a
        // crash.
        EXPECT_EQ(result.signal, 0) << result.output;
        EXPECT_EQ(result.output.find("ERROR: AddressSanitizer"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("LeakSanitizer"), std::string::npos) << result.output;

        EXPECT_FALSE(std::filesystem::exists(InventoryFile()));
        // SQLite can keep side files next to its database, so the reset has to remove those as
        // well as the main file.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            EXPECT_FALSE(std::filesystem::exists(AgentDataBaseFile() + suffix)) << suffix;
        }
        const std::string log = machine.log.Text().substr(before);
        // The removal is logged exactly when there was a file to remove; without a stored
        // inventory the line must be absent.
        EXPECT_EQ(log.find("inventory was remove of path") != std::string::npos, inventoryStored);
        const auto hashLine = log.find("System identifier changed, Hardware Hash Changed");
        const auto reset = log.find("Successful reset DataBase file.");
        const auto restart = log.find("The service will restart.");
        const auto exitLines = log.find("Normal exit. Last message.");
        ASSERT_NE(hashLine, std::string::npos) << log;
        ASSERT_NE(reset, std::string::npos) << log;
        ASSERT_NE(restart, std::string::npos) << log;
        ASSERT_NE(exitLines, std::string::npos) << log;
        // The order is part of the behaviour: the change is noticed, the database is reset, the
        // restart is announced and only then does the process exit. An exit before the reset would
        // leave the old identity for the next start.
        EXPECT_LT(hashLine, reset);
        EXPECT_LT(reset, restart);
        EXPECT_LT(restart, exitLines);
        EXPECT_FALSE(log.find("child ended without a restart") != std::string::npos);
    }
}

}  // namespace
}  // namespace Orvena::CORE::Testing
