/*
 * Checks what DataSource writes to the database and what it makes of the rows when it reads them
 * back. Most tests save schedules through the store, count the rows of the two tables directly,
 * and compare the loaded schedules with the saved ones. Others go past the store, writing damaged
 * rows, a trigger or a dropped index into the database, to show how loading and saving cope. The
 * database stays on disk under the log's root, which lets one test close it and open it again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "CORE/ActionSystem/DataAccess/DataSource.h"
#include "CORE/ActionSystem/tests/ActionSystemTestSupport.h"
#include "CORE/ActionSystem/tests/StoreDataBase.h"

namespace Orvena::CORE::Testing {
namespace {

using Common::ActionParameters;
using Common::ActionParameterValue;

constexpr std::int64_t kSecond = 10'000'000;
// A whole second, in ticks. Storing it as a schedule time loses nothing, so fractions appear only
// where a test adds them.
constexpr std::int64_t kT0 = 1'700'000'000LL * kSecond;

class DataSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        _log = std::make_unique<CapturedLog>();
        dataBase = OpenStoreDataBase(_log->Root());
        store = std::make_unique<DataSource>(dataBase);
    }
    void TearDown() override {
        // Released in the reverse of the order in SetUp: the store uses the database, and the
        // database lies under the log's root.
        store.reset();
        dataBase.reset();
        _log.reset();
    }
    CapturedLog& Log() { return *_log; }

    std::size_t RowCount(const std::string& table) {
        auto rows = dataBase->Get(table, nullptr, nullptr, 0);
        // A null result counts as zero rows.
        return rows ? rows->rows.size() : 0;
    }
    // The code follows from the id, so schedule 3 gets 903. Expiration and period are 0; a test
    // that needs a repeating schedule sets the period itself.
    Common::Schedule WithParameters(std::uint32_t id, const ActionParameters& parameters) {
        Common::ModuleAction action(parameters);
        action.actionId = id;
        action.actionCode = 900 + id;
        return Common::Schedule(action, Common::TimePoint(Common::Ticks(kT0)), 0, 0);
    }

    std::shared_ptr<Common::IDataBase> dataBase;
    std::unique_ptr<DataSource> store;

private:
    std::unique_ptr<CapturedLog> _log;
};

TEST_F(DataSourceTest, ScheduleWithoutParametersIsOneRow) {
    // The next execution lies 0.7 seconds, or 7,000,000 ticks, after the whole second, to show
    // what the store does with the fraction.
    Common::Schedule schedule = MakeSchedule(5, kT0 + 7 * kSecond / 10, 30, 60, 777);
    schedule.creationTime = Common::TimePoint(Common::Ticks(kT0 - 5 * kSecond - 3));
    store->SaveSchedule(schedule);
    EXPECT_EQ(RowCount(DataSource::kSchedulesTable), 1u);
    EXPECT_EQ(RowCount(DataSource::kParametersTable), 0u);

    const auto loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].actionId, 5u);
    EXPECT_EQ(loaded[0].actionCode, 777u);
    // Whole seconds: the fractions are gone.
    EXPECT_EQ(loaded[0].nextExecution.time_since_epoch().count(), kT0);
    // Cut down, not rounded: 5 seconds and 3 ticks before kT0 lies just under the mark of -5
    // seconds, so it falls to the whole second at -6.
    EXPECT_EQ(loaded[0].creationTime.time_since_epoch().count(), kT0 - 6 * kSecond);
    EXPECT_EQ(loaded[0].expiration, 30);
    EXPECT_EQ(loaded[0].period, 60);
    EXPECT_TRUE(loaded[0].parameters.empty());
    // A function cannot be stored. It comes back empty and has to be set again from the action
    // code.
    EXPECT_FALSE(loaded[0].function);
}

// Every parameter type comes back with its type and its value.
TEST_F(DataSourceTest, EveryParameterTypeSurvivesAStoreAndReload) {
    Common::AgentConfigurationInfo configuration;
    configuration.profileId = 4711;
    configuration.showTrayIcon = true;
    configuration.communications.serverAddresses = {"https://node-a.example/", "https://node-b.example/"};
    configuration.communications.tenantAlias = "tenant 'quoted'";

    // The values sit at the edges of each type, where a text form most easily loses something:
    // extremes, subnormals, infinities, quotes, line breaks and empty text. The time points carry
    // single ticks, which must survive here although the schedule's own times are cut to seconds.
    const std::vector<std::pair<std::string, ActionParameterValue>> values{
        {"bool true", true},
        {"bool false", false},
        {"uint32 max", std::numeric_limits<std::uint32_t>::max()},
        {"uint64 max", std::numeric_limits<std::uint64_t>::max()},
        {"int32 min", std::numeric_limits<std::int32_t>::min()},
        {"int64 min", std::numeric_limits<std::int64_t>::min()},
        {"float tenth", 0.1f},
        {"float max", std::numeric_limits<float>::max()},
        {"float smallest subnormal", std::numeric_limits<float>::denorm_min()},
        {"float negative zero", -0.0f},
        {"float infinity", std::numeric_limits<float>::infinity()},
        {"double tenth", 0.1},
        {"double third", 1.0 / 3.0},
        {"double max", std::numeric_limits<double>::max()},
        {"double subnormal", std::numeric_limits<double>::denorm_min()},
        {"double minus infinity", -std::numeric_limits<double>::infinity()},
        {"wide text", wxString::FromUTF8("Grüße, 日本 'quote'")},
        {"configuration", configuration},
        {"narrow text", std::string("a 'quoted' text; DROP TABLE x; --\nsecond line")},
        {"empty narrow text", std::string()},
        {"time point", Common::TimePoint(Common::Ticks(kT0 + 1234567))},
        {"time point before 1970", Common::TimePoint(Common::Ticks(-kT0 - 1))},
    };
    ActionParameters parameters;
    for (const auto& [name, value] : values) {
        // The visitor unwraps the variant, so SetValue is called with the concrete type of each
        // entry. The name is captured through an initializer because C++17 does not let a lambda
        // capture a structured binding directly.
        boost::apply_visitor([&, &name = name](const auto& typed) { parameters.SetValue(name, typed); }, value);
    }
    store->SaveSchedule(WithParameters(1, parameters));
    const auto loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 1u);
    for (const auto& [name, value] : values) {
        ASSERT_TRUE(loaded[0].parameters.Exist(name)) << name;
        // Looks at the stored variant itself instead of asking for a typed value, so that the next
        // check can compare the kinds.
        const auto& back = std::find_if(loaded[0].parameters.begin(), loaded[0].parameters.end(),
                                        [&, &name = name](const auto& entry) { return entry.first == name; })
                               ->second;
        // Compares the kind apart from the value, so a failure tells whether the type or the
        // content was lost.
        EXPECT_EQ(back.which(), value.which()) << name;
        EXPECT_TRUE(back == value) << name;
        // Negative zero equals positive zero, so the comparison above would miss a lost sign. The
        // sign bit is compared separately.
        if (value.which() == Common::ActionSystemTypes::TYPE_float) {
            EXPECT_EQ(std::signbit(boost::get<float>(back)), std::signbit(boost::get<float>(value))) << name;
        }
    }
    EXPECT_FALSE(Log().Contains("ERR  "));

    // Not-a-number never equals itself, so it is compared by kind.
    ActionParameters notANumber;
    notANumber.SetValue("nan", std::numeric_limits<double>::quiet_NaN());
    store->SaveSchedule(WithParameters(2, notANumber));
    // Schedule 1 from the first half is still stored, so the loop picks out schedule 2 by its id.
    for (const auto& schedule : store->LoadSchedules()) {
        if (schedule.actionId == 2) {
            ActionParameters copy(schedule.parameters);
            EXPECT_TRUE(std::isnan(copy.GetValue<double>("nan")));
        }
    }
}

TEST_F(DataSourceTest, EachScheduleReloadsWithItsOwnParameters) {
    ActionParameters first;
    first.SetValue("which", std::string("first"));
    first.SetValue("count", std::int32_t(1));
    ActionParameters second;
    // Both schedules use the same parameter name with different values, so a row attached to the
    // wrong schedule would show.
    second.SetValue("which", std::string("second"));
    store->SaveSchedule(WithParameters(1, first));
    store->SaveSchedule(WithParameters(2, second));
    auto loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 2u);
    // The test does not rely on the order in which the rows are loaded.
    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.actionId < b.actionId; });
    EXPECT_TRUE(loaded[0].parameters == first);
    EXPECT_TRUE(loaded[1].parameters == second);
}

TEST_F(DataSourceTest, DeletingRemovesTheScheduleAndItsParametersOnly) {
    ActionParameters parameters;
    parameters.SetValue("x", true);
    store->SaveSchedule(WithParameters(1, parameters));
    store->SaveSchedule(WithParameters(2, parameters));
    store->DeleteScheduleByActionId(99);  // not stored: nothing happens
    EXPECT_EQ(RowCount(DataSource::kSchedulesTable), 2u);
    store->DeleteScheduleByActionId(1);
    EXPECT_EQ(RowCount(DataSource::kSchedulesTable), 1u);
    // One parameter row is left, that of schedule 2, although both schedules stored the same name
    // and value.
    EXPECT_EQ(RowCount(DataSource::kParametersTable), 1u);
    EXPECT_EQ(store->LoadSchedules().at(0).actionId, 2u);
    store->DeleteAllSchedules();
    EXPECT_EQ(RowCount(DataSource::kSchedulesTable), 0u);
    EXPECT_EQ(RowCount(DataSource::kParametersTable), 0u);
}

// The re-store after a periodic run changes the schedule row only, in one write.
TEST_F(DataSourceTest, UpdateRewritesTheStoredStateInPlace) {
    ActionParameters parameters;
    parameters.SetValue("a", std::int64_t(1));
    parameters.SetValue("b", std::string("two"));
    Common::Schedule schedule = WithParameters(3, parameters);
    schedule.period = 60;
    store->SaveSchedule(schedule);
    // Moves the next execution on by one period, as a finished run would.
    schedule.nextExecution += std::chrono::seconds(60);
    store->UpdateSchedule(schedule);
    EXPECT_EQ(RowCount(DataSource::kSchedulesTable), 1u);
    // Still two: the update neither adds the parameters a second time nor removes them.
    EXPECT_EQ(RowCount(DataSource::kParametersTable), 2u);
    auto loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].nextExecution.time_since_epoch().count(), kT0 + 60 * kSecond);
    EXPECT_TRUE(loaded[0].parameters == parameters);

    // Without a stored copy the update stores the schedule whole.
    store->DeleteAllSchedules();
    store->UpdateSchedule(schedule);
    loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0].parameters == parameters);
    EXPECT_EQ(store->LoadStoredActionIds(), (std::vector<std::uint32_t>{3}));
}

TEST_F(DataSourceTest, UnreadableParameterTextsAreSkippedWithALogLine) {
    ActionParameters parameters;
    parameters.SetValue("kept", std::int32_t(5));
    store->SaveSchedule(WithParameters(4, parameters));
    // Rows as other writers left them: a text that is no number, the placeholder that stood
    // for types without a text form, an unknown type code, and a number in "%f" form.
    const std::vector<std::tuple<std::string, std::int64_t, std::string>> extra{
        {"not a number", 3, "twelve"},
        {"placeholder", 9, "Invalid value or serialization not supported"},
        {"unknown type", 42, "1"},
        {"fixed float", 6, "3.140000"},
    };
    std::vector<Common::RowOperation> writes;
    // Written straight to the table, because the store itself would not produce such rows. The
    // foreign key 4 ties them to the schedule saved above.
    for (const auto& [name, type, text] : extra) {
        writes.push_back({DataSource::kParametersTable,
                          Common::RowValues{{"name", name}, {"type", type}, {"string_value", text}, {"schedule_fk", std::int64_t(4)}},
                          std::nullopt});
    }
    ASSERT_TRUE(dataBase->Set(writes));
    auto loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 1u);
    ActionParameters back(loaded[0].parameters);
    // The good parameter stored beside the bad ones is still loaded: a bad row costs itself only,
    // not its schedule.
    EXPECT_EQ(back.GetValue<std::int32_t>("kept"), 5);
    EXPECT_DOUBLE_EQ(back.GetValue<double>("fixed float"), 3.14);
    EXPECT_TRUE(back.Exist("placeholder"));  // a narrow text is kept as it was stored
    EXPECT_FALSE(loaded[0].parameters.Exist("not a number"));
    EXPECT_FALSE(loaded[0].parameters.Exist("unknown type"));
    EXPECT_TRUE(Log().Contains("Parameter 'not a number' of stored schedule 4 skipped"));
    EXPECT_TRUE(Log().Contains("Parameter 'unknown type' has the unknown type code 42"));
}

// A row that cannot be read (here: an id beyond the action ids, a time beyond the tick range)
// costs that schedule only.
TEST_F(DataSourceTest, CorruptScheduleRowIsSkippedAndTheRestLoad) {
    store->SaveSchedule(MakeSchedule(1, kT0, 0, 0));
    store->SaveSchedule(MakeSchedule(3, kT0, 0, 60));
    // The id 5,000,000,000 is above 4,294,967,295, the largest 32-bit action id. In the second row
    // the id is fine, but the largest 64-bit number of seconds times 10,000,000 ticks does not fit
    // into a tick count.
    ASSERT_TRUE(dataBase->Set({{DataSource::kSchedulesTable,
                                Common::RowValues{{"id", std::int64_t(5'000'000'000)},
                                                  {"action_code", std::int64_t(5)},
                                                  {"creation_time", std::int64_t(0)},
                                                  {"next_execution", std::int64_t(0)},
                                                  {"expiration_seconds", std::int64_t(0)},
                                                  {"period_seconds", std::int64_t(0)}},
                                std::nullopt},
                               {DataSource::kSchedulesTable,
                                Common::RowValues{{"id", std::int64_t(4)},
                                                  {"action_code", std::int64_t(5)},
                                                  {"creation_time", std::int64_t(0)},
                                                  {"next_execution", std::numeric_limits<std::int64_t>::max()},
                                                  {"expiration_seconds", std::int64_t(0)},
                                                  {"period_seconds", std::int64_t(0)}},
                                std::nullopt}}));
    auto loaded = store->LoadSchedules();
    std::vector<std::uint32_t> ids;
    for (const auto& schedule : loaded) ids.push_back(schedule.actionId);
    std::sort(ids.begin(), ids.end());
    // The good rows were written before the bad ones, and both survive with their ids unchanged.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(Log().Count("Stored schedule row skipped"), 2u);
}

// A pushed task may carry thousands of parameters: they are stored with their schedule in one
// transaction and come back whole.
TEST_F(DataSourceTest, ScheduleOfManyParametersRoundTripsWhole) {
    constexpr int kParameters = 16'000;
    ActionParameters parameters;
    for (int i = 0; i < kParameters; ++i) {
        parameters.SetValue("p" + std::to_string(i), wxString::Format("value %d", i));
    }
    // A last parameter of another type makes 16,001 rows in all and is compared along with the
    // texts.
    parameters.SetValue("ParameterRequestId", std::uint32_t(77));
    store->SaveSchedule(WithParameters(6, parameters));
    // A schedule without parameters beside the large one shows that none of the many rows spills
    // over to it.
    store->SaveSchedule(WithParameters(7, ActionParameters()));
    EXPECT_EQ(RowCount(DataSource::kParametersTable), static_cast<std::size_t>(kParameters + 1));
    auto loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 2u);
    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.actionId < b.actionId; });
    EXPECT_TRUE(loaded[0].parameters == parameters);
    EXPECT_TRUE(loaded[1].parameters.empty());
}

// A write that fails part-way (here the engine refuses one parameter row in the middle, as a
// full disk or a broken file would) leaves neither the schedule nor any of its parameters.
TEST_F(DataSourceTest, ScheduleThatFailsMidwayLeavesNothingStored) {
    // Raw statements are run through the concrete engine class. The cast relies on
    // OpenStoreDataBase returning a DataBase.
    auto& engine = static_cast<DataBase&>(*dataBase);
    // SQLite runs the trigger before each insert into the parameters table and aborts the
    // statement for the one name given, so the failure comes in the middle of the save and not at
    // its start.
    ASSERT_TRUE(engine.ExecuteSentence("CREATE TRIGGER refuse_one BEFORE INSERT ON ACTION_SYSTEM_SCHEDULES_PARAMETERS "
                                       "WHEN NEW.name = 'p0500' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                       nullptr, nullptr));
    ActionParameters parameters;
    char name[8];
    for (int i = 0; i < 1000; ++i) {
        // The number is padded to four digits, so i = 500 gives p0500, the name the trigger
        // refuses. The longest name takes six bytes with its terminator and fits the buffer.
        std::snprintf(name, sizeof name, "p%04d", i);
        parameters.SetValue(name, std::int32_t(i));
    }
    // Saved before the failing one, and without parameters, so the trigger does not touch it. It
    // has to be the only schedule left.
    store->SaveSchedule(WithParameters(1, ActionParameters()));
    // The failure reaches the caller as an exception, unlike damaged rows on loading, which are
    // logged and skipped.
    EXPECT_THROW(store->SaveSchedule(WithParameters(2, parameters)), std::runtime_error);
    EXPECT_EQ(RowCount(DataSource::kSchedulesTable), 1u);
    // Parameter rows written before the refused one are gone as well, which holds only if the
    // schedule and its parameters share one transaction.
    EXPECT_EQ(RowCount(DataSource::kParametersTable), 0u);
    const auto loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].actionId, 1u);
}

// A database of an earlier version has the parameters table without its index: opening it
// again adds the index and keeps the stored schedules.
TEST_F(DataSourceTest, IndexIsAddedToAnOlderDatabase) {
    // Lists the index names of the parameters table, each followed by a semicolon. SQLite keeps no
    // SQL text for the indexes it creates itself for constraints, so the last condition leaves
    // those out. The lambda reaches the database through the fixture's member and so also works
    // after the reopening below.
    const auto indexes = [&] {
        std::string names;
        static_cast<DataBase&>(*dataBase)
            .ExecuteSentence(
                "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'ACTION_SYSTEM_SCHEDULES_PARAMETERS' "
                "AND sql IS NOT NULL",
                [](void* context, int, char** values, char**) {
                    *static_cast<std::string*>(context) += std::string(values[0]) + ";";
                    // By SQLite's callback convention zero means go on; any other value would end
                    // the query early.
                    return 0;
                },
                &names);
        return names;
    };
    EXPECT_EQ(indexes(), "IX_ACTION_SYSTEM_SCHEDULES_PARAMETERS_schedule_fk;");
    ActionParameters parameters;
    parameters.SetValue("kept", std::int32_t(5));
    store->SaveSchedule(WithParameters(3, parameters));
    ASSERT_TRUE(static_cast<DataBase&>(*dataBase)
                    .ExecuteSentence("DROP INDEX IX_ACTION_SYSTEM_SCHEDULES_PARAMETERS_schedule_fk", nullptr, nullptr));
    // Makes sure the index is really gone, or its presence after reopening would prove nothing.
    ASSERT_EQ(indexes(), "");

    // The store and then the database are released before the same directory is opened again, so
    // that the second opening really goes through the set-up of the tables and the index.
    store.reset();
    dataBase.reset();
    dataBase = OpenStoreDataBase(Log().Root());
    store = std::make_unique<DataSource>(dataBase);
    EXPECT_EQ(indexes(), "IX_ACTION_SYSTEM_SCHEDULES_PARAMETERS_schedule_fk;");
    const auto loaded = store->LoadSchedules();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0].parameters == parameters);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
