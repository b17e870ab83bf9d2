/*
 * Checks the value behaviour of the records that carry work through the agent: actions, schedules,
 * responses, task requests and module dependencies. The action tests share a fixture that puts a
 * manual clock in place, so creation times are known and can be moved on purpose. The task tests
 * go from JSON text to a property tree to a record, and back again through both the tree and the
 * stream output. Equality is the main tool, so the tests also pin down which fields it takes into
 * account.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "Base/Common/ActionSystem/TaskRequest.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::Common::Testing {
namespace {

using namespace std::chrono_literals;

// Builds a fresh set on each call, so comparing an action's parameters with another call's result
// compares content and not identity.
ActionParameters Parameters() {
    ActionParameters parameters;
    parameters.SetValue("message", wxString(L"text"));
    parameters.SetValue("ParameterProductCode", std::uint32_t{1});
    return parameters;
}

class ModuleActionTest : public ::testing::Test {
protected:
    // The extra 1,234,567 ns do not divide evenly by 100, which lets a test see how the time is
    // cut to ticks. Tests keep this pointer to advance the clock; it is declared before
    // scopedClock because members are initialized in that order.
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + 1234567ns));
    Platform::ScopedClock scopedClock{clock};
};

TEST_F(ModuleActionTest, ConstructionFromParametersTakesTheDefaultsAndTheTimeOfTheClock) {
    const ModuleAction action(Parameters());
    EXPECT_FALSE(action.synchronous);
    EXPECT_TRUE(action.parameters == Parameters());
    EXPECT_EQ(action.actionId, 0u);
    EXPECT_EQ(action.actionCode, 0u);
    EXPECT_TRUE(action.text.empty());
    EXPECT_FALSE(action.function);
    // Kept in 100-ns units whatever the clock counts in.
    EXPECT_EQ(action.creationTime.time_since_epoch().count(), 17'000'000'000'012'345);
}

// One edit to the second of two equal actions, and whether they should still compare equal
// afterwards.
struct ActionChange {
    const char* name;
    std::function<void(ModuleAction&)> change;
    bool equal;
};

class ModuleActionEqualityTest : public ModuleActionTest, public ::testing::WithParamInterface<ActionChange> {};

TEST_P(ModuleActionEqualityTest, ComparesFlagTextIdCodeAndParametersOnly) {
    ModuleAction original(Parameters());
    original.actionCode = 32012;
    original.actionId = 4;
    original.text = "t";
    // Moves the clock between the two constructions so that their creation times differ. The
    // MadeLater case, which edits nothing, then shows that a later time does not break equality.
    clock->Advance(5s);
    ModuleAction other(Parameters());
    other.actionCode = 32012;
    other.actionId = 4;
    other.text = "t";
    GetParam().change(other);
    // Compared in both directions, so an operator that looked at a field of one side alone would
    // be noticed.
    EXPECT_EQ(other == original, GetParam().equal);
    EXPECT_EQ(original == other, GetParam().equal);
}

// The first three cases stay equal: two equal actions may have been made at different times and
// may run different functions. The last argument names the cases, and GoogleTest requires those
// names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Changes, ModuleActionEqualityTest,
    ::testing::Values(
        ActionChange{"MadeLater", [](ModuleAction&) {}, true},
        ActionChange{"Function", [](ModuleAction& a) { a.function = [] { return ActionResponse(); }; }, true},
        ActionChange{"CreationTime", [](ModuleAction& a) { a.creationTime = TimePoint{}; }, true},
        ActionChange{"Text", [](ModuleAction& a) { a.text = "u"; }, false},
        ActionChange{"Synchronous", [](ModuleAction& a) { a.synchronous = true; }, false},
        ActionChange{"ActionId", [](ModuleAction& a) { a.actionId = 5; }, false},
        ActionChange{"ActionCode", [](ModuleAction& a) { a.actionCode = 32013; }, false},
        ActionChange{"Parameters", [](ModuleAction& a) { a.parameters.SetValue("message", wxString(L"x")); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleActionTest, CopiesCarryEveryFieldAndAnIndependentFunction) {
    ModuleAction empty(Parameters());
    const ModuleAction emptyCopy(empty);
    EXPECT_FALSE(emptyCopy.function);

    // The counter is held by a shared pointer, so the function and its copies count into the same
    // integer.
    auto calls = std::make_shared<int>(0);
    ModuleAction action(Parameters());
    action.synchronous = true;
    action.actionId = 9;
    action.actionCode = 510;
    action.text = "with function";
    action.function = [calls] {
        ++*calls;
        ActionResponse response;
        response.executed = true;
        return response;
    };
    ModuleAction copy(action);
    EXPECT_TRUE(copy == action);
    EXPECT_EQ(copy.creationTime, action.creationTime);
    // The original loses its function and parameters before the copy is used, so the copy can pass
    // only with its own.
    action.function = nullptr;
    action.parameters = ActionParameters();
    ASSERT_TRUE(copy.function);
    EXPECT_TRUE(copy.function().executed);
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(copy.parameters == Parameters());

    empty = copy;
    EXPECT_TRUE(empty == copy);
    EXPECT_TRUE(empty.function);
    // Assigning from an action without a function must clear the one held until now.
    empty = emptyCopy;
    EXPECT_FALSE(empty.function);
    ModuleAction& alias = copy;
    // This is a self-assignment through a reference; the function has to survive it.
    copy = alias;
    EXPECT_TRUE(copy.function);
}

TEST_F(ModuleActionTest, ASchedulesCopyKeepsTheActionAndItsTimes) {
    ModuleAction action(Parameters());
    action.actionCode = 507;
    action.function = [] { return ActionResponse(); };
    // The last two arguments are the expiration and the period, as the checks below show.
    const Schedule schedule(action, TimePoint{Ticks{1'000}}, 0, 3600);
    Schedule copy(schedule);
    // The cast selects the comparison of the base part, so the times are checked one by one after
    // it.
    EXPECT_TRUE(static_cast<const ModuleAction&>(copy) == action);
    EXPECT_EQ(copy.nextExecution, TimePoint{Ticks{1'000}});
    EXPECT_EQ(copy.expiration, 0);
    EXPECT_EQ(copy.period, 3600);
    EXPECT_TRUE(copy.function);

    // Starts with expiration 60 and period 0, both unlike the source's 0 and 3600, so a field
    // skipped by the assignment would show.
    Schedule other(ModuleAction(ActionParameters()), TimePoint{}, 60, 0);
    other = schedule;
    EXPECT_EQ(other.period, 3600);
    EXPECT_EQ(other.expiration, 0);
    EXPECT_EQ(other.actionCode, 507u);
    const ModuleAction& base = other;
    EXPECT_TRUE(base == action);
}

TEST(ActionResponseTest, DefaultIsEmptyAndCopiesCompareEqual) {
    const ActionResponse empty;
    EXPECT_EQ(empty.actionId, 0u);
    EXPECT_TRUE(empty.results.empty());
    EXPECT_EQ(empty.hasColumnNames, 0);
    EXPECT_FALSE(empty.message);
    EXPECT_EQ(empty.value, 0);
    EXPECT_FALSE(empty.executed);

    ActionResponse response;
    response.actionId = 3;
    // Two rows of different length and mixed value types, so the comparison has to go into the
    // rows.
    response.results = {{ActionParameterValue(true)}, {ActionParameterValue(std::string("a")), ActionParameterValue(2.0)}};
    response.message = std::string("failed");
    response.executed = true;
    ActionResponse copy(response);
    EXPECT_TRUE(copy == response);
    // One edit per entry, each of which must break equality. The second swaps the double 2.0 for
    // the float 2.0f: the number is the same, but the type held is not, and that counts as a
    // difference.
    const std::vector<std::function<void(ActionResponse&)>> changes{
        [](ActionResponse& r) { r.actionId = 4; },
        [](ActionResponse& r) { r.results[1][1] = ActionParameterValue(2.0f); },
        [](ActionResponse& r) { r.results.pop_back(); },
        [](ActionResponse& r) { r.hasColumnNames = 1; },
        [](ActionResponse& r) { r.message = boost::none; },
        [](ActionResponse& r) { r.value = -1; },
        [](ActionResponse& r) { r.executed = false; },
    };
    for (std::size_t index = 0; index < changes.size(); ++index) {
        ActionResponse changed = response;
        changes[index](changed);
        EXPECT_FALSE(changed == response) << "change " << index;
        // Assigning the response back must undo the edit, including a removed row and a cleared
        // message.
        changed = response;
        EXPECT_TRUE(changed == response) << "change " << index;
    }
}

// Property trees keep values as text, so 1001 and "1001" arrive alike. Malformed JSON throws a
// parser error that is not std::invalid_argument, so a typo in a refusal case cannot pass for a
// refusal.
boost::property_tree::ptree Tree(const std::string& json) {
    std::istringstream stream(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

TEST(TaskRequestTest, IsReadFromTheDataOfATaskMessage) {
    // The key "a.b" is there because a dot separates levels in property tree paths: a lookup by
    // path would search for "b" under "a". The action code is given as a string to show that this
    // form is read too.
    const TaskRequest task(Tree(R"({"type": 32027, "value": 1, "data": {
        "requestId": 88, "productCode": 1, "actionCode": "1001",
        "creationDate": "2024-05-01T10:00:00Z", "taskName": "Inventory",
        "parameters": {"Mode": "full", "a.b": "dotted"},
        "schedule": {"startTime": "2024-05-01T10:30:00.5Z", "period": 60}}})"));
    EXPECT_EQ(task.requestId, 88u);
    EXPECT_EQ(task.productCode, ProductCodes::Okt);
    EXPECT_EQ(task.actionCode, 1001u);
    ASSERT_TRUE(task.creationDate);
    EXPECT_EQ(FormatTaskTime(*task.creationDate), "2024-05-01T10:00:00.0000000Z");
    EXPECT_FALSE(task.timeStamp);
    EXPECT_EQ(task.taskName, "Inventory");
    EXPECT_EQ(task.parameters, (std::map<std::string, std::string>{{"Mode", "full"}, {"a.b", "dotted"}}));
    ASSERT_TRUE(task.schedule.startTime);
    // 30 minutes and half a second are 1,800.5 s, which at 10,000,000 ticks a second make
    // 18,005,000,000.
    EXPECT_EQ(*task.schedule.startTime - *task.creationDate, Ticks{18'005'000'000});
    EXPECT_EQ(task.schedule.period, 60);
}

TEST(TaskRequestTest, ItsTreeReadsBackAsAnEqualTask) {
    TaskRequest task;
    // The values sit at the edges: the largest 32-bit request id, a time one second before the
    // epoch, quotes in the name, an empty parameter value and a negative period.
    task.requestId = 4294967295u;
    task.productCode = ProductCodes::Otb;
    task.actionCode = 32027;
    task.creationDate = TimePoint{Ticks{17'000'000'000'012'345}};
    task.timeStamp = TimePoint{Ticks{-10'000'000}};
    task.taskName = "name \"quoted\"";
    task.parameters = {{"x", "1"}, {"y", ""}};
    task.schedule.period = -5;
    boost::property_tree::ptree message;
    // The constructor expects the task under "data", while the conversion yields the task's own
    // fields, so the wrapper is added here and again for the text below.
    message.add_child("data", static_cast<boost::property_tree::ptree>(task));
    const TaskRequest read(message);
    EXPECT_TRUE(read == task);

    std::ostringstream text;
    // The streamed form must be a complete JSON value with its quotes escaped, or it could not be
    // placed in the text that is parsed next.
    text << task;
    const TaskRequest fromText(Tree("{\"data\": " + text.str() + "}"));
    EXPECT_TRUE(fromText == task) << text.str();

    TaskRequest copy(read);
    copy.parameters["z"] = "2";
    EXPECT_FALSE(copy == task);
    copy = task;
    EXPECT_TRUE(copy == task);
}

class TaskRequestRefusalTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TaskRequestRefusalTest, AMessageWithoutAReadableTaskThrows) {
    EXPECT_THROW(TaskRequest{Tree(GetParam())}, std::invalid_argument);
}

// In order: no data, no product code, no action code, a negative code, a code one above the 32-bit
// maximum of 4294967295, an unreadable date, a period that is no number, and an object where a
// parameter's text belongs.
INSTANTIATE_TEST_SUITE_P(Messages, TaskRequestRefusalTest,
                         ::testing::Values(R"({"type": 32027})", R"({"data": {"actionCode": 1}})",
                                           R"({"data": {"productCode": 1}})",
                                           R"({"data": {"productCode": -1, "actionCode": 1}})",
                                           R"({"data": {"productCode": 1, "actionCode": "4294967296"}})",
                                           R"({"data": {"productCode": 1, "actionCode": 1, "creationDate": "yesterday"}})",
                                           R"({"data": {"productCode": 1, "actionCode": 1, "schedule": {"period": "x"}}})",
                                           R"({"data": {"productCode": 1, "actionCode": 1, "parameters": {"p": {"q": "r"}}}})"));

// The tick count of a parsed time; -1 stands for none.
std::int64_t Parsed(const std::string& text) {
    const auto time = ParseTaskTime(text);
    return time ? time->time_since_epoch().count() : -1;
}

TEST(TaskTimeTest, ReadsUtcTimesWithUpToSevenFractionDigits) {
    EXPECT_EQ(Parsed("1970-01-01T00:00:00Z"), 0);
    // The seventh fraction digit is one tick, hence 10,000,000 + 1. This input also shows that the
    // closing Z may be left out.
    EXPECT_EQ(Parsed("1970-01-01T00:00:01.0000001"), 10'000'001);
    EXPECT_EQ(Parsed("2024-05-01T10:00:00.5Z"), 17'145'576'005'000'000);
    // A tenth of a second before the epoch is -1,000,000 ticks. An empty optional differs from any
    // value, so a failed parse would fail this check too.
    EXPECT_FALSE(ParseTaskTime("1969-12-31T23:59:59.9Z") != TimePoint{Ticks{-1'000'000}});
    EXPECT_EQ(FormatTaskTime(TimePoint{Ticks{-1'000'000}}), "1969-12-31T23:59:59.9000000Z");
    // In order: empty text, a day that does not exist, a space for the T, hour 24, a point without
    // digits, eight fraction digits, and text after the Z.
    for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00", "2024-01-01T24:00:00Z",
                            "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.12345678Z", "2024-01-01T00:00:00Zx"}) {
        EXPECT_FALSE(ParseTaskTime(bad)) << bad;
    }
}

TEST(ModuleDependenciesTest, HoldsItsSevenValuesInOrderAndCopiesThem) {
    AgentConfigurationInfo configuration;
    configuration.profileId = 5;
    // The configuration is second and the mode last; the other five are left empty, which is why
    // coreModule counts as expired.
    ModuleDependencies dependencies({}, configuration, {}, {}, {}, {}, CodeModes::User);
    EXPECT_EQ(dependencies.configuration.profileId, 5);
    EXPECT_EQ(dependencies.mode, CodeModes::User);
    EXPECT_TRUE(dependencies.coreModule.expired());
    ModuleDependencies copy(dependencies);
    // Changing the copy must leave the source at 5. The move afterwards carries the 6 back,
    // showing that the assignment replaces the old configuration.
    copy.configuration.profileId = 6;
    EXPECT_EQ(dependencies.configuration.profileId, 5);
    dependencies = std::move(copy);
    EXPECT_EQ(dependencies.configuration.profileId, 6);
}

}  // namespace
}  // namespace Orvena::Common::Testing
