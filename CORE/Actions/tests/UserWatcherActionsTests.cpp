// The user watcher on the session stand-in: agents started in sessions by the test program
// itself (see ActionsTestMain.cpp), the survey scheduled on the real action system and run by
// the recording module.
#include "CORE/Actions/Service/UserWatcherActions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/variant/get.hpp>
#include <algorithm>
#include <condition_variable>
#include <future>

#include "CORE/Actions/tests/ActionsTestSupport.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/TestSupport/LaunchedProcesses.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE::Testing {
namespace {

namespace fs = std::filesystem;

// The word cfgsecret is a marker: the keep-alive test searches the log for it to prove that the
// configuration was not written there.
const std::string kMainConfiguration = R"({"communication":{"serverAddress":"https://node.example/cfgsecret"}})";

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// The exe link of a process that has ended but was not yet reaped cannot be read, so such a
// process counts as gone, whereas a signal-0 probe would still find it.
bool Alive(pid_t pid) {
    std::error_code error;
    (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error;
}

class UserWatcherActionsTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        // Replaced before the watcher is built, since the watcher receives the pointer in its
        // constructor.
        configuration = std::make_shared<FakeConfigurationManager>(kMainConfiguration);
        // Only sessions 1 and 2 are entered; the failed-start test relies on session 9 being
        // absent.
        Platform::Sessions::PutTableSession({1, 0, "alice", ":1"});
        Platform::Sessions::PutTableSession({2, 0, "bob", ":2"});
        StartActionSystem();
        validator = LoadRecordingModule({UserWatcherActions::kSurveyAction});
        watcher = std::make_unique<UserWatcherActions>(dependencies, core->actions, getter, configuration);
        watcher->SetModuleValidator(validator);
    }
    void TearDown() override {
        // The watcher goes first, so that it cannot start another agent once the launched
        // processes have been killed. The module goes after the action system, which runs its
        // survey function.
        watcher.reset();
        // Anything this test started in a session, the decoys included.
        Orvena::Testing::KillLaunchedProcesses();
        StopActionSystem();
        validator.reset();
        ActionsFixture::TearDown();
    }

    // Runs the handler on the calling thread, so its exceptions reach the test directly. A missing
    // handler throws because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    Common::ActionResponse Run(std::uint32_t code, const Common::ActionParameters& parameters = {}) {
        const auto action = core->GetAction(code, parameters);
        if (!action.function) throw std::logic_error("no handler");
        return action.function();
    }
    // What the user-mode agents recorded as they started.
    std::vector<nlohmann::json> Starts() { return Orvena::Outside::ReadFakeCalls(Root(), "user-mode"); }
    std::vector<nlohmann::json> StartsIn(std::uint64_t session) {
        std::vector<nlohmann::json> starts;
        for (const auto& start : Starts()) {
            if (start["session"] == session) starts.push_back(start);
        }
        return starts;
    }
    // An agent started in the session as an earlier run of the service left it.
    void StartAgent(std::uint64_t session) {
        Common::Execute execute(Platform::FromUtf8("\"" + Self() + "\" user-mode --configuration=e30="));
        ASSERT_EQ(execute.RunInSession(&session, true), 0);
        // The new process records itself in its own time. Waiting here keeps later counts stable.
        // A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(Eventually([&] { return !StartsIn(session).empty(); }));
    }
    std::size_t SurveyRows() {
        std::size_t rows = 0;
        for (const auto& schedule : Schedules()) rows += schedule.code == UserWatcherActions::kSurveyAction ? 1 : 0;
        return rows;
    }

    std::shared_ptr<ModuleValidator> validator;
    std::unique_ptr<UserWatcherActions> watcher;
};

TEST_F(UserWatcherActionsTest, KeepAliveStartsTheAgentInTheSessionWithoutOneAndSchedulesItsSurvey) {
    StartAgent(1);
    Run(UserWatcherActions::kKeepAliveUserAgentAction);
    ASSERT_TRUE(Eventually([&] { return StartsIn(2).size() == 1; }));
    // An unwanted second agent in session 1 can't be awaited, so it gets a moment to show up
    // before the counts are checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(StartsIn(1).size(), 1u);
    // One agent from StartAgent in session 1 and one from the keep-alive in session 2.
    EXPECT_EQ(Starts().size(), 2u);

    // Started by its full path, with the main configuration in its environment: on the
    // command line any local account would read it.
    const auto arguments = StartsIn(2)[0]["arguments"].get<std::vector<std::string>>();
    // Exactly two arguments: unlike the agent from StartAgent, this one gets no --configuration
    // option.
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(arguments[0], Self());
    EXPECT_EQ(arguments[1], "user-mode");
    const std::string handed = StartsIn(2)[0]["configuration"].get<std::string>();
    EXPECT_EQ(Common::Base64Decode(handed), kMainConfiguration);

    // The banner: four lines of their own at level 4, one after the other.
    const std::string rule(85, '=');
    // Each framed line is as wide as the rule: 1 + 34 + 12 + 37 + 1 = 85, as both "User started"
    // and "Session ID 2" have 12 characters.
    const std::vector<std::string> banner = {rule, "=" + std::string(34, ' ') + "User started" + std::string(37, ' ') + "=",
                                             "=" + std::string(34, ' ') + "Session ID 2" + std::string(37, ' ') + "=", rule};
    const auto lines = Log().Lines();
    const auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.ends_with(": " + banner[0]);
    });
    // Without a banner, first is the end of the lines and the distance is 0; stopping here keeps
    // the loop from reading past the end.
    ASSERT_GE(std::distance(first, lines.end()), 4);
    for (std::size_t index = 0; index < banner.size(); ++index) {
        // Counted from the first rule, so a foreign line between the four fails the test.
        const std::string& line = *(first + static_cast<std::ptrdiff_t>(index));
        EXPECT_TRUE(line.ends_with("UserWatcherActions::LaunchUserProcess: " + banner[index])) << line;
        EXPECT_NE(line.find(" INF "), std::string::npos) << line;
    }
    // The closing space keeps session 2 from matching a longer number such as 20.
    EXPECT_TRUE(Log().Contains("Launch user process succeed session 2 "));
    EXPECT_TRUE(Log().Contains("2 opened sessions found"));
    // The configuration never reaches the log, in any form.
    EXPECT_FALSE(Log().Contains(handed));
    EXPECT_FALSE(Log().Contains("cfgsecret"));
    // The log still names the variable, with a description of the content in place of the value.
    EXPECT_TRUE(Log().Contains("ORVENA_AGENT_CONFIGURATION=<" + DescribeContent(kMainConfiguration) + ">"));

    // The survey of the new session, 120 s later, on the inventory module.
    ASSERT_EQ(SurveyRows(), 1u);
    for (const auto& schedule : Schedules()) {
        if (schedule.code == UserWatcherActions::kSurveyAction) {
            // The driven clock has not moved yet, so the 120 s count from the start time.
            EXPECT_EQ(schedule.next, kStartSeconds + 120);
            EXPECT_EQ(schedule.period, 0);
            EXPECT_EQ(schedule.expiration, 0);
        }
    }
    // Stops one second short of the survey; the real sleep gives a survey that ran too early time
    // to be recorded.
    clock->Advance(119s);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(RecordedRuns().empty());
    clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return RecordedRuns().size() == 1; }));
    // Written as a number, so a change to kSurveyAction is noticed here.
    EXPECT_EQ(RecordedRuns()[0]["code"], 1069);
    EXPECT_EQ(RecordedRuns()[0]["parameters"],
              nlohmann::json::parse(R"({"SessionEventData": {"type": 2, "value": 2}})"));

    // Every session has its agent now.
    Run(UserWatcherActions::kKeepAliveUserAgentAction);
    std::this_thread::sleep_for(100ms);
    // The second keep-alive must recognise both agents, the one it started itself included, so the
    // count stays at 2.
    EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(UserWatcherActionsTest, AFailedStartIsLoggedAndSchedulesNoSurvey) {
    // Session 9 is not open: the start fails.
    const std::uint64_t session = 9;
    EXPECT_FALSE(watcher->LaunchUserProcess(&session));
    EXPECT_TRUE(Log().Contains("Launch user process fail session 9 "));
    // The banner and the survey belong to a successful start only.
    EXPECT_FALSE(Log().Contains("User started"));
    EXPECT_EQ(SurveyRows(), 0u);
}

TEST_F(UserWatcherActionsTest, WithoutTheInventoryModuleTheStartStillCounts) {
    // With no module configured nobody can answer the survey, yet the launch still returns true.
    validator->SetConfiguredModules({});
    const std::uint64_t session = 2;
    EXPECT_TRUE(watcher->LaunchUserProcess(&session));
    EXPECT_TRUE(Log().Contains("OKT module is not active"));
    EXPECT_EQ(SurveyRows(), 0u);
    ASSERT_TRUE(Eventually([&] { return StartsIn(2).size() == 1; }));
}

TEST_F(UserWatcherActionsTest, ASecondLaunchWhileOneRunsGivesUpAtOnce) {
    std::promise<void> entered;
    std::promise<void> release;
    // Shared, because the callback keeps its own copy and a plain future cannot be copied.
    auto released = release.get_future().share();
    configuration->OnMainConfigurationRead([&, released] {
        entered.set_value();
        released.wait();
    });
    const std::uint64_t session = 2;
    auto first = std::async(std::launch::async, [&] { return watcher->LaunchUserProcess(&session); });
    // Holds the second launch back until the first is inside the configuration read; otherwise
    // either could win.
    entered.get_future().wait();
    // A second pass through the callback would set the entered promise twice, which throws.
    configuration->OnMainConfigurationRead(nullptr);
    // EXPECT rather than ASSERT: returning here would block forever in the destructor of first,
    // whose thread still waits for the release.
    EXPECT_FALSE(watcher->LaunchUserProcess(&session));
    EXPECT_TRUE(Log().Contains("is already running, ending now"));
    // Has to come before first.get(), which waits for the thread held in the callback.
    release.set_value();
    EXPECT_TRUE(first.get());
    ASSERT_TRUE(Eventually([&] { return StartsIn(2).size() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(UserWatcherActionsTest, ClosingEndsTheAgentsOfEverySessionButNotTheServiceOrOtherPrograms) {
    StartAgent(1);
    StartAgent(2);
    const std::uint64_t one = 1;
    // The decoy runs in a session that also has an agent, so sharing the session must not be
    // enough to be closed.
    ASSERT_EQ(Common::Execute(L"/bin/sleep 1000").RunInSession(&one, true), 0);
    pid_t decoy = 0;
    ASSERT_TRUE(Eventually([&] {
        const auto sleeping = Orvena::Testing::LaunchedProcesses("sleep");
        if (!sleeping.empty()) decoy = sleeping.front();
        return decoy != 0;
    }));
    // The order of the two records doesn't matter, since both processes have to end.
    const pid_t first = Starts()[0]["pid"];
    const pid_t second = Starts()[1]["pid"];

    Run(UserWatcherActions::kCloseAllCoreUsersAction);
    EXPECT_TRUE(Eventually([&] { return !Alive(first) && !Alive(second); }));
    EXPECT_TRUE(Alive(decoy));
    // The agents run the same executable as this test program, so the count of 2 also shows that
    // it did not pick itself.
    EXPECT_EQ(Log().Count("About to close user process with pid"), 2u);
    // Both agents have ended by now, so the remaining entry is neither of them.
    EXPECT_TRUE(watcher->GetRunningUserProcesses().size() == 1u);
}

TEST_F(UserWatcherActionsTest, ALogonStartsTheAgentOtherSessionEventsDoNot) {
    Common::ActionParameters logon;
    logon.SetValue("SessionEventType", std::uint32_t{6});
    // The event data names the session: 2 here, so the agent must appear in session 2.
    logon.SetValue("SessionEventData", std::int32_t{2});
    Run(UserWatcherActions::kSessionChangeAction, logon);
    ASSERT_TRUE(Eventually([&] { return StartsIn(2).size() == 1; }));

    Common::ActionParameters logoff;
    logoff.SetValue("SessionEventType", std::uint32_t{5});
    logoff.SetValue("SessionEventData", std::int32_t{1});
    Run(UserWatcherActions::kSessionChangeAction, logoff);
    EXPECT_TRUE(Log().Contains("Default in case"));
    std::this_thread::sleep_for(100ms);
    // Session 1 has no agent, so a start caused by this event would show here.
    EXPECT_TRUE(StartsIn(1).empty());

    // Through the action system, a missing event type becomes the error text of the response.
    Common::ActionParameters incomplete;
    incomplete.SetValue("SessionEventData", std::int32_t{1});
    // Run would let the boost::bad_get through to the test; RunAction catches it and puts its text
    // into the response.
    const auto response = actionSystem->RunAction(core->GetAction(UserWatcherActions::kSessionChangeAction, incomplete));
    ASSERT_TRUE(response.message);
    EXPECT_EQ(*response.message, boost::bad_get().what());
}

TEST_F(UserWatcherActionsTest, TheFileWatcherIsReportedMissing) {
    // Run throws when the table has no handler, so this also shows that the code is registered.
    Run(UserWatcherActions::kFeedUserSessionFileWatcherAction);
    EXPECT_TRUE(Log().Contains("Unknown FeedUserSessionFileWatcher"));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
