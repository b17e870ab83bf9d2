/*
 * Checks how RemoteTaskProcessor turns a published message into calls of its two callbacks, one
 * for product tasks and one for installer notifications, and how MqttTaskInfo is read from and
 * written back to a property tree. A Recorder supplies the callbacks and keeps what they received,
 * while a CapturedLog holds the lines written meanwhile, so a test compares calls, return values
 * and log text. Messages come from the Task helper, from literals in the case table or from a data
 * file. Some tests pass text to ProcessPublish; others parse once with ReadPublishJson and feed
 * the tree to ProcessPublishTree, whose result tells whether a product task was taken.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Base/Common/GlobalConstants.h"
#include "CORE/CommunicationSystem/Client/RemoteTaskProcessor.h"
#include "CORE/CommunicationSystem/Client/tests/ClientTestSupport.h"
#include "Platform/AgentCommon/tests/TaskTextCases.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {
namespace {

using Common::ActionParameters;

// Holds the arguments by value, so a test can look at them after the processor has returned and
// its own objects are gone.
struct ProductCall {
    ActionParameters parameters;
    Common::TaskRequest::TaskScheduleType schedule;
    ProductCodes product;
    std::uint32_t action;
};

struct InstallerCall {
    ActionParameters parameters;
    Common::AgentInstallerCodes code;
};

// Records every callback call.
struct Recorder {
    std::vector<ProductCall> products;
    std::vector<InstallerCall> installers;
    // What the product-task callback answers: whether a module took the task.
    bool taken = true;

    // Both lambdas capture this, so the Recorder has to outlive the processor and must not be
    // moved or copied in its place. They read `taken` at the moment of the call, which lets a test
    // change the answer after the processor is built.
    RemoteTaskProcessor MakeProcessor() {
        return RemoteTaskProcessor(
            [this](const ActionParameters& parameters, const Common::TaskRequest::TaskScheduleType& schedule,
                   ProductCodes product, std::uint32_t action) {
                products.push_back({parameters, schedule, product, action});
                return taken;
            },
            [this](const ActionParameters& parameters, Common::AgentInstallerCodes code) {
                installers.push_back({parameters, code});
            });
    }
};

// A product task for module 1 with one parameter; `dataExtra` goes inside "data".
std::string Task(const std::string& envelope, const std::string& dataExtra = "") {
    // `envelope` is pasted between the opening brace and a comma, so it must hold at least one
    // member and no trailing comma: "type": 32027 gives {"type": 32027, "data": {...}}.
    // `dataExtra` follows the closed "parameters" object and has to bring its own leading comma.
    return "{" + envelope + R"(, "data": {"productCode": 30, "actionCode": 77, "requestId": 12, "taskName": "Scan")" +
           R"(, "parameters": {"Drive": "D:"})" + dataExtra + "}}";
}

// One row of the table: a message, the call it should cause and the log fragments it should leave.
// With `product` empty and `installer` false the row demands that neither callback runs.
struct ProcessCase {
    const char* name;
    std::string message;
    // The product-task call expected, as (product, action); nothing: no call.
    std::optional<std::pair<ProductCodes, std::uint32_t>> product;
    bool installer = false;
    std::vector<std::string> logged;
    // No line above debug level besides `logged`.
    bool quiet = false;
};

// GoogleTest prints a parameter through this operator; without it a failing row would show as raw
// bytes instead of its name.
std::ostream& operator<<(std::ostream& stream, const ProcessCase& process) { return stream << process.name; }

// Fragments are matched as substrings and stop where the text varies. In the two refusal rows the
// message ends inside the printed pointer: "(0x" where the task has data, "(0" where it has none.
// Type 70000 does not fit sixteen bits (the largest is 65535) and is expected as 0, not as the
// wrapped 4464; "32027x" is likewise expected as 0, not as the leading 32027.
const std::vector<ProcessCase> kCases{
    {"ProductTaskCallsTheProductCallbackWithTheTasksCodes", Task(R"("type": 32027, "value": 1)"),
     std::make_pair(ProductCodes::Otb, 77u), false, {"Get message type: 32027", "Get raw message task: {"}},
    {"TypeGivenAsTextCountsAsTheNumber", Task(R"("type": "32027", "value": "1")"), std::make_pair(ProductCodes::Otb, 77u),
     false, {"Get message type: 32027"}},
    {"ValueNoneIsRefused", Task(R"("type": 32027, "value": 100)"), std::nullopt, false,
     {"Task value is invalid (100) or task in nullptr (0x"}},
    {"ProductTaskWithoutDataIsRefused", R"({"type": 32027, "value": 1})", std::nullopt, false,
     {"Task value is invalid (1) or task in nullptr (0"}},
    {"InstallerNotificationWithoutDataCallsTheInstallerCallback", R"({"type": 32030, "value": 0})", std::nullopt, true,
     {"Get message type: 32030"}, true},
    {"InstallerNotificationWithAnotherValueIsDroppedSilently", R"({"type": 32030, "value": 2})", std::nullopt, false,
     {"Get message type: 32030"}, true},
    {"TypeBeyondSixteenBitsReadsAsZeroAndIsInvalid", R"({"type": 70000})", std::nullopt, false,
     {"Get message type: 0", "Invalid notification type"}},
    {"TextThatIsNotJsonCallsNothing", "type=32027", std::nullopt, false,
     {"Unable to parse message type=32027 ex = ", "TaskInfo tree is not valid"}},
    {"TaskTheRecordCannotReadCallsNothing", R"({"type": 32027, "value": 1, "data": {"actionCode": "x"}})",
     std::nullopt, false, {" TaskInfo tree is not valid : Invalid task: "}},
    {"NumberWithTrailingCharactersReadsAsZero", Task(R"("type": "32027x", "value": 1)"), std::nullopt, false,
     {"Get message type: 0", "Invalid notification type"}},
};

class ProcessPublishTest : public ::testing::TestWithParam<ProcessCase> {};

// Each row gets its own log, recorder and processor, so no call or line carries over from one row
// to the next.
TEST_P(ProcessPublishTest, CallsAtMostOneCallbackAndLogsTheOutcome) {
    const ProcessCase& process = GetParam();
    CapturedLog log;
    Recorder recorder;
    RemoteTaskProcessor processor = recorder.MakeProcessor();
    processor.ProcessPublish(process.message);

    if (process.product) {
        // ASSERT rather than EXPECT: the lines below index element 0, which must not happen on an
        // empty vector.
        ASSERT_EQ(recorder.products.size(), 1u);
        EXPECT_EQ(recorder.products[0].product, process.product->first);
        EXPECT_EQ(recorder.products[0].action, process.product->second);
        ActionParameters parameters = recorder.products[0].parameters;
        EXPECT_EQ(parameters.GetValue<wxString>("Drive"), wxString("D:"));
        // In the message only "Drive" sits inside "parameters"; requestId, productCode and
        // taskName are siblings of that object. Finding them here shows that the processor merges
        // the task's own fields into the one parameter set it hands over.
        EXPECT_EQ(parameters.GetValue<std::int32_t>(Common::ParameterRequestId), 12);
        EXPECT_EQ(parameters.GetValue<std::int32_t>(Common::ParameterProductCode), 30);
        EXPECT_EQ(parameters.GetValue<std::string>(Common::ParameterTaskName), "Scan");
    } else {
        EXPECT_TRUE(recorder.products.empty());
    }
    if (process.installer) {
        ASSERT_EQ(recorder.installers.size(), 1u);
        EXPECT_EQ(recorder.installers[0].code, Common::AgentInstallerCodes::Notification);
        // The row that expects this call sends no "data", and the callback must still run, with an
        // empty parameter set.
        EXPECT_TRUE(recorder.installers[0].parameters.empty());
    } else {
        EXPECT_TRUE(recorder.installers.empty());
    }
    for (const auto& fragment : process.logged) EXPECT_TRUE(log.Contains(fragment)) << fragment << "\n" << log.Text();
    if (process.quiet) {
        for (const auto& line : log.Lines()) {
            // Debug lines are allowed, the four levels above are not. Since the quiet rows also
            // require "Get message type: 32030", that line has to stay at debug level or lower;
            // raising it to information would fail them.
            for (const char* tag : {" FAT  ", " ERR  ", " WRN  ", " INF  "}) EXPECT_EQ(line.find(tag), std::string::npos) << line;
        }
    }
}

// The row names become parts of the test names, so GoogleTest needs them unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(RemoteTaskProcessor, ProcessPublishTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs a complete message from a data file through the processor, including the schedule and the
// dates that the Task helper leaves out. The expected values below mirror that file, so both have
// to change together.
TEST(RemoteTaskProcessorTest, GoldenProductTaskGivesEveryFieldToTheCallback) {
    CapturedLog log;
    Recorder recorder;
    RemoteTaskProcessor processor = recorder.MakeProcessor();
    processor.ProcessPublish(ReadRemoteTaskData("product-task.json"));
    ASSERT_EQ(recorder.products.size(), 1u);
    const ProductCall& call = recorder.products[0];
    EXPECT_EQ(call.product, ProductCodes::Okt);
    EXPECT_EQ(call.action, 1500u);
    EXPECT_EQ(call.schedule.period, 60);
    // The start time is optional; the test stops here if it is missing, because the next check
    // dereferences it.
    ASSERT_TRUE(call.schedule.startTime);
    EXPECT_EQ(*call.schedule.startTime, *Common::ParseTaskTime("2024-05-02T08:30:00Z"));
    ActionParameters parameters = call.parameters;
    EXPECT_EQ(parameters.GetValue<wxString>("Path"), wxString(L"C:\\Temp\\inventory"));
    // Characters outside ASCII have to arrive as the same wide characters, not as separate UTF-8
    // bytes.
    EXPECT_EQ(parameters.GetValue<wxString>("Greeting"), wxString(L"Gr\u00fc\u00dfe"));
    EXPECT_EQ(parameters.GetValue<std::int32_t>(Common::ParameterRequestId), 4711);
    EXPECT_EQ(parameters.GetValue<std::string>(Common::ParameterTaskName), "Collect inventory");
    EXPECT_EQ(parameters.GetValue<Common::TimePoint>(Common::ParameterTaskCreationDate),
              *Common::ParseTaskTime("2024-05-01T10:00:00Z"));
    // The half second has to survive parsing, so a reader that cuts times to whole seconds fails
    // here.
    EXPECT_EQ(parameters.GetValue<Common::TimePoint>(Common::ParameterTaskTimeStamp),
              *Common::ParseTaskTime("2024-05-01T10:00:05.5Z"));
}

TEST(RemoteTaskProcessorTest, TaskNameReplacesAParameterOfThatNameAndMissingDatesStayOut) {
    const auto tree = [] {
        std::stringstream text(Task(R"("type": 32027, "value": 1)"));
        boost::property_tree::ptree message;
        boost::property_tree::read_json(text, message);
        // Puts a second text for the task name among the parameters. The check below expects
        // "Scan" from data.taskName, so BuildParameters has to let the task's own field win over a
        // parameter of the same name.
        message.put("data.parameters.ParameterTaskName", "from the parameters");
        return message;
    }();
    const MqttTaskInfo envelope(tree);
    ActionParameters parameters = RemoteTaskProcessor::BuildParameters(envelope.data.get());
    EXPECT_EQ(parameters.GetValue<std::string>(Common::ParameterTaskName), "Scan");
    // The Task helper writes no dates. They must be absent from the set rather than present with a
    // default time, because a reader can tell only an absent one from a real date.
    EXPECT_FALSE(parameters.Exist(Common::ParameterTaskCreationDate));
    EXPECT_FALSE(parameters.Exist(Common::ParameterTaskTimeStamp));
    // A null task is valid input and gives an empty set; this is what an installer notification
    // without "data" relies on.
    EXPECT_TRUE(RemoteTaskProcessor::BuildParameters(nullptr).empty());
}

// The push channels' reader refuses a message that is not UTF-8; a tree that holds such text all
// the same (a task's value, a parameter's name, its name) is not taken, in words, nor is an
// installer notification; the valid texts of the table reach the callback as the same characters.
TEST(RemoteTaskProcessorTest, ATreeWhoseTextsAreNotUtf8IsNotTakenAndEveryValidCharacterIs) {
    CapturedLog log;
    Recorder recorder;
    RemoteTaskProcessor processor = recorder.MakeProcessor();
    const auto base = *processor.ReadPublishJson(Task(R"("type": 32027, "value": 1)"));
    // Counts the product calls expected so far over all rows, since the one recorder is shared by
    // the whole loop.
    std::size_t taken = 0;
    for (const auto& test : Common::Testing::kTaskTextCases) {
        SCOPED_TRACE(test.label);
        auto asValue = base;
        // The second argument replaces the dot as path separator, so the text is taken as one key.
        asValue.get_child("data.parameters").put_child(boost::property_tree::ptree::path_type("text", '\0'),
                                                       boost::property_tree::ptree(test.utf8));
        auto asName = base;
        // push_back takes the name as a plain key. A put with a path would split a name at each
        // dot and build nested nodes instead.
        asName.get_child("data.parameters").push_back({test.utf8, boost::property_tree::ptree("v")});
        auto asTaskName = base;
        asTaskName.put("data.taskName", test.utf8);
        for (const auto* tree : {&asValue, &asName, &asTaskName}) {
            EXPECT_EQ(processor.ProcessPublishTree(tree), test.valid);
            if (test.valid) ++taken;
            // Checked after each tree, so a refused tree that still reached the callback, or a
            // taken one that called it twice, is caught at once and the indexes below stay right.
            ASSERT_EQ(recorder.products.size(), taken);
        }
        if (!test.valid) continue;
        // A valid row adds three calls in the order value, name, task name. After the first valid
        // row `taken` is 3 and they lie at 0, 1 and 2; after the second it is 6 and they lie at 3,
        // 4 and 5.
        ActionParameters& value = recorder.products[taken - 3].parameters;
        EXPECT_EQ(value.GetValue<wxString>("text").ToStdWstring(), test.wide);
        ActionParameters& name = recorder.products[taken - 2].parameters;
        EXPECT_EQ(name.GetValue<wxString>(test.utf8), wxString("v"));
        ActionParameters& taskName = recorder.products[taken - 1].parameters;
        EXPECT_EQ(taskName.GetValue<std::string>(Common::ParameterTaskName), test.utf8);
    }
    // The table needs a row with byte 0xFF at offset 1 for this line to appear. Offsets count from
    // zero, as in "a\xFF", where the letter is byte 0.
    EXPECT_TRUE(log.Contains("Task 12 (action 77 of product 30) not taken: the value of parameter \"text\" is not UTF-8 "
                             "text: byte 0xFF at offset 1 does not begin a UTF-8 character"))
        << log.Text();

    auto installer = *processor.ReadPublishJson(Task(R"("type": 32030, "value": 0)"));
    installer.put("data.taskName", std::string("a\xFF"));
    EXPECT_FALSE(processor.ProcessPublishTree(&installer));
    // This is the check that counts: ProcessPublishTree answers false for an installer
    // notification even when it was delivered, so the result above alone would prove nothing.
    EXPECT_TRUE(recorder.installers.empty());
}

TEST(RemoteTaskProcessorTest, AnExceptionFromACallbackReachesTheCaller) {
    CapturedLog log;
    // The explicit bool is needed because the body only throws; the deduced type would be void,
    // which does not fit a callback that must return bool.
    RemoteTaskProcessor processor([](const auto&, const auto&, auto, auto) -> bool { throw std::runtime_error("module busy"); },
                                  [](const auto&, auto) {});
    EXPECT_THROW(processor.ProcessPublish(Task(R"("type": 32027, "value": 1)")), std::runtime_error);
}

// A task for a product no module handles runs nothing: it is no task for the log either, whose
// lines about it show once a minute, without the task's quote.
TEST(RemoteTaskProcessorTest, ATaskNoModuleTakesIsLoggedOnceAMinute) {
    // The test never moves this clock, so all hundred attempts below fall within the same minute
    // however long they really take.
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    CapturedLog log;
    Recorder recorder;
    recorder.taken = false;
    RemoteTaskProcessor processor = recorder.MakeProcessor();
    const auto tree = processor.ReadPublishJson(Task(R"("type": 32027, "value": 1)"));
    ASSERT_TRUE(tree);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(processor.ProcessPublishTree(tree.get()));
    EXPECT_EQ(recorder.products.size(), 100u) << "each was offered";
    // Limiting the log must not limit the work: a hundred offers reach the callback, yet the line
    // appears once.
    EXPECT_EQ(log.Count("Task 77 of product 30 not taken: no module handles the product"), 1u) << log.Text();
    // The raw message is quoted only for a task that a module took, so its absence here and its
    // presence after `taken` is switched belong together.
    EXPECT_FALSE(log.Contains("Get raw message task"));

    recorder.taken = true;
    EXPECT_TRUE(processor.ProcessPublishTree(tree.get()));
    EXPECT_TRUE(log.Contains("Get raw message task: {"));
    // An installer notification is no task either: the update logs what it does itself.
    EXPECT_FALSE(processor.ProcessPublishTree(processor.ReadPublishJson(R"({"type": 32030, "value": 0})").get()));
    // The false result above does not mean the notification was ignored; its callback ran exactly
    // once.
    EXPECT_EQ(recorder.installers.size(), 1u);
}

TEST(MqttTaskInfoTest, TreeFormWritesStatusTypeValueAndTheTask) {
    std::stringstream text(ReadRemoteTaskData("product-task.json"));
    boost::property_tree::ptree message;
    boost::property_tree::read_json(text, message);
    MqttTaskInfo envelope(message);
    EXPECT_EQ(envelope.type, 32027u);
    EXPECT_EQ(envelope.value, 1);
    EXPECT_EQ(envelope.status, 0);
    ASSERT_TRUE(envelope.data);

    const auto tree = static_cast<boost::property_tree::ptree>(envelope);
    std::vector<std::string> keys;
    for (const auto& [key, child] : tree) keys.push_back(key);
    // A property tree keeps its children in insertion order, so this pins the order of the members
    // as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "type", "value", "data"}));
    // TaskRequest is built here from the whole envelope, not from its "data" child, and has to
    // find the task inside it.
    EXPECT_EQ(Common::TaskRequest(tree), *envelope.data);

    // Read back, the tree gives the same envelope; without "data" the task is released.
    MqttTaskInfo again(tree);
    EXPECT_EQ(*again.data, *envelope.data);
    // Assigning an empty tree to a filled envelope has to reset it fully: the old task is released
    // and the type falls back to 0.
    again = boost::property_tree::ptree();
    EXPECT_FALSE(again.data);
    EXPECT_EQ(again.type, 0u);

    std::stringstream compact;
    compact << envelope;
    // The property tree writer puts numbers out as quoted text, hence "32027" in quotes. rfind
    // with position 0 matches only at the very start, so this is a prefix test.
    EXPECT_EQ(compact.str().rfind(R"({"status":"0","type":"32027","value":"1","data":{)", 0), 0u) << compact.str();
}

}  // namespace
}  // namespace Orvena::CORE::Testing
