// The service actions on the agent's real database and action system, on a driven clock: the
// periodic life of the service, broadcasts to the modules, the tray-icon state and the server's
// tasks, pushed or fetched, run as schedules of their module.
#include "CORE/Actions/Service/ServiceActions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <boost/variant/get.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/UserSession/TrayIconText.h"
#include "CORE/Actions/tests/ActionsTestSupport.h"
#include "CORE/Actions/tests/RecordingCommunication.h"
#include "Platform/AgentCommon/RemoteTaskDownloader.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using Common::ActionParameters;

// Runs of the stand-ins the test enters into the core table for codes other classes handle.
class Runs {
public:
    Common::ActionHandler Handler(std::uint32_t code) {
        return [this, code](ActionParameters& parameters) {
            std::lock_guard guard(_mutex);
            _runs.emplace_back(code, parameters);
            return Common::ActionResponse();
        };
    }
    std::vector<ActionParameters> Of(std::uint32_t code) {
        std::lock_guard guard(_mutex);
        std::vector<ActionParameters> found;
        for (const auto& [runCode, parameters] : _runs) {
            if (runCode == code) found.push_back(parameters);
        }
        return found;
    }

private:
    std::mutex _mutex;
    std::vector<std::pair<std::uint32_t, ActionParameters>> _runs;
};

// A node that answers the pending-task question with a text of the test's choice; it can hold
// the question until the test lets it go.
class PendingTaskNode : public RecordingCommunication {
public:
    PendingTaskNode() : RecordingCommunication({}) {}

    bool SendProcessMessage(const Common::ProcessMessageRequest& request, Common::ProcessMessageResponse& response) override {
        std::unique_lock guard(_mutex);
        requests.push_back(request);
        _arrived.notify_all();
        _released.wait(guard, [&] { return !hold; });
        response.result = result;
        response.text = Common::WxStringFromStdString(answer);
        return sent;
    }
    bool IsMessagingConnected() override { return false; }

    void Release() {
        std::lock_guard guard(_mutex);
        hold = false;
        _released.notify_all();
    }
    bool WaitForRequests(std::size_t count) {
        std::unique_lock guard(_mutex);
        return _arrived.wait_for(guard, 10s, [&] { return requests.size() >= count; });
    }

    std::string answer = "[]";
    std::int32_t result = 0;
    bool sent = true;
    bool hold = false;
    std::vector<Common::ProcessMessageRequest> requests;

private:
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::condition_variable _released;
};

// A pushed task message of product 1 as the node sends it.
nlohmann::json TaskMessage(std::uint32_t requestId, std::uint32_t actionCode, const std::string& startTime, int minutes) {
    nlohmann::json schedule{{"period", minutes}};
    if (!startTime.empty()) schedule["startTime"] = startTime;
    return {{"type", 32027},
            {"value", 1},
            {"status", 0},
            {"data",
             {{"requestId", requestId},
              {"productCode", 1},
              {"actionCode", actionCode},
              {"taskName", "task " + std::to_string(requestId)},
              {"parameters", {{"Path", "C:\\Temp"}}},
              {"schedule", schedule}}}};
}

class ServiceActionsTest : public ActionsFixture {
protected:
    // Codes other action classes handle: stand-ins that record their runs.
    static constexpr std::uint32_t kOthers[] = {506, 507, 510, 513, 512, 32021, 524, 519, 520, 521, 523, 515, 32028};

    void SetUp() override {
        ActionsFixture::SetUp();
        for (const std::uint32_t code : kOthers) core->actions[code] = runs.Handler(code);
        dependencies->identificationSystem = identity;
        dependencies->communicationSystem = node;
        // As the core module's: its own table first, then the valid modules.
        getter = [this](std::uint32_t code, const ActionParameters& parameters) {
            auto action = core->GetAction(code, parameters);
            if (action.function || !validator) return action;
            for (const auto& module : validator->GetValidModules()) {
                if (const auto live = module.lock()) {
                    auto moduleAction = live->GetAction(code, parameters);
                    if (moduleAction.function) return moduleAction;
                }
            }
            return action;
        };
        service = std::make_unique<ServiceActions>(dependencies, nullptr, core->actions, getter, configuration);
        StartActionSystem();
    }
    void UseRecordingModule(const std::vector<std::uint32_t>& codes) {
        validator = LoadRecordingModule(codes);
        service->SetModuleValidator(validator);
    }
    void TearDown() override {
        node->Release();
        StopActionSystem();
        service.reset();
        ActionsFixture::TearDown();
    }

    // Runs a handler of the core table on this thread, as a worker would.
    void Run(std::uint32_t code, ActionParameters parameters = {}) {
        const auto action = core->GetAction(code, parameters);
        ASSERT_TRUE(action.function) << code;
        EXPECT_EQ(action.function(), Common::ActionResponse());
    }
    void Settle() { std::this_thread::sleep_for(100ms); }

    // Stored schedules by code as (next execution after the start, expiration, period).
    std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, std::int64_t>> ByCode() {
        std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, std::int64_t>> rows;
        for (const auto& row : Schedules()) rows[row.code] = {row.next - kStartSeconds, row.expiration, row.period};
        return rows;
    }

    Runs runs;
    std::shared_ptr<PendingTaskNode> node = std::make_shared<PendingTaskNode>();
    std::shared_ptr<ModuleValidator> validator;
    std::unique_ptr<ServiceActions> service;
};

TEST_F(ServiceActionsTest, CoreInitSetsTheTwelvePeriodicActionsThenClosesUserAgentsAndShowsTheTrayState) {
    Run(ServiceActions::kCoreInit);
    std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, std::int64_t>> periodic;
    for (const auto& [code, row] : ByCode()) {
        if (std::get<2>(row) > 0) periodic[code] = row;
    }
    // (first run after, expiration, period); 512 follows the configuration's 720 minutes.
    const std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, std::int64_t>> expected{
        {506, {3, 0, 180}},          {507, {3, 0, 180}},          {510, {3600, 0, 43200}},
        {513, {3, 0, 15}},           {512, {3, 0, 43200}},        {32021, {3, 0, 86400}},
        {524, {3, 0, 18000}},        {508, {3, 0, 3600}},         {519, {86400, 0, 86400}},
        {520, {3600, 0, 3600}},      {521, {21600, 0, 21600}},    {523, {600, 0, 600}},
    };
    EXPECT_EQ(periodic, expected);

    // 515 at once; the tray state after 30 s, through 32028.
    ASSERT_TRUE(Eventually([&] { return runs.Of(515).size() == 1; }));
    EXPECT_TRUE(runs.Of(32028).empty());
    clock->Advance(30s);
    ASSERT_TRUE(Eventually([&] { return runs.Of(32028).size() == 1; }));
    ActionParameters sent = runs.Of(32028)[0];
    const auto state = Common::DeserializeFromString<Common::TrayIconInfo>(sent.GetValue<std::string>("message"));
    EXPECT_EQ(state, (Common::TrayIconInfo{false, "CORE", "core.ico", "core.ico", ""}));
}

TEST_F(ServiceActionsTest, RestartsAndTheServersReapplicationLeaveOneRowPerCodeAndSpareThreeCodes) {
    Run(ServiceActions::kCoreInit);
    for (int restart = 0; restart < 2; ++restart) {
        clock->Advance(1s);
        StartActionSystem();
        Run(ServiceActions::kCoreInit);
    }
    auto before = Schedules();
    clock->Advance(1s);
    Run(ServiceActions::kUploadCoreActions);
    const auto after = Schedules();

    std::map<std::int64_t, int> perCode;
    for (const auto& row : after) {
        if (row.period > 0) ++perCode[row.code];
    }
    EXPECT_EQ(perCode.size(), 12u);
    for (const auto& [code, count] : perCode) EXPECT_EQ(count, 1) << code;
    auto find = [](const std::vector<StoredSchedule>& rows, std::int64_t code) {
        for (const auto& row : rows) {
            if (row.code == code && row.period > 0) return row;
        }
        return StoredSchedule{};
    };
    for (const std::int64_t code : {524, 519, 520}) {
        const auto was = find(before, code);
        const auto is = find(after, code);
        EXPECT_EQ(std::tie(was.id, was.next, was.period), std::tie(is.id, is.next, is.period)) << code;
    }
    // The others were set again, one second later.
    EXPECT_EQ(find(after, 506).next, find(before, 506).next + 1);
    EXPECT_NE(find(after, 506).id, find(before, 506).id);
}

TEST_F(ServiceActionsTest, TheTrayStateFollowsTheConfiguredSwitch) {
    Common::AgentConfigurationInfo shown;
    shown.showTrayIcon = true;
    configuration = std::make_shared<FakeConfigurationManager>("{}", shown);
    service = std::make_unique<ServiceActions>(dependencies, nullptr, core->actions, getter, configuration);
    ActionParameters parameters;
    parameters.SetValue("message", wxString("replaced"));
    Run(ServiceActions::kUpdateTrayIconStatus, parameters);
    ASSERT_TRUE(Eventually([&] { return runs.Of(32028).size() == 1; }));
    ActionParameters sent = runs.Of(32028)[0];
    EXPECT_TRUE(Common::DeserializeFromString<Common::TrayIconInfo>(sent.GetValue<std::string>("message")).shown);
}

TEST_F(ServiceActionsTest, BroadcastsReactInTheCoreAndReachEveryValidModule) {
    UseRecordingModule({1001, 32009});

    // No code: an error line and nothing forwarded.
    Run(ServiceActions::kBroadCastAction);
    EXPECT_TRUE(Log().Contains("BroadCastAction Unable to read ActionCode parameter"));

    // A code held as a signed number is refused by the parameter's type.
    ActionParameters signedCode;
    signedCode.SetValue("BroadCastActionCode", std::int32_t{32009});
    const auto action = core->GetAction(ServiceActions::kBroadCastAction, signedCode);
    EXPECT_THROW(action.function(), boost::bad_get);

    // The service is shutting down: the user agents close at once and every module hears it.
    ActionParameters shutdown;
    shutdown.SetValue("BroadCastActionCode", std::uint32_t{32009});
    Run(ServiceActions::kBroadCastAction, shutdown);
    ASSERT_TRUE(Eventually([&] { return runs.Of(515).size() == 1 && RecordedRuns().size() == 1; }));
    EXPECT_EQ(RecordedRuns()[0]["code"], 32009);
    EXPECT_TRUE(Log().Contains("BroadCastActionCode:32009"));

    // A code no module answers is still handed to them, and runs nothing.
    ActionParameters other;
    other.SetValue("BroadCastActionCode", std::uint32_t{32022});
    Run(ServiceActions::kBroadCastAction, other);
    Settle();
    EXPECT_EQ(RecordedRuns().size(), 1u);
    EXPECT_EQ(runs.Of(515).size(), 1u);
}

TEST_F(ServiceActionsTest, AnIdentityChangeWithoutCommunicationSystemOnlyLogs) {
    Run(ServiceActions::kGuidChanged);
    EXPECT_TRUE(Log().Contains("Guid change detected"));
    Settle();
    EXPECT_TRUE(runs.Of(521).empty());
}

class PushedTaskTest : public ServiceActionsTest {
protected:
    void SetUp() override {
        ServiceActionsTest::SetUp();
        UseRecordingModule({1001});
    }
    void Push(std::uint32_t actionCode, std::optional<Common::TimePoint> start, std::int32_t minutes,
              ProductCodes product = ProductCodes::Okt) {
        ActionParameters parameters;
        parameters.SetValue("Path", wxString("C:\\Temp"));
        parameters.SetValue("ParameterRequestId", std::int32_t{41});
        Common::TaskRequest::TaskScheduleType schedule;
        if (start) schedule.startTime = *start;
        schedule.period = minutes;
        service->OnNewNotifyTask(parameters, schedule, product, actionCode);
    }
    Common::TimePoint At(std::chrono::seconds offset) {
        return Common::TimePoint(std::chrono::seconds(kStartSeconds) + offset);
    }
};

// Keeps the schedules it is given; runs nothing.
class ScheduleRecorder : public Common::IActionSystem {
public:
    std::uint32_t AddScheduledAction(const Common::Schedule& schedule) override {
        added.push_back(schedule);
        return static_cast<std::uint32_t>(added.size());
    }
    bool DeleteScheduledAction(std::uint32_t) override { return false; }
    Common::ActionResponse RunAction(const Common::ModuleAction&) override { return {}; }
    void RunActionAsync(const Common::ModuleAction&) override {}
    bool LoadSchedulesInScheduler(Common::ActionResolver) override { return true; }

    std::vector<Common::Schedule> added;
};

TEST_F(PushedTaskTest, ATaskWithoutStartTimeRunsOnArrivalWithItsMinutesAsAllowedLateness) {
    const auto recorder = std::make_shared<ScheduleRecorder>();
    dependencies->actionSystem = recorder;
    Push(1001, std::nullopt, 5);
    ASSERT_EQ(recorder->added.size(), 1u);
    const Common::Schedule& task = recorder->added[0];
    EXPECT_EQ(std::tie(task.actionCode, task.expiration, task.period),
              std::make_tuple(std::uint32_t{1001}, std::int64_t{300}, std::int64_t{0}));
    EXPECT_EQ(task.nextExecution, At(0s));
    EXPECT_TRUE(task.function);

    // On the real action system it runs at once, with its parameters.
    dependencies->actionSystem = actionSystem;
    Push(1001, std::nullopt, 5);
    ASSERT_TRUE(Eventually([&] { return RecordedRuns().size() == 1 && Schedules().empty(); }));
    EXPECT_EQ(RecordedRuns()[0]["parameters"]["Path"]["value"], "C:\\Temp");
    EXPECT_EQ(RecordedRuns()[0]["parameters"]["ParameterRequestId"]["value"], 41);
}

TEST_F(PushedTaskTest, AStartedLaterTaskRunsAtItsTimeOrIsDroppedWhenThePassComesTooLate) {
    Push(1001, At(1h), 30);
    clock->Advance(3599s);
    Settle();
    EXPECT_TRUE(RecordedRuns().empty());
    clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return RecordedRuns().size() == 1 && Schedules().empty(); }));

    // The next pass after its start comes 31 minutes late.
    Push(1001, At(2h), 30);
    ASSERT_EQ(Schedules().size(), 1u);
    clock->Advance(1h + 31min);
    // Dropped at that pass without running.
    ASSERT_TRUE(Eventually([&] { return Log().Contains("is expired 1"); }));
    Settle();
    EXPECT_EQ(RecordedRuns().size(), 1u);
}

TEST_F(PushedTaskTest, UnconfiguredProductsAddNothingAndUnansweredCodesRunWithoutFunction) {
    Push(1001, At(1h), 0, ProductCodes::Otb);
    EXPECT_TRUE(Schedules().empty());

    Push(4242, At(1h), 0);
    ASSERT_EQ(Schedules().size(), 1u);
    clock->Advance(1h);
    ASSERT_TRUE(Eventually([&] { return Schedules().empty(); }));
    Settle();
    EXPECT_TRUE(RecordedRuns().empty());
}

TEST_F(PushedTaskTest, PendingTasksBecomeSchedulesAndASecondFetchReturnsAtOnce) {
    nlohmann::json answer = nlohmann::json::array();
    answer.push_back(TaskMessage(51, 1001, "", 5));
    answer.push_back({{"type", 32027}, {"value", 1}, {"data", {{"requestId", "not a number"}}}});
    answer.push_back(TaskMessage(52, 1001, "2023-11-14T23:13:20Z", 0));
    node->answer = answer.dump();
    node->hold = true;

    // A fetch on a worker; a second one meanwhile returns at once.
    std::thread first([&] { Run(ServiceActions::kPeriodicPendingTask); });
    ASSERT_TRUE(node->WaitForRequests(1));
    Run(ServiceActions::kDownloadPendingTask);
    EXPECT_TRUE(Log().Contains("Get pending task action is already running"));
    node->Release();
    first.join();
    ASSERT_EQ(node->requests.size(), 1u);
    EXPECT_EQ(node->requests[0].actionCode, 32027);
    EXPECT_EQ(node->requests[0].productCode, 0);
    EXPECT_EQ(node->requests[0].agentId, boost::optional<std::string>("agent-guid"));

    // The first was due on arrival and has run; the second waits for its start an hour ahead.
    ASSERT_TRUE(Eventually([&] { return RecordedRuns().size() == 1 && Schedules().size() == 1; }));
    EXPECT_EQ(RecordedRuns()[0]["parameters"]["ParameterRequestId"]["value"], 51);
    const auto rows = Schedules();
    EXPECT_EQ(std::tie(rows[0].code, rows[0].next, rows[0].expiration),
              std::make_tuple(std::int64_t{1001}, std::int64_t{kStartSeconds + 3600}, std::int64_t{0}));
    EXPECT_TRUE(Log().Contains("Pending task 1 skipped"));

    // A refused question schedules nothing.
    node->result = 1;
    Run(ServiceActions::kPeriodicPendingTask);
    EXPECT_EQ(Schedules().size(), 1u);
}

// The question and the answer of the node in their fixed form (golden files).
TEST_F(PushedTaskTest, TheDownloaderAsksInItsFormAndReadsEveryReadableTaskOfTheAnswer) {
    const std::filesystem::path data(ORV_ACTIONS_TEST_DATA);
    node->answer = Orvena::Testing::ReadFile(data / "PendingTasks.answer.json");
    ActionParameters extra;
    extra.SetValue("Origin", std::string("pending"));
    extra.SetValue("Path", wxString("not the task's"));
    Common::RemoteTaskDownloader downloader(node, ProductCodes::Core, getter, "agent-guid", &extra);
    const std::vector<Common::Schedule> schedules = downloader.GetSchedules();

    ASSERT_EQ(node->requests.size(), 1u);
    std::ostringstream request;
    request << node->requests[0];
    EXPECT_EQ(request.str(), Orvena::Testing::ReadFile(data / "PendingTasks.request.json"));

    // The unreadable second entry is skipped; the third's code has no handler: no function.
    ASSERT_EQ(schedules.size(), 2u);
    EXPECT_EQ(std::tie(schedules[0].actionCode, schedules[0].expiration, schedules[0].period),
              std::make_tuple(std::uint32_t{1001}, std::int64_t{600}, std::int64_t{0}));
    EXPECT_EQ(schedules[0].nextExecution, At(0s));
    EXPECT_TRUE(schedules[0].function);
    ActionParameters first = schedules[0].parameters;
    EXPECT_EQ(first.GetValue<wxString>("Path"), wxString("C:\\Temp\\Pending"));
    EXPECT_EQ(first.GetValue<std::string>("Origin"), "pending");
    EXPECT_EQ(first.GetValue<std::int32_t>("ParameterRequestId"), 71);
    EXPECT_EQ(std::tie(schedules[1].actionCode, schedules[1].expiration), std::make_tuple(std::uint32_t{4242}, std::int64_t{0}));
    EXPECT_EQ(schedules[1].nextExecution, At(1h + 46min + 40s));
    EXPECT_FALSE(schedules[1].function);

    // A copy asks the same node the same way and adds the same parameters.
    Common::RemoteTaskDownloader copy(nullptr, ProductCodes::Okt, nullptr, "", nullptr);
    copy = downloader;
    const auto again = copy.GetSchedules();
    ASSERT_EQ(node->requests.size(), 2u);
    EXPECT_EQ(node->requests[1], node->requests[0]);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].parameters, schedules[0].parameters);
    EXPECT_TRUE(again[0].function);

    // A node that does not answer, or answers no list: nothing.
    for (const auto& [sent, answer] : {std::pair{false, std::string("[]")}, std::pair{true, std::string("{\"a\":1}")},
                                        std::pair{true, std::string("not json")}}) {
        node->sent = sent;
        node->answer = answer;
        EXPECT_TRUE(downloader.GetSchedules().empty()) << answer;
    }
}

}  // namespace
}  // namespace Orvena::CORE::Testing
