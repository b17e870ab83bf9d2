#include "CORE/Business/RegisterManager.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "CORE/Business/tests/CoreTestSupport.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;

// Short sleeps (the HTTP mutex's spacing) pass at once; a sleep of a minute or more (the register
// period) is recorded and waits until the test moves time or the sleeper is stopped.
class LoopClock final : public Platform::Clock {
public:
    SystemTime Now() const override { return _inner.Now(); }
    SteadyTime SteadyNow() const override { return _inner.SteadyNow(); }
    Duration RealWaitSlice(Duration remaining) const override { return _inner.RealWaitSlice(remaining); }
    bool SleepFor(Duration duration, std::stop_token stop = {}) override {
        if (duration < 1min) {
            _inner.Advance(duration);
            return !stop.stop_requested();
        }
        {
            std::lock_guard lock(_mutex);
            _longSleeps.push_back(duration);
        }
        return _inner.SleepFor(duration, std::move(stop));
    }

    void Advance(Duration duration) { _inner.Advance(duration); }
    // Waits (in real time) until the loop sleeps through its period for the `count`th time.
    bool WaitForPeriods(std::size_t count) {
        return Eventually([&] { return LongSleeps().size() >= count; }) &&
               _inner.WaitForSleepers(1, Orvena::Testing::Scaled(std::chrono::seconds(30)));
    }
    std::vector<Duration> LongSleeps() const {
        std::lock_guard lock(_mutex);
        return _longSleeps;
    }

private:
    mutable Platform::ManualClock _inner{std::chrono::system_clock::from_time_t(1'750'000'000)};
    mutable std::mutex _mutex;
    std::vector<Duration> _longSleeps;
};

Common::CommunicationsInfo Nodes(std::vector<std::string> nodes) {
    Common::CommunicationsInfo info;
    info.port = 5000;
    info.serverAddresses = std::deque<std::string>(nodes.begin(), nodes.end());
    return info;
}

class RegisterManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<LoopClock>();
        scopedClock = std::make_unique<Platform::ScopedClock>(clock);
    }
    void TearDown() override {
        manager.reset();
        if (HasFailure()) std::cerr << "Agent log:\n" << machine.log.Text().substr(0, 40000) << std::endl;
    }

    // The components the loop uses, on a configuration with this register period.
    void Build(std::int32_t registerPeriod, std::vector<std::string> nodes) {
        CoreMachine::Settings settings;
        settings.registerPeriod = registerPeriod;
        machine.Configure(settings);
        dataBase = std::make_shared<DataBase>(AgentDataBaseFile());
        ASSERT_TRUE(dataBase->Open());
        ASSERT_TRUE(Common::V2::DataBase::OpenDataBase(AgentDataBaseFile()));
        configuration = std::make_shared<ConfigurationManager>(dataBase);
        identification = std::make_shared<IdentificationSystem>(dataBase, [](IdentificationSystem::ChangeType) {}, 7);
        communication = std::make_shared<CommunicationSystem>(dataBase, Common::CodeModes::Service, identification);
        communication->Set(Nodes(std::move(nodes)));
        manager = std::make_unique<RegisterManager>(communication, configuration, dataBase, [this](RegisterVerdict verdict) {
            std::lock_guard lock(mutex);
            verdicts.push_back(verdict);
        });
    }

    std::optional<Common::TimePoint> LastRegistered() {
        return Common::AgentData(dataBase, "REGISTERMANAGER").GetDateTime("LastRegistredDate");
    }
    std::size_t Cycles() const { return machine.log.Count("Log level set to: "); }

    CoreMachine machine;
    std::shared_ptr<LoopClock> clock;
    std::unique_ptr<Platform::ScopedClock> scopedClock;
    std::shared_ptr<DataBase> dataBase;
    std::shared_ptr<ConfigurationManager> configuration;
    std::shared_ptr<IdentificationSystem> identification;
    std::shared_ptr<CommunicationSystem> communication;
    std::unique_ptr<RegisterManager> manager;
    std::mutex mutex;
    std::vector<RegisterVerdict> verdicts;
};

TEST_F(RegisterManagerTest, ASilentFirstNodeGivesTwoAttemptsAndOneStoredDatePerSuccessfulCycle) {
    Build(5, {kSilentNode, machine.NodeUrl(), "https://127.0.0.1:2/node"});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(clock->WaitForPeriods(1));
    EXPECT_TRUE(manager->IsRegistered());
    for (const int attempt : {1, 2}) {
        EXPECT_EQ(machine.log.Count("About to register to the communitacion node - size of communitacion nodes list 3 - "
                                    "count " + std::to_string(attempt) + "\n"),
                  1u);
    }
    EXPECT_FALSE(machine.log.Contains("count 3"));
    EXPECT_EQ(machine.RegisterRequests(), 1u);
    const auto first = LastRegistered();
    ASSERT_TRUE(first.has_value());
    EXPECT_LE(*first, Common::Now());

    // The next cycle: the node now answers late and refuses. The cycle ends unregistered; the
    // stored date is the successful cycle's.
    machine.node->SetScript(Script({{{"method", "POST"},
                                     {"path", "/node/CommunicationNodeV2/register"},
                                     {"delayMs", 1500},
                                     {"status", 200},
                                     {"body", RegisterAnswer(false).dump()}}}));
    clock->Advance(300s);
    EXPECT_TRUE(Eventually([&] { return !manager->IsRegistered(); }));
    ASSERT_TRUE(clock->WaitForPeriods(2));
    EXPECT_FALSE(manager->IsRegistered());
    EXPECT_EQ(LastRegistered(), first);

    // An accepting node again: a new date, later by at least the period.
    machine.node->SetScript(Script({RegisterRule(200, RegisterAnswer(true))}));
    clock->Advance(300s);
    ASSERT_TRUE(clock->WaitForPeriods(3));
    EXPECT_TRUE(manager->IsRegistered());
    ASSERT_TRUE(LastRegistered().has_value());
    EXPECT_GE(*LastRegistered() - *first, std::chrono::seconds(600));
    // Every attempt's verdict reached the callback: two in the first cycle (the silent node's
    // without answer), one per node in the refused one, one in the last.
    using enum RegisterVerdict;
    std::lock_guard lock(mutex);
    EXPECT_EQ(verdicts, (std::vector<RegisterVerdict>{Unanswered, Accepted, Refused, Refused, Refused, Accepted}));
}

// Whether the agent is registered is the outcome of the last finished cycle: a cycle under way
// (held here in its exchange with the node, whose link the test keeps busy) changes nothing until
// its attempts are over, whichever way the last one ended.
TEST_F(RegisterManagerTest, ACycleUnderWayReportsTheOutcomeOfTheLastFinishedOne) {
    Build(5, {machine.NodeUrl()});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(clock->WaitForPeriods(1));
    ASSERT_TRUE(manager->IsRegistered());

    const auto httpMutex = Common::TimedMutexInfo::GetHttpMutex();
    // Logged as an attempt begins: its exchange then waits for the link.
    const std::string waiting = "About to register to the communitacion node";
    struct Step {
        const char* what;
        bool accept;      // the node's answer in this cycle
        bool registered;  // the last finished cycle's outcome, while this one is under way
    };
    const std::vector<Step> steps = {{"a refused cycle after a registered one", false, true},
                                     {"a registered cycle after a refused one", true, false}};
    std::size_t periods = 1;
    for (const auto& [what, accept, registered] : steps) {
        SCOPED_TRACE(what);
        machine.node->SetScript(Script({RegisterRule(200, RegisterAnswer(accept))}));
        const std::size_t waitsBefore = machine.log.Count(waiting);
        {
            std::lock_guard busy(httpMutex->mutex);
            clock->Advance(300s);
            ASSERT_TRUE(Eventually([&] { return machine.log.Count(waiting) > waitsBefore; }));
            EXPECT_EQ(manager->IsRegistered(), registered);
        }
        ASSERT_TRUE(clock->WaitForPeriods(++periods));
        EXPECT_EQ(manager->IsRegistered(), accept);
    }
}

TEST_F(RegisterManagerTest, WithoutNodesACycleOnlyRefreshesTheLogLevelChecksAndWaits) {
    Build(5, {});
    TestCore::SetStarted();
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(clock->WaitForPeriods(1));
    EXPECT_FALSE(machine.log.Contains("About to register"));
    EXPECT_EQ(Cycles(), 1u);
    EXPECT_EQ(machine.log.Count("Reload Core actions Agent 0"), 1u);
    EXPECT_FALSE(manager->IsRegistered());
    EXPECT_FALSE(LastRegistered().has_value());
    EXPECT_EQ(machine.RegisterRequests(), 0u);
}

TEST_F(RegisterManagerTest, APeriodOfFiveMinutesWaitsThreeHundredSeconds) {
    Build(5, {});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(clock->WaitForPeriods(1));
    EXPECT_EQ(clock->LongSleeps(), std::vector<Platform::Clock::Duration>{300s});
    clock->Advance(299s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Cycles(), 1u);
    clock->Advance(1s);
    ASSERT_TRUE(clock->WaitForPeriods(2));
    EXPECT_EQ(Cycles(), 2u);
}

TEST_F(RegisterManagerTest, APeriodOfZeroWaitsFiveMinutesWithAWarning) {
    Build(0, {});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(clock->WaitForPeriods(1));
    EXPECT_EQ(clock->LongSleeps(), std::vector<Platform::Clock::Duration>{300s});
    EXPECT_EQ(machine.log.Count("Register period of 0 minutes is not usable, taking 5 minutes"), 1u);
}

TEST_F(RegisterManagerTest, StopDuringTheWaitEndsTheLoopAtOnceAndASecondStopAnswersFalse) {
    Build(5, {});
    ASSERT_TRUE(manager->Start());
    EXPECT_FALSE(manager->Start());
    EXPECT_EQ(machine.log.Count("Unable to start RegisterModule it's already running or is starting"), 1u);
    ASSERT_TRUE(clock->WaitForPeriods(1));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(machine.log.Count("Register thread finished"), 1u);
    EXPECT_EQ(Cycles(), 1u);
    EXPECT_FALSE(manager->Stop());
    EXPECT_EQ(machine.log.Count("Already stopped"), 1u);
    // A stopped loop does not start again.
    EXPECT_FALSE(manager->Start());
}

void Execute(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST_F(RegisterManagerTest, TheScheduleCheckWaitsForTheStartAndWarnsAboutAMissingCoreSchedule) {
    Build(5, {});
    ASSERT_FALSE(CoreBase::IsStarted());
    Execute(AgentDataBaseFile(), "CREATE TABLE IF NOT EXISTS ACTION_SYSTEM_SCHEDULES (action_code INTEGER);"
                                 "INSERT INTO ACTION_SYSTEM_SCHEDULES VALUES (506), (507), (510), (513), (512);");
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(clock->WaitForPeriods(1));
    EXPECT_FALSE(machine.log.Contains("Reload Core actions"));

    // Started, 32021 missing.
    TestCore::SetStarted();
    clock->Advance(300s);
    ASSERT_TRUE(clock->WaitForPeriods(2));
    EXPECT_EQ(machine.log.Count("Reload Core actions Agent 0"), 1u);
    for (const auto& line : machine.log.Lines()) {
        if (line.find("Reload Core actions") != std::string::npos) {
            EXPECT_NE(line.find("WRN"), std::string::npos);
        }
    }

    // Every core schedule stored: no warning.
    Execute(AgentDataBaseFile(), "INSERT INTO ACTION_SYSTEM_SCHEDULES VALUES (32021);");
    clock->Advance(300s);
    ASSERT_TRUE(clock->WaitForPeriods(3));
    EXPECT_EQ(machine.log.Count("Reload Core actions Agent 0"), 1u);
}

// The agent stops while a registration waits for the node's answer, with the two nodes of the
// cycle left to try and a core schedule missing: the exchange ends in its one line, no further
// node is tried, and the loop ends there, without the cycle's schedule check (its warning) or a
// wait for the next period.
TEST_F(RegisterManagerTest, AStopDuringARegistrationEndsTheLoopWithoutAWarning) {
    Build(5, {machine.NodeUrl(), "https://127.0.0.1:2/node"});
    machine.node->SetScript(Script({{{"method", "POST"}, {"path", "/node/CommunicationNodeV2/register"}, {"action", "stall"}}}));
    TestCore::SetStarted();
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    struct Lift {
        std::shared_ptr<Common::TimedMutexInfo> mutex;
        ~Lift() { mutex->KeepSpacing(); }
    } lift{mutex};
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(Eventually([&] { return machine.RegisterRequests() >= 1; }));
    mutex->SkipSpacing();
    ASSERT_TRUE(Eventually([&] { return machine.log.Contains("Register thread finished"); }));
    EXPECT_FALSE(machine.log.Contains("count 2"));
    EXPECT_EQ(Cycles(), 0u);
    EXPECT_TRUE(clock->LongSleeps().empty());
    std::size_t stopLines = 0;
    for (const auto& line : machine.log.Lines()) {
        EXPECT_EQ(line.find("WRN  "), std::string::npos) << line;
        EXPECT_EQ(line.find("ERR  "), std::string::npos) << line;
        stopLines += line.find("INF  ") != std::string::npos && line.find("ended: the agent stops") != std::string::npos;
    }
    EXPECT_EQ(stopLines, 1u);
}

TEST_F(RegisterManagerTest, ALoopWhoseCommunicationSystemWentEndsAtTheNextCycle) {
    Build(5, {});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(clock->WaitForPeriods(1));
    communication.reset();
    clock->Advance(300s);
    EXPECT_TRUE(Eventually([&] { return machine.log.Contains("Communication system is gone, the register thread ends"); }));
    EXPECT_EQ(Cycles(), 1u);
    EXPECT_TRUE(Eventually([&] { return !manager->Stop(); }));
}

TEST_F(RegisterManagerTest, TheLoopThreadIsNamedAndTagged) {
    Build(5, {});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(clock->WaitForPeriods(1));
    bool tagged = false;
    for (const auto& line : machine.log.Lines()) {
        if (line.find("Log level set to: ") != std::string::npos) tagged = line.find("Register") != std::string::npos;
    }
    EXPECT_TRUE(tagged);
    EXPECT_TRUE(machine.log.Contains("RegisterModule started !"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
