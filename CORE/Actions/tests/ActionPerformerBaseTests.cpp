// The action performer base's schedules, broadcasts and statuses on the agent's real database
// and action system, on a driven clock.
#include "Platform/AgentCommon/ActionPerformerBase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Base/Common/GlobalConstants.h"
#include "CORE/Actions/tests/ActionsTestSupport.h"
#include "CORE/CommunicationSystem/Client/OutputQueue.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "Platform/AgentCommon/AgentData.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE::Testing {
namespace {

// A handler class of the test, over the fixture's core table.
class Performer : public Common::ActionPerformerBase {
public:
    // Adds nothing to the base; it only fixes the product to Core, so that codes are looked up
    // among the handlers the fixture enters there.
    Performer(std::weak_ptr<Common::ModuleDependencies> dependencies, Common::ActionGetter getter)
        : ActionPerformerBase(ProductCodes::Core, std::move(getter), std::move(dependencies)) {}
};

// Runs of the actions the test enters into the core table.
class Runs {
public:
    // The returned handler copies the parameters of each run and points back to this object, which
    // therefore has to outlive every action system that may still call it. The lock is needed
    // because runs happen on other threads than the checks.
    Common::ActionHandler Handler(std::uint32_t code) {
        return [this, code](Common::ActionParameters& parameters) {
            std::lock_guard guard(_mutex);
            _runs.emplace_back(code, parameters);
            return Common::ActionResponse();
        };
    }
    std::size_t Count(std::uint32_t code) {
        std::lock_guard guard(_mutex);
        std::size_t count = 0;
        for (const auto& run : _runs) count += run.first == code ? 1 : 0;
        return count;
    }
    // Searches from the newest run backwards. A code that never ran gives empty parameters, so
    // callers check the count first where that difference matters.
    Common::ActionParameters Last(std::uint32_t code) {
        std::lock_guard guard(_mutex);
        for (auto run = _runs.rbegin(); run != _runs.rend(); ++run) {
            if (run->first == code) return run->second;
        }
        return {};
    }

private:
    std::mutex _mutex;
    std::vector<std::pair<std::uint32_t, Common::ActionParameters>> _runs;
};

// Periodic schedules per code, read with SQLite itself from the database file.
std::map<std::int64_t, int> PeriodicRowsPerCode(const std::filesystem::path& file) {
    std::map<std::int64_t, int> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite may hand out a connection even when opening fails, and it has to be closed all
        // the same.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT action_code, COUNT(*) FROM ACTION_SYSTEM_SCHEDULES WHERE period_seconds > 0 "
                       "GROUP BY action_code",
                       -1, &statement, nullptr);
    // If the query could not be prepared, the statement is null: the loop is skipped, finalising
    // null does nothing, and the map comes back empty.
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        rows[sqlite3_column_int64(statement, 0)] = sqlite3_column_int(statement, 1);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

class PerformerSchedulesTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        // Handlers must be in the table before anything is scheduled, since a code without one is
        // refused. 601 is left out on purpose for the test of that refusal.
        for (const std::uint32_t code : {506u, 513u, 521u, 600u, 700u, Common::ActionPerformerBase::kBroadcastAction}) {
            core->actions[code] = runs.Handler(code);
        }
        performer = std::make_unique<Performer>(dependencies, getter);
    }
    void TearDown() override {
        performer.reset();
        ActionsFixture::TearDown();
    }
    std::filesystem::path DataBaseFile() const { return Root() / "Agent.9.25.1.0.sqlite3"; }
    // Sleeps in real time, because the action system's threads do not follow the driven clock. It
    // comes before checks that something did not run, where there is no event to wait for.
    void Settle() { std::this_thread::sleep_for(50ms); }

    Runs runs;
    std::unique_ptr<Performer> performer;
};

TEST_F(PerformerSchedulesTest, AOneShotActionRunsOnceAfterItsDelayWithItsOwnParameters) {
    StartActionSystem();
    Common::ActionParameters parameters;
    parameters.SetValue("Name", std::string("first"));
    // An id other than 0 means the schedule was accepted; 0 is the refusal.
    const std::uint32_t id = performer->RunOneShotAction(600, 30, &parameters);
    ASSERT_NE(id, 0u);
    // The caller's parameters are copied: a later change does not reach the run.
    parameters.SetValue("Name", std::string("changed"));
    ASSERT_EQ(Schedules().size(), 1u);
    EXPECT_EQ(Schedules()[0].next, kStartSeconds + 30);
    EXPECT_EQ(Schedules()[0].period, 0);

    // The run is due 30 seconds after the start, so 29 seconds have to leave it waiting and one
    // more has to start it.
    clock->Advance(29s);
    Settle();
    EXPECT_EQ(runs.Count(600), 0u);
    clock->Advance(1s);
    // Waits for the run and for the stored row to go, since a row left behind could run again
    // after a restart.
    ASSERT_TRUE(Eventually([&] { return runs.Count(600) == 1 && Schedules().empty(); }));
    EXPECT_EQ(runs.Last(600).GetValue<std::string>("Name"), "first");
    // An hour on, the count is still 1, so the one-shot was not scheduled anew.
    clock->Advance(3600s);
    Settle();
    EXPECT_EQ(runs.Count(600), 1u);

    // Without parameters the action gets none.
    ASSERT_NE(performer->RunOneShotAction(600, 0, nullptr), 0u);
    ASSERT_TRUE(Eventually([&] { return runs.Count(600) == 2; }));
    EXPECT_TRUE(runs.Last(600).empty());
}

TEST_F(PerformerSchedulesTest, AOneShotActionIsRefusedUntilTheSchedulesAreLoadedOrWithoutAHandler) {
    // This action system is created but not started, so its schedules are not loaded yet and it
    // has to refuse.
    actionSystem = std::make_shared<ActionSystem>(dataBase, stopFlag);
    dependencies->actionSystem = actionSystem;
    EXPECT_EQ(performer->RunOneShotAction(600, 0, nullptr), 0u);
    EXPECT_TRUE(Log().Contains("The action system refused the one-shot action 600"));
    EXPECT_TRUE(Schedules().empty());

    StartActionSystem();
    // The system runs now, so the refusal of 601 comes from the missing handler alone; 600 has
    // one.
    EXPECT_EQ(performer->RunOneShotAction(601, 0, nullptr), 0u);
    EXPECT_TRUE(Log().Contains("Unable to schedule action 601: no module handles it"));
    // Only the reference in the dependencies is dropped. The performer looks the system up there
    // at each call, so it finds it gone although it was built long before.
    dependencies->actionSystem.reset();
    EXPECT_EQ(performer->RunOneShotAction(600, 0, nullptr), 0u);
    EXPECT_TRUE(Log().Contains("Unable to schedule action 600: the action system is gone"));
    EXPECT_TRUE(Schedules().empty());
}

TEST_F(PerformerSchedulesTest, ReplacingLeavesOnePeriodicScheduleOfTheCodeWhateverWasStored) {
    Common::AgentData data(dataBase, "DATA");
    // Three starts of the service, each setting up its periodic actions again.
    for (int start = 0; start < 3; ++start) {
        // Each pass works on the same database, so from the second one on a stored schedule from
        // the pass before has to be replaced, not added to.
        StartActionSystem();
        ASSERT_NE(performer->ReplacePeriodicAction(506, data, 180, 3), 0u) << start;
        ASSERT_NE(performer->ReplacePeriodicAction(513, data, 15, 3), 0u) << start;
        // Comparing the whole map also rules out periodic rows of other codes, beyond a second row
        // for 506 or 513.
        EXPECT_EQ(PeriodicRowsPerCode(DataBaseFile()), (std::map<std::int64_t, int>{{506, 1}, {513, 1}})) << start;
    }

    // The kept id is lost: the stored schedule is still found and replaced.
    ASSERT_TRUE(data.DeleteRegistry(Common::ActionPerformerBase::PeriodicActionKey(506)));
    ASSERT_NE(performer->ReplacePeriodicAction(506, data, 180, 3), 0u);
    EXPECT_EQ(PeriodicRowsPerCode(DataBaseFile())[506], 1);

    // A replace that died between adding and deleting left a second row, written by another run.
    {
        // The stray row is written straight into the database, past the action system, with an id
        // that is not the kept one. It shares just the action code 506 with the regular row.
        Common::ModuleAction stray{Common::ActionParameters()};
        stray.actionCode = 506;
        stray.actionId = 9000;
        DataSource(dataBase).SaveSchedule(Common::Schedule(stray, Common::Now(), 0, 180));
    }
    EXPECT_EQ(PeriodicRowsPerCode(DataBaseFile())[506], 2);
    // There are two old rows and one kept id, so ending with one row means that the old ones are
    // found by their code and not through that id alone.
    const std::uint32_t replaced = performer->ReplacePeriodicAction(506, data, 180, 3);
    ASSERT_NE(replaced, 0u);
    EXPECT_EQ(PeriodicRowsPerCode(DataBaseFile())[506], 1);
    // The key must follow the schedule just made, or the next replacement would start from an id
    // that is already gone.
    EXPECT_EQ(data.GetInt64(Common::ActionPerformerBase::PeriodicActionKey(506)), std::optional<std::int64_t>(replaced));

    // The kept id of 513 now names another schedule (ids of deleted rows come back after a
    // restart): that schedule stays.
    const std::uint32_t other = performer->RunOneShotAction(700, 600, nullptr);
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(data.SetInt64(Common::ActionPerformerBase::PeriodicActionKey(513), other));
    // The kept id now leads to the schedule of 700. Deleting by id alone would remove that one and
    // leave the old row of 513, so the replacement has to check the code as well.
    ASSERT_NE(performer->ReplacePeriodicAction(513, data, 15, 3), 0u);
    EXPECT_EQ(PeriodicRowsPerCode(DataBaseFile())[513], 1);
    bool otherKept = false;
    for (const auto& schedule : Schedules()) otherKept = otherKept || schedule.id == other;
    EXPECT_TRUE(otherKept);
}

TEST_F(PerformerSchedulesTest, TheSecondDurationDelaysTheFirstRunAndNothingExpires) {
    StartActionSystem();
    Common::AgentData data(dataBase, "DATA");
    // The first duration is the period and the second the delay of the first run, here 21,600
    // seconds each. With the first run at start + 21,600, the next falls at start + 43,200.
    ASSERT_NE(performer->ReplacePeriodicAction(521, data, 21600, 21600), 0u);
    ASSERT_EQ(Schedules().size(), 1u);
    EXPECT_EQ(Schedules()[0].next, kStartSeconds + 21600);
    EXPECT_EQ(Schedules()[0].expiration, 0);
    EXPECT_EQ(Schedules()[0].period, 21600);
    // One second short of the delay nothing may have run; a periodic action does not start with an
    // immediate run.
    clock->Advance(21599s);
    Settle();
    EXPECT_EQ(runs.Count(521), 0u);
    clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return runs.Count(521) == 1; }));
    // The row is rewritten after the run, so the new time is waited for and not read at once.
    ASSERT_TRUE(Eventually([&] { return !Schedules().empty() && Schedules()[0].next == kStartSeconds + 43200; }));

    // A refusal keeps what was there.
    EXPECT_EQ(performer->ReplacePeriodicAction(521, data, 0, 3), 0u);
    StopActionSystem();
    // The new system is not started and therefore refuses, now with a valid period. The old row
    // must survive, which holds only if the new schedule is added before the previous one is
    // deleted.
    actionSystem = std::make_shared<ActionSystem>(dataBase, stopFlag);
    dependencies->actionSystem = actionSystem;
    EXPECT_EQ(performer->ReplacePeriodicAction(521, data, 21600, 21600), 0u);
    EXPECT_TRUE(Log().Contains("The action system refused the periodic action 521; the previous schedule stays"));
    EXPECT_EQ(PeriodicRowsPerCode(DataBaseFile())[521], 1);
}

TEST_F(PerformerSchedulesTest, ABroadcastRunsTheBroadcastActionAfterItsDelayNamingTheCode) {
    StartActionSystem();
    Common::ActionParameters parameters;
    parameters.SetValue("SessionEventData", std::int32_t{2});
    // The code 32014 is not scheduled itself and needs no handler in this table; it travels as a
    // parameter of the broadcast action.
    ASSERT_NE(performer->BroadcastAction(32014, parameters, 5), 0u);
    clock->Advance(4s);
    Settle();
    EXPECT_EQ(runs.Count(Common::ActionPerformerBase::kBroadcastAction), 0u);
    clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return runs.Count(Common::ActionPerformerBase::kBroadcastAction) == 1; }));
    auto received = runs.Last(Common::ActionPerformerBase::kBroadcastAction);
    EXPECT_EQ(received.GetValue<std::uint32_t>("BroadCastActionCode"), 32014u);
    EXPECT_EQ(received.GetValue<std::int32_t>("SessionEventData"), 2);
    // Two parameters in all: the caller's own and the code that the broadcast adds.
    EXPECT_EQ(received.size(), 2u);
}

std::string ReadGolden(const std::string& name) {
    std::ifstream in(std::filesystem::path(ORV_ACTIONS_TEST_DATA) / name);
    std::stringstream text;
    text << in.rdbuf();
    // Drops the line ends an editor leaves at the end of a file, since the queued messages have
    // none. A file that cannot be read gives an empty text, which then fails the comparison.
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    return content;
}

TEST_F(PerformerSchedulesTest, StatusesOfAServerTaskWaitInTheOutputQueueInTheirOrder) {
    auto communication = std::make_shared<CommunicationSystem>(dataBase, Common::CodeModes::Service, identity);
    dependencies->communicationSystem = communication;
    Common::ActionParameters task;
    // As a pushed task carries them: the request id unsigned, the product code unsigned.
    task.SetValue(Common::ParameterRequestId, std::uint32_t{41});
    task.SetValue(Common::ParameterProductCode, std::uint32_t{1});
    performer->SendStatusForProgrammedTask(task, Common::TaskResponseInfo::InProgress, nullptr);
    const std::string reason = "Profile update already running";
    performer->SendTaskStatusMessage(task, Common::TaskResponseInfo::Failed, &reason);
    // The local REST service gives the request id signed; a task without one is no server task.
    Common::ActionParameters local;
    local.SetValue(Common::ParameterRequestId, std::int32_t{42});
    local.SetValue(Common::ParameterProductCode, std::uint32_t{0});
    performer->SendTaskStatusMessage(local, Common::TaskResponseInfo::Completed, nullptr);
    Common::ActionParameters untracked;
    untracked.SetValue(Common::ParameterProductCode, std::uint32_t{1});
    // There is no request id, so nothing is queued: four calls leave three statuses.
    performer->SendTaskStatusMessage(untracked, Common::TaskResponseInfo::Completed, nullptr);
    // The service goes down before anything was sent: the statuses wait in the database.
    dependencies->communicationSystem.reset();
    communication.reset();

    OutputQueue queue(dataBase);
    ASSERT_EQ(queue.Size(), 3);
    std::vector<std::string> expected = {ReadGolden("StatusInProgress.json"), ReadGolden("StatusFailed.json"),
                                         ReadGolden("StatusCompleted.json")};
    // Each message goes under the product code of its own task: 1 for the two pushed ones, 0 for
    // the local one.
    std::vector<std::int32_t> products = {1, 1, 0};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        // Popping in turn checks the order as well: in progress, failed, completed, just as they
        // were sent.
        const auto message = queue.Pop(true);
        ASSERT_TRUE(message) << index;
        EXPECT_EQ(Common::ToUtf8(message->value), expected[index]) << index;
        EXPECT_EQ(message->productCode, products[index]) << index;
        EXPECT_EQ(message->actionCode, Common::TaskResponseInfo::kStatusActionCode) << index;
    }
}

TEST_F(PerformerSchedulesTest, TheRecordingModuleRecordsItsRunsAndReportsAServerTaskDone) {
    auto communication = std::make_shared<CommunicationSystem>(dataBase, Common::CodeModes::Service, identity);
    dependencies->communicationSystem = communication;
    // The module is loaded with 1001 as its single action code, so asking it for 1002 gives an
    // action with an empty function and not an error.
    const auto validator = LoadRecordingModule({1001});
    const auto module = validator->GetValidModule(1).lock();
    ASSERT_TRUE(module);
    EXPECT_FALSE(module->GetAction(1002, {}).function);

    Common::ActionParameters task;
    task.SetValue(Common::ParameterRequestId, std::uint32_t{43});
    task.SetValue(Common::ParameterProductCode, std::uint32_t{1});
    // The parameters differ in kind, because the record keeps a type number beside each value: the
    // flag, the wide text and the time each have to come back with their own.
    task.SetValue("Flag", true);
    task.SetValue("Wide", Common::WxStringFromStdString("caf\u00e9"));
    // A time is recorded as its tick count, so 17 ticks appear as the plain number 17.
    task.SetValue("When", Common::TimePoint(Common::Ticks(17)));
    EXPECT_EQ(module->GetAction(1001, task).function().value, 1);
    // A run that is no server task reports nothing.
    EXPECT_EQ(module->GetAction(1001, Common::ActionParameters()).function().value, 1);

    // Both runs are recorded in the order they were made, including the one that is no server
    // task; its parameters are an empty object and not a missing entry.
    const auto runs = RecordedRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], nlohmann::json::parse(R"({"product": 1, "code": 1001, "parameters": {
        "Flag": {"type": 0, "value": true},
        "ParameterProductCode": {"type": 1, "value": 1},
        "ParameterRequestId": {"type": 1, "value": 43},
        "When": {"type": 10, "value": 17},
        "Wide": {"type": 7, "value": "caf\u00e9"}}})"));
    EXPECT_EQ(runs[1]["parameters"], nlohmann::json::object());
    OutputQueue queue(dataBase);
    // Two runs leave one status, because only the first carried a request id. Its message repeats
    // the task's own ids, 43 and 1.
    ASSERT_EQ(queue.Size(), 1);
    EXPECT_EQ(Common::ToUtf8(queue.Pop(true)->value), R"({"requestId":43,"productCode":1,"status":2})");
    dependencies->communicationSystem.reset();
}

}  // namespace
}  // namespace Orvena::CORE::Testing
