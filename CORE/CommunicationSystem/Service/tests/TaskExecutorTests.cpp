/*
 * Runs TaskExecutor under the policies of the REST and WebSocket channels and checks that one task
 * gives the same result in both, apart from the differences listed in ChannelCase. The
 * parameterized tests hand a task to PerformTask, which fills the response passed in, and then
 * look at that response, the log and the parameters recorded by the action system. In these tests
 * status 2 goes with a task that ran, 8 with one that could not be started and 10 with a product
 * that has no valid module. A separate test calls the two Insert methods directly to fix how
 * result rows split into names and values.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "CORE/CommunicationSystem/Service/Rest/AdministrationRest.h"
#include "CORE/CommunicationSystem/Service/WebSocket/Administration.h"
#include "CORE/CommunicationSystem/Service/tests/LocalServicesTestSupport.h"
#include "Platform/AgentCommon/tests/TaskTextCases.h"
#include "Platform/TestSupport/CapturedAgentLog.h"

namespace Orvena::CORE::Testing {
namespace {

using Orvena::Testing::CapturedAgentLog;

// What differs between the two channels' executions of one task.
struct ChannelCase {
    const char* name;
    // Points at a shared policy object and does not own it.
    const TaskExecutorPolicy* policy;
    // True when the request id is stored as std::uint32_t, false for std::int32_t; the test reads
    // it back with that same type.
    bool unsignedRequestId;
    const char* sourceFile;
    const char* noModuleText;
    const char* aroundRunText;
};

// The WebSocket run text ends with the task's name, so it depends on SampleTask keeping the name
// "sample".
const ChannelCase kChannels[] = {
    {"Rest", &kRestExecutorPolicy, false, "Rest/AdministrationRest.cpp",
     "REST PerformTask: Unable to run no valid module for task, TaskNotSupported", "REST Attemping to run sync action"},
    {"WebSocket", &kWebSocketExecutorPolicy, true, "WebSocket/Administration.cpp",
     "WebSocket PerformTask: Unable to run no valid module for task, TaskNotSupported",
     "WebSocket Attemping to run sync action: sample"},
};

// Product 0 has a valid module in the core objects. The cast lets a test pass a bare number such
// as 30, for which there is none.
Common::TaskRequest SampleTask(std::uint32_t requestId = 7, std::int32_t productCode = 0) {
    Common::TaskRequest task;
    task.requestId = requestId;
    task.productCode = static_cast<ProductCodes>(productCode);
    task.actionCode = kSampleRowsAction;
    task.taskName = "sample";
    return task;
}

class TaskExecutorTest : public ::testing::TestWithParam<ChannelCase> {
protected:
    // Each call builds a new executor from what _core holds at that moment, so a test that
    // releases a core object later must keep the executor it already has.
    TaskExecutor Executor() {
        return TaskExecutor(*GetParam().policy, _core.actionSystem, _core.moduleValidator, _core.coreModule, "guid-1");
    }
    CapturedAgentLog _log;
    CoreObjects _core;
};

TEST_P(TaskExecutorTest, RequestIdCarriesTheChannelsType) {
    Common::TaskResponse response;
    const auto task = SampleTask(7);
    Executor().PerformTask(&task, response);
    ASSERT_EQ(_core.actionSystem->RunCount(), 1u);
    auto parameters = _core.actionSystem->LastRun().parameters;
    // The number is 7 either way; what differs is the type under which the channel stored it.
    if (GetParam().unsignedRequestId) EXPECT_EQ(parameters.GetValue<std::uint32_t>("ParameterRequestId"), 7u);
    else EXPECT_EQ(parameters.GetValue<std::int32_t>("ParameterRequestId"), 7);
    EXPECT_EQ(response.status, 2);
    EXPECT_EQ(response.taskId, 7);
    EXPECT_TRUE(_log.Contains(GetParam().aroundRunText));
    EXPECT_TRUE(_log.Contains(GetParam().sourceFile));
}

TEST_P(TaskExecutorTest, AReleasedActionSystemRunsNothing) {
    auto executor = Executor();
    // The executor already exists when the fixture drops its action system, so PerformTask has to
    // find out at run time that it is gone.
    _core.actionSystem.reset();
    Common::TaskResponse response;
    const auto task = SampleTask();
    executor.PerformTask(&task, response);
    EXPECT_EQ(response.status, 8);
    // The refusal comes before the agent's guid is filled in: the executor was given "guid-1", yet
    // the response holds none.
    EXPECT_EQ(response.agentGuid, "");
    EXPECT_TRUE(_log.Contains(std::string(GetParam().policy->channel) + " PerformTask: invalid pointers"));
}

TEST_P(TaskExecutorTest, AProductWithoutValidModuleIsNotSupported) {
    Common::TaskResponse response;
    const auto task = SampleTask(7, 30);
    Executor().PerformTask(&task, response);
    EXPECT_EQ(response.status, 10);
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
    EXPECT_TRUE(_log.Contains(GetParam().noModuleText));
    EXPECT_TRUE(_log.Contains("GetModuleForRequest: Module 30 expired"));
}

// A task built in the agent rather than read from JSON (whose reader refuses such text first)
// is held to the same rule where its texts become wide: one that is not UTF-8 fails the task in
// words, with its id, and nothing runs.
TEST_P(TaskExecutorTest, ATaskWhoseTextsAreNotUtf8FailsInWordsAndRunsNothing) {
    for (const auto& test : Common::Testing::kTaskTextCases) {
        // Only the invalid texts are used here; the valid ones travel the whole way in the
        // WebSocket channel tests.
        if (test.valid) continue;
        SCOPED_TRACE(test.label);
        struct Where {
            const char* what;
            Common::TaskRequest task;
            std::size_t offset;  // of the text in what is refused
        };
        // The offset is what stands before the bad text in the refused string. The parameter name
        // gets a "b" in front, so a bad byte at offset 1 of the table's text is reported at offset
        // 2 there, and at offset 1 in the other two places.
        Where wheres[] = {{"the value of parameter \"text\"", SampleTask(11), 0},
                          {"the name of parameter 2", SampleTask(11), 1},
                          {"the task's name", SampleTask(11), 0}};
        wheres[0].task.parameters = {{"a", "first"}, {"text", test.utf8}};
        // With "a" before it and a leading "b", the bad name is the second parameter in insertion
        // order and in sorted order alike. The message counts from 1 and gives the number in place
        // of the unreadable name.
        wheres[1].task.parameters = {{"a", "first"}, {"b" + test.utf8, "v"}};
        wheres[2].task.taskName = test.utf8;
        for (const auto& where : wheres) {
            Common::TaskResponse response;
            Executor().PerformTask(&where.task, response);
            EXPECT_EQ(response.status, 8);
            EXPECT_EQ(response.taskId, 11);
            EXPECT_EQ(response.message, "Task 11 not run: " + std::string(where.what) + " is not UTF-8 text: " +
                                            Common::Testing::RefusalOf(test, where.offset) +
                                            " does not begin a UTF-8 character");
        }
    }
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
    EXPECT_TRUE(_log.Contains(std::string(GetParam().policy->channel) +
                              " Task 11 not run: the value of parameter \"text\" is not UTF-8 text: byte 0xFF at offset 1"))
        << _log.Text();
}

// Each TEST_P runs once per channel, and the channel's name becomes the end of the test's name; it
// must therefore be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Channels, TaskExecutorTest, ::testing::ValuesIn(kChannels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TaskExecutorRowsTest, NamesAndValuesFollowTheNamesFlagAndRowCount) {
    CapturedAgentLog log;
    CoreObjects core;
    const TaskExecutor executor(kRestExecutorPolicy, core.actionSystem, core.moduleValidator, core.coreModule, "g");
    struct Case {
        const char* name;
        std::uint8_t namesFlag;
        std::vector<Common::ActionResponse::Row> rows;
        bool names;
        std::size_t valueRows;  // 0: values absent
    };
    // The number between the two texts is skipped rather than converted, which leaves the names
    // "a" and "b".
    const Common::ActionResponse::Row header{wxString("a"), std::int32_t{3}, wxString("b")};
    const Common::ActionResponse::Row row{std::int32_t{1}, std::string("x")};
    // With the flag set, the first row gives the names and the rest the values, and an empty row
    // is dropped: header, row, empty, row leaves 2 value rows. Without the flag two rows both
    // become values, but a single row gives none.
    const std::vector<Case> cases{
        {"names row only", 1, {header}, true, 0},
        {"one row without names", 0, {row}, false, 0},
        {"names and two rows, one empty", 1, {header, row, {}, row}, true, 2},
        {"no names flag: every row is values", 0, {row, row}, false, 2},
        {"names flag without rows", 1, {}, false, 0},
    };
    for (const auto& test : cases) {
        Common::ActionResponse result;
        result.hasColumnNames = test.namesFlag;
        result.results = test.rows;
        Common::TaskResponse response;
        executor.InsertNamesIntoResponse(result, response);
        executor.InsertValuesIntoResponse(result, response);
        EXPECT_EQ(response.names.has_value(), test.names) << test.name;
        if (test.names) {
            EXPECT_EQ(*response.names, (std::vector<std::string>{"a", "b"})) << "a name that is no text is skipped";
        }
        // Absent values count as 0 rows in this comparison.
        EXPECT_EQ(response.values ? response.values->size() : 0u, test.valueRows) << test.name;
    }
    EXPECT_TRUE(log.Contains("Invalid type in name of response"));
    EXPECT_TRUE(log.Contains("No values in response"));
    EXPECT_TRUE(log.Contains("No names in response"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
