/*
 * Drives a whole ActionSystem against a database and checks what callers, the store and the log
 * see. The fixture puts a manual clock in place, opens the database, and leaves each test to build
 * the system with Create or CreateLoaded, since the state before the schedules are loaded is
 * itself tested. Time moves only when a test advances the clock, but the system's threads run in
 * real time, so results are awaited with Eventually and absences are checked after a short sleep.
 * Later tests load the system from many threads and race requests against Stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/ActionSystem/DataAccess/DataSource.h"
#include "CORE/ActionSystem/tests/ActionSystemTestSupport.h"
#include "CORE/ActionSystem/tests/MemoryDataBase.h"
#include "CORE/ActionSystem/tests/StoreDataBase.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

// Ticks in one second, so a tick is 100 nanoseconds. Tests use it to turn tick counts into the
// whole seconds the store keeps.
constexpr std::int64_t kSecond = 10'000'000;
constexpr std::uint32_t kConfigurationCode = 512;

std::int64_t NowTicks() { return Common::Now().time_since_epoch().count(); }

// Fills in the value only. The id and the executed mark that a caller finds in its response
// therefore come from the action system, not from the action.
Common::ActionResponse Answer(std::int64_t value) {
    Common::ActionResponse response;
    response.value = value;
    return response;
}

// An action system over a database, with the core's stop flag, on a driven clock unless a test
// wants the real one.
class ActionSystemFixture : public ::testing::Test {
protected:
    // The log comes first because the database is opened under its root directory. The clock is in
    // place before a test creates the system, so schedules are timed by it from the start.
    void SetUp() override {
        _log = std::make_unique<CapturedLog>();
        _manualClock = std::make_shared<Platform::ManualClock>(
            std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
        _scopedClock = std::make_unique<Platform::ScopedClock>(_manualClock);
        dataBase = OpenStoreDataBase(_log->Root());
    }
    void TearDown() override {
        // Tests that never created a system, or already released it, leave a null pointer here. A
        // second Stop is harmless: it only returns false.
        if (system) system->Stop();
        // The system goes before the database and the clock it works with, and the log goes last
        // because the database lives under its root.
        system.reset();
        dataBase.reset();
        _scopedClock.reset();
        _log.reset();
    }

    // The new system is already running but has not loaded its schedules, so it still refuses most
    // requests. It shares stopFlag with the test.
    void Create() { system = std::make_shared<ActionSystem>(dataBase, stopFlag); }
    // Marks the load as done without reading the store, for tests that need an open system but no
    // stored schedules.
    void CreateLoaded() {
        Create();
        system->SetSchedulesLoaded();
    }
    CapturedLog& Log() { return *_log; }
    // Volume tests write only the lines that matter, or the log would be most of their time.
    void QuietLog() { Common::Logger::GetInstance()->SetLogLevel(Common::Logger::Information); }
    Platform::ManualClock& Clock() { return *_manualClock; }

    std::vector<std::vector<Common::DbCellValue>> Rows(const std::string& table) {
        // A null result becomes an empty list, so an empty answer here does not tell a missing
        // result from a table without rows.
        auto rows = dataBase->Get(table, nullptr, nullptr, 0);
        return rows ? rows->rows : std::vector<std::vector<Common::DbCellValue>>{};
    }
    std::set<std::int64_t> StoredIds() {
        std::set<std::int64_t> ids;
        // Column 0 of the schedules table holds the id. The set makes the comparison independent
        // of row order.
        for (const auto& row : Rows(DataSource::kSchedulesTable)) ids.insert(std::get<std::int64_t>(row[0]));
        return ids;
    }
    // Stores a schedule as an earlier run of the agent would have left it.
    void Store(std::uint32_t id, std::uint32_t code, std::int64_t nextTicks, std::int64_t period) {
        // Writes through a DataSource of its own, so it works before any system exists. The period
        // comes before the code in the MakeSchedule call, the reverse of this method's tail order.
        DataSource store(dataBase);
        store.SaveSchedule(MakeSchedule(id, nextTicks, 0, period, code));
    }

    std::shared_ptr<Common::IDataBase> dataBase;
    // The same flag object is handed to each system a test creates, so a test can raise it from
    // outside and see when Start clears it.
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ActionSystem> system;

private:
    std::unique_ptr<CapturedLog> _log;
    std::shared_ptr<Platform::ManualClock> _manualClock;
    std::unique_ptr<Platform::ScopedClock> _scopedClock;
};

TEST_F(ActionSystemFixture, BeforeTheLoadOnlyTheFirstConfigurationRuns) {
    Create();
    std::atomic<int> ran{0};
    auto counting = [&] {
        ++ran;
        return Answer(1);
    };
    EXPECT_EQ(system->RunAction(MakeAction(kConfigurationCode, counting)).value, 1);
    EXPECT_EQ(system->RunAction(MakeAction(513, counting)), Common::ActionResponse());
    // A second request with the configuration code is refused too: the exception before the load
    // holds for the first one only.
    system->RunActionAsync(MakeAction(kConfigurationCode, counting));
    EXPECT_EQ(system->AddScheduledAction(Common::Schedule(MakeAction(514, counting), Common::Now(), 0, 0)), 0u);
    EXPECT_FALSE(system->DeleteScheduledAction(1));
    // One line each for code 513, the second 512, the schedule of 514 and the deletion. The first
    // configuration adds none.
    EXPECT_EQ(Log().Count("Schedules from db haven't been loaded"), 4u);
    // Stopping first makes the count final: an asynchronous action that had wrongly been queued
    // can no longer raise it afterwards.
    system->Stop();
    EXPECT_EQ(ran, 1);
}

TEST_F(ActionSystemFixture, SchedulesLoadOncePerStart) {
    Create();
    const auto resolver = [](std::uint32_t, Common::ActionParameters&) { return Common::ActionFunction(); };
    EXPECT_TRUE(system->LoadSchedulesInScheduler(resolver));
    // The second load in one run is refused. A Stop and Start open the way for another, as the
    // third call shows.
    EXPECT_FALSE(system->LoadSchedulesInScheduler(resolver));
    EXPECT_TRUE(system->Stop());
    EXPECT_TRUE(system->Start());
    EXPECT_TRUE(system->LoadSchedulesInScheduler(resolver));

    // An empty resolver fails the load, which still counts as done.
    EXPECT_TRUE(system->Stop());
    EXPECT_TRUE(system->Start());
    EXPECT_FALSE(system->LoadSchedulesInScheduler(Common::ActionResolver()));
    EXPECT_TRUE(Log().Contains("no resolver"));
    // Code 600 is not the configuration code, so it runs only because the failed load has opened
    // the system for ordinary requests. The next line shows that this run's one load is used up as
    // well.
    EXPECT_NE(system->RunAction(MakeAction(600, [] { return Answer(6); })).value, 0);
    EXPECT_FALSE(system->LoadSchedulesInScheduler(resolver));
}

TEST_F(ActionSystemFixture, StartAndStopFollowTheRunningState) {
    Create();
    stopFlag->store(true);  // Start while running changes nothing, not even the stop flag
    EXPECT_FALSE(system->Start());
    EXPECT_TRUE(stopFlag->load());
    // Nobody has called Stop yet: the raised flag alone is enough to have the request refused with
    // an empty response.
    EXPECT_EQ(system->RunAction(MakeAction(kConfigurationCode, [] { return Answer(1); })), Common::ActionResponse());
    EXPECT_TRUE(Log().Contains("Action system is stopped"));

    // Stop reports a change of the running state, not of the flag: it returns true although the
    // flag was already raised, and false the second time. The Start that follows lowers the flag
    // again.
    EXPECT_TRUE(system->Stop());
    EXPECT_FALSE(system->Stop());
    EXPECT_TRUE(system->Start());
    EXPECT_FALSE(stopFlag->load());
    const auto served = system->RunAction(MakeAction(kConfigurationCode, [] { return Answer(1); }));
    EXPECT_EQ(served.value, 1);
    EXPECT_TRUE(served.executed) << "the worker ran the function";
}

TEST_F(ActionSystemFixture, StoppedSystemRefusesEverything) {
    CreateLoaded();
    system->Stop();
    std::atomic<int> ran{0};
    auto counting = [&] {
        ++ran;
        return Answer(1);
    };
    EXPECT_EQ(system->RunAction(MakeAction(kConfigurationCode, counting)), Common::ActionResponse());
    system->RunActionAsync(MakeAction(600, counting));
    EXPECT_EQ(system->AddScheduledAction(Common::Schedule(MakeAction(600, counting), Common::Now(), 0, 0)), 0u);
    EXPECT_FALSE(system->DeleteScheduledAction(1));
    EXPECT_FALSE(system->LoadSchedulesInScheduler([](std::uint32_t, Common::ActionParameters&) { return Common::ActionFunction(); }));
    // One line for each of the five refused calls: run, run asynchronously, add, delete and load.
    EXPECT_EQ(Log().Count("Action system is stopped"), 5u);
    EXPECT_EQ(ran, 0);
}

TEST_F(ActionSystemFixture, FailingActionsAnswerWithTheirIdOrTheirError) {
    CreateLoaded();
    // An action without a function still gets an id, but the response is not marked as executed
    // and carries no message.
    const auto withoutFunction = system->RunAction(MakeAction(601));
    EXPECT_NE(withoutFunction.actionId, 0u);
    EXPECT_FALSE(withoutFunction.executed) << "no function ran for this code";
    EXPECT_FALSE(withoutFunction.message);
    // The return type has to be written out: a lambda that only throws would be deduced as
    // returning void and could not serve as an action function. The text of the exception comes
    // back as the message.
    const auto throwing = system->RunAction(MakeAction(602, []() -> Common::ActionResponse { throw std::runtime_error("no disk"); }));
    ASSERT_TRUE(throwing.message);
    EXPECT_EQ(*throwing.message, "no disk");
    // The failed action before it used up its id, so this one is higher.
    EXPECT_GT(throwing.actionId, withoutFunction.actionId);
}

// Every synchronous caller gets exactly its own response, whichever pool thread finishes first.
TEST_F(ActionSystemFixture, ManySynchronousCallersGetTheirOwnResponses) {
    QuietLog();
    CreateLoaded();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 250;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Unique over all threads, because i stays below 250 while threads are 100000
                // apart: call 20 of thread 3 expects 300020. A response handed to the wrong caller
                // therefore shows up as a wrong value.
                const std::int64_t mine = t * 100000 + i;
                Common::ModuleAction action = MakeAction(603, [mine] {
                    // Giving up the processor in about one action of seven mixes the order in
                    // which the pool threads finish.
                    if (mine % 7 == 0) std::this_thread::yield();
                    return Answer(mine);
                });
                if (system->RunAction(action).value != mine) ++wrong;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong, 0);
}

// Ten thousand asynchronous actions from eight threads: each runs exactly once.
TEST_F(ActionSystemFixture, EveryAsynchronousActionRunsExactlyOnce) {
    QuietLog();
    CreateLoaded();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1250;
    // Sized once, since atomics cannot be moved when a vector grows. It holds one counter for each
    // of the 8 * 1250 = 10000 actions.
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each action its own counter: thread 2 at i = 5 uses 2 * 1250 + 5 = 2505.
                // The index is captured by value because the loop has moved on by the time the
                // action runs.
                const int index = t * kPerThread + i;
                system->RunActionAsync(MakeAction(604, [&runs, index] {
                    ++runs[index];
                    return Common::ActionResponse();
                }));
            }
        });
    }
    for (auto& producer : producers) producer.join();
    // Waits only until no counter is zero. Whether any action ran twice is checked below, once the
    // queue has been worked through.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& count : runs) {
            if (count.load() == 0) return false;
        }
        return true;
    }));
    // A synchronous action queued behind them has its answer only after they ran.
    EXPECT_EQ(system->RunAction(MakeAction(605, [] { return Answer(5); })).value, 5);
    for (std::size_t index = 0; index < runs.size(); ++index) ASSERT_EQ(runs[index].load(), 1) << index;
    EXPECT_FALSE(Log().Contains("ERR  "));
}

TEST_F(ActionSystemFixture, OneShotScheduleRunsAtItsTimeAndLeavesTheStore) {
    CreateLoaded();
    std::atomic<int> ran{0};
    Common::ModuleAction action = MakeAction(606, [&] {
        ++ran;
        return Common::ActionResponse();
    });
    action.parameters.SetValue("Name", std::string("one-shot"));
    const std::uint32_t id = system->AddScheduledAction(Common::Schedule(action, Common::Now() + std::chrono::seconds(30), 0, 0));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(StoredIds(), (std::set<std::int64_t>{id}));
    EXPECT_EQ(Rows(DataSource::kParametersTable).size(), 1u);
    // One second short of the due time. The real sleep gives the scheduler's threads a chance to
    // fire too early, which the zero count then rules out.
    Clock().Advance(std::chrono::seconds(29));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran, 0);
    Clock().Advance(std::chrono::seconds(1));
    // Both conditions are awaited together, since the run and the removal from the store need not
    // become visible at the same moment.
    ASSERT_TRUE(Eventually([&] { return ran == 1 && StoredIds().empty(); }));
    EXPECT_TRUE(Rows(DataSource::kParametersTable).empty());
}

TEST_F(ActionSystemFixture, PeriodicScheduleIsStoredAgainAfterEachRun) {
    CreateLoaded();
    std::atomic<int> ran{0};
    const auto start = Common::Now();
    const std::uint32_t id = system->AddScheduledAction(Common::Schedule(MakeAction(607, [&] {
        ++ran;
        return Common::ActionResponse();
    }), start + std::chrono::seconds(10), 0, 60));
    ASSERT_NE(id, 0u);
    // Column 3 is the next execution in whole seconds. The result is -1 unless exactly one row is
    // stored, so a missing or doubled row never matches an expected time.
    auto storedNext = [&] {
        auto rows = Rows(DataSource::kSchedulesTable);
        return rows.size() == 1 ? std::get<std::int64_t>(rows[0][3]) : -1;
    };
    const std::int64_t startSeconds = start.time_since_epoch().count() / kSecond;
    EXPECT_EQ(storedNext(), startSeconds + 10);
    Clock().Advance(std::chrono::seconds(10));
    // The next time is the planned one plus the period: 10 + 60 = 70 seconds after the start, then
    // 130. Waiting for the stored value as well makes sure the schedule has been written back
    // before the clock moves on.
    ASSERT_TRUE(Eventually([&] { return ran == 1 && storedNext() == startSeconds + 70; }));
    Clock().Advance(std::chrono::seconds(60));
    ASSERT_TRUE(Eventually([&] { return ran == 2 && storedNext() == startSeconds + 130; }));

    EXPECT_TRUE(system->DeleteScheduledAction(id));
    EXPECT_TRUE(StoredIds().empty());
    // The clock now stands at 130 seconds after the start, exactly when the deleted schedule would
    // have run a third time.
    Clock().Advance(std::chrono::seconds(60));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(StoredIds().empty());
}

TEST_F(ActionSystemFixture, SchedulesThatCannotFireAreRefused) {
    CreateLoaded();
    // A refused schedule is answered with id 0, which is never a valid id, and nothing is written
    // to the store.
    EXPECT_EQ(system->AddScheduledAction(Common::Schedule(MakeAction(608), Common::Now(), 0, -60)), 0u);
    EXPECT_TRUE(Log().Contains("Schedule of ActionCode 608 refused: a period of -60 seconds cannot be fired"));
    EXPECT_TRUE(StoredIds().empty());
}

TEST_F(ActionSystemFixture, StoredSchedulesKeepTheirIdsAndNewIdsNeverCollide) {
    // An hour ahead on a clock that this test never advances, so neither stored schedule fires and
    // the ids stay predictable.
    const std::int64_t later = NowTicks() + 3600 * kSecond;
    Store(3, 609, later, 60);
    Store(7, 610, later, 0);
    Create();
    // Start-up runs the first configuration before the load.
    const auto first = system->RunAction(MakeAction(kConfigurationCode, [] { return Answer(1); }));
    // The highest stored id is 7, so numbering goes on at 8 even though the schedules themselves
    // are not loaded yet.
    EXPECT_EQ(first.actionId, 8u);
    std::vector<std::uint32_t> resolved;
    EXPECT_TRUE(system->LoadSchedulesInScheduler([&](std::uint32_t code, Common::ActionParameters&) {
        resolved.push_back(code);
        return Common::ActionFunction([] { return Common::ActionResponse(); });
    }));
    // The resolver is asked once per stored schedule, by action code, because the store keeps no
    // functions.
    EXPECT_EQ(resolved, (std::vector<std::uint32_t>{609, 610}));
    EXPECT_FALSE(Log().Contains("duplicated ActionId"));
    EXPECT_EQ(system->RunAction(MakeAction(611)).actionId, 9u);
    // Ids given in this run are not given again, even after their action has finished.
    system->RunActionAsync(MakeAction(612));
    // The asynchronous action of code 612 took 10 in between, so the sequence after the stored 3
    // and 7 is 8, 9, 10, 11.
    EXPECT_EQ(system->RunAction(MakeAction(613)).actionId, 11u);
    EXPECT_TRUE(system->DeleteScheduledAction(3));
    EXPECT_EQ(StoredIds(), (std::set<std::int64_t>{7}));
}

TEST_F(ActionSystemFixture, StoredScheduleWithIdZeroIsDeletedAndNotLoaded) {
    Store(0, 614, NowTicks(), 0);
    Store(4, 615, NowTicks() + 3600 * kSecond, 0);
    CreateLoaded();
    // CreateLoaded has already used up this run's load. Stopping and starting again lets the load
    // below read the two stored rows.
    system->Stop();
    system->Start();
    EXPECT_TRUE(system->LoadSchedulesInScheduler([](std::uint32_t, Common::ActionParameters&) { return Common::ActionFunction(); }));
    EXPECT_TRUE(Log().Contains("ActionId cannot be 0 This will be delete it from db"));
    EXPECT_EQ(StoredIds(), (std::set<std::int64_t>{4}));
}

TEST_F(ActionSystemFixture, DeletingUnknownOrFinishedSchedules) {
    CreateLoaded();
    EXPECT_FALSE(system->DeleteScheduledAction(12345));
    std::atomic<int> ran{0};
    const std::uint32_t id = system->AddScheduledAction(Common::Schedule(MakeAction(616, [&] {
        ++ran;
        return Common::ActionResponse();
    }), Common::Now(), 0, 0));
    // Deletion is tried only after the row has gone. Before that the id would still be known and
    // the answer could be true.
    ASSERT_TRUE(Eventually([&] { return ran == 1 && StoredIds().empty(); }));
    EXPECT_FALSE(system->DeleteScheduledAction(id));
}

// A store that fails on every call costs persistence, not the run.
TEST_F(ActionSystemFixture, BrokenStoreStillRunsSchedules) {
    auto broken = std::make_shared<MemoryDataBase>();
    // The concrete pointer is kept beside the interface pointer, so the test can switch the
    // failures on and off while the system uses the same object.
    dataBase = broken;
    CreateLoaded();
    // Switched on only after the system has been created, and switched off again around the
    // restart below: the failures under test are those of a running system.
    broken->throwAll = true;
    std::atomic<int> ran{0};
    const std::uint32_t id = system->AddScheduledAction(Common::Schedule(MakeAction(617, [&] {
        ++ran;
        return Common::ActionResponse();
    }), Common::Now(), 0, 0));
    // The schedule gets an id and runs from memory although it could not be saved.
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(Eventually([&] { return ran == 1; }));
    EXPECT_TRUE(Log().Contains("DataSource throws database layer failed"));

    system->Stop();
    broken->throwAll = false;
    system->Start();
    broken->throwAll = true;
    // A store that cannot be read counts as an empty one: the load succeeds with zero schedules,
    // so the system still opens for requests.
    EXPECT_TRUE(system->LoadSchedulesInScheduler([](std::uint32_t, Common::ActionParameters&) { return Common::ActionFunction(); }));
    EXPECT_TRUE(Log().Contains("schedules count=0"));
    broken->throwAll = false;
}

TEST_F(ActionSystemFixture, WithoutADatabaseTheSystemCannotStart) {
    // Without a database to reach, construction itself throws, so no caller ever holds a system
    // that lacks its store.
    EXPECT_THROW(ActionSystem(std::weak_ptr<Common::IDataBase>(), stopFlag), std::logic_error);
}

// Stop answers the synchronous callers still waiting and does not wait for queued actions.
TEST_F(ActionSystemFixture, StopReleasesWaitingCallersAndDropsQueuedActions) {
    CreateLoaded();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    auto blocking = [&] {
        ++started;
        released.wait();
        return Answer(1);
    };
    std::vector<std::future<Common::ActionResponse>> callers;
    // One blocking action per pool thread is needed to fill the pool. hardware_concurrency may
    // return 0 when the number is unknown, hence the floor of 2.
    const int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    for (int i = 0; i < threads; ++i) {
        callers.push_back(std::async(std::launch::async, [&] { return system->RunAction(MakeAction(618, blocking)); }));
    }
    // From here on each pool thread is held by an action waiting for the release, so whatever is
    // pushed next stays in the queue.
    ASSERT_TRUE(Eventually([&] { return started == threads; }));
    for (int i = 0; i < 5; ++i) system->RunActionAsync(MakeAction(619, blocking));
    auto waiting = std::async(std::launch::async, [&] { return system->RunAction(MakeAction(620, blocking)); });
    // The log line proves that the sixth queued action has arrived. Without this wait, Stop could
    // come first and refuse the request at the gate, and no drop would be logged for it.
    ASSERT_TRUE(Eventually([&] { return Log().Contains("PendignAction pushed 620"); }));

    // Stop is called on the test's own thread, so another thread has to release the blocked
    // actions. It does so only after the callers have their answers: a Stop that waited for the
    // running actions first would hang here.
    std::thread releaser([&] {
        // The running actions end once Stop has answered the callers and let the queue go.
        for (auto& caller : callers) caller.wait();
        // The shortened code matches both 619 and 620: five and one make six. The actions of code
        // 618 were running, not queued, and are not dropped.
        EXPECT_TRUE(Eventually([&] { return Log().Count("queued action dropped, ActionCode 6") == 6; }));
        release.set_value();
    });
    EXPECT_TRUE(system->Stop());
    releaser.join();
    // The functions of these callers had started but not finished when Stop answered, so their
    // responses are not marked as executed.
    for (auto& caller : callers) EXPECT_FALSE(caller.get().executed);
    EXPECT_FALSE(waiting.get().executed);
    // Still the number of pool threads: none of the six queued actions began after the release.
    EXPECT_EQ(started, threads);
    EXPECT_EQ(Log().Count("queued action dropped, ActionCode 619"), 5u);
    EXPECT_EQ(Log().Count("queued action dropped, ActionCode 620"), 1u);
}

// Requests racing with Stop are either served or refused; none uses a runtime that is gone,
// none is lost without a word, and once Stop has returned every request is refused.
TEST_F(ActionSystemFixture, RequestsRacingWithStopAreServedOrRefused) {
    // Together with the next line this leaves no middle ground: a response with an id but no
    // execution, for instance, is neither served nor refused and fails the test.
    auto served = [](const Common::ActionResponse& r) { return r.executed && r.value == 1 && r.actionId != 0; };
    auto refused = [](const Common::ActionResponse& r) { return r == Common::ActionResponse(); };
    std::size_t asyncCalls = 0;
    // Runs over all rounds, like asyncCalls and the captured log, so the final comparison is
    // between totals.
    std::atomic<std::size_t> asyncRan{0};
    for (int round = 0; round < 20; ++round) {
        CreateLoaded();
        std::atomic<bool> stopped{false};
        std::atomic<bool> done{false};
        std::atomic<std::size_t> roundAsyncCalls{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&, t] {
                while (!done) {
                    // Read before the request is made. If it is true, Stop had returned before the
                    // request began and only a refusal is right. Read afterwards, it could condemn
                    // a request that was rightly served just before Stop.
                    const bool after = stopped;
                    switch (t) {
                    case 0: {
                        const auto response = system->RunAction(MakeAction(621, [] { return Answer(1); }));
                        EXPECT_TRUE(after ? refused(response) : served(response) || refused(response))
                            << "round " << round << (after ? ", after Stop" : "");
                        break;
                    }
                    case 1:
                        system->RunActionAsync(MakeAction(622, [&] {
                            ++asyncRan;
                            return Answer(1);
                        }));
                        ++roundAsyncCalls;
                        break;
                    case 2: {
                        // Before Stop both an id and a refusal are accepted, so only requests made
                        // after it are checked.
                        const auto id = system->AddScheduledAction(Common::Schedule(MakeAction(623), Common::Now(), 0, 0));
                        if (after) {
                            EXPECT_EQ(id, 0u) << "round " << round << ", after Stop";
                        }
                        break;
                    }
                    default: {
                        const bool deleted = system->DeleteScheduledAction(static_cast<std::uint32_t>(round + 1));
                        if (after) {
                            EXPECT_FALSE(deleted) << "round " << round << ", after Stop";
                        }
                        break;
                    }
                    }
                }
            });
        }
        std::this_thread::sleep_for(5ms);
        system->Stop();
        // Taken after Stop has returned and compared after the clients have ended, so an action
        // that runs later shows as a difference.
        const std::size_t ranAtStop = asyncRan;
        stopped = true;
        // Leaves the clients time to make requests against the stopped system before they are told
        // to finish.
        std::this_thread::sleep_for(2ms);
        done = true;
        // The clients use the system and this round's local flags, so they must end before the
        // system is released and the round goes out of scope.
        for (auto& client : clients) client.join();
        EXPECT_EQ(asyncRan, ranAtStop) << "round " << round << ": an asynchronous action ran after Stop";
        asyncCalls += roundAsyncCalls;
        system.reset();
    }
    // Every asynchronous request that did not run was refused at the gate or dropped from the
    // queue with a word in the log.
    const std::size_t dropped = Log().Count("queued action dropped, ActionCode 622");
    // The rest were refused at the gate. With 1000 calls, 900 runs and 40 drops, 60 were refused;
    // a sum above the calls would mean that an action ran twice or was both run and dropped.
    EXPECT_LE(asyncRan + dropped, asyncCalls);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
