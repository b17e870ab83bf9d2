// The configuration profile kept in step with the server: actions 512, 511 and 32020 against a
// test communication node, on the agent's real database, configuration manager and action
// system, with a driven clock.
#include "CORE/Actions/Service/ConfigurationActions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "Base/Common/GlobalConstants.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "CORE/ModuleSystem/Private/ModuleManager.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "tests/integration/ConfigurationProfile/ConfigurationProfileSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads a file of the test data folder and strips the line ends an editor leaves after its last
// line, so that it can be compared exactly with a queued status. A file that cannot be opened
// gives an empty string, which shows up as a mismatch in the test and not here.
std::string Golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(ORV_PROFILE_TEST_DATA) / name);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    return content;
}

// The module validator of the agent, recording the products it is told are configured.
class RecordingValidator : public ModuleValidator {
public:
    using ModuleValidator::ModuleValidator;
    // Records first, then hands the same list to the base, so the real validation still takes
    // place. The lock covers the recording alone and is released before the base runs.
    void SetConfiguredModules(const std::vector<std::uint32_t>& configuredModules) override {
        {
            std::lock_guard guard(_mutex);
            _configured.push_back(configuredModules);
        }
        ModuleValidator::SetConfiguredModules(configuredModules);
    }
    // Returns a copy taken under the lock, so a test can compare it while an action may still be
    // recording.
    std::vector<std::vector<std::uint32_t>> Configured() {
        std::lock_guard guard(_mutex);
        return _configured;
    }

private:
    std::mutex _mutex;
    std::vector<std::vector<std::uint32_t>> _configured;
};

// A server task asking for a profile change, as a pushed task carries it.
Common::ActionParameters ProfileTask(const std::string& profile) {
    Common::ActionParameters task;
    task.SetValue(Common::ParameterRequestId, std::uint32_t{41});
    task.SetValue(Common::ParameterProductCode, std::uint32_t{0});
    task.SetValue(ConfigurationActions::kProfileIdParameter, wxString(profile));
    return task;
}

// Drives the real actions through the agent's action system while two entries of the action table
// are wrapped or replaced. Follow-up actions run on other threads than the test's, which is why
// the counter is atomic, the broadcasts have a lock, and the tests wait with Eventually for
// whatever was not run through Run.
class ConfigurationActionsTest : public ProfileTest {
protected:
    void SetUp() override {
        ProfileTest::SetUp();
        // Must come before the lines below: they read the handler of 32020 out of the action table
        // this object was given, and then put a wrapper in its place.
        actions = std::make_unique<ConfigurationActions>(dependencies, facade, core->actions, getter, manager);
        // Every run of 32020 and of the broadcast action is counted; 32020 still runs.
        auto profileChange = core->actions[ConfigurationActions::kUpdateProfileIdByConsoleAction];
        // The handler is captured as a copy. Looking it up in the table from inside the wrapper
        // would find the wrapper itself and recurse without end.
        core->actions[ConfigurationActions::kUpdateProfileIdByConsoleAction] = [this, profileChange](Common::ActionParameters& parameters) {
            ++profileChanges;
            return profileChange(parameters);
        };
        // Replaces the broadcast outright, so no module is reached. The parameters are copied
        // because the tests look at them after the action has returned.
        core->actions[Common::ActionPerformerBase::kBroadcastAction] = [this](Common::ActionParameters& parameters) {
            std::lock_guard guard(broadcastMutex);
            broadcasts.push_back(parameters);
            return Common::ActionResponse();
        };
    }
    void TearDown() override {
        // The action system stops before the actions it runs are destroyed; in the other order a
        // scheduled retry could still enter a destroyed object. The pointer is tested because
        // SetUp may have ended before creating it.
        if (actionSystem) actionSystem->Stop();
        actions.reset();
        ProfileTest::TearDown();
    }

    // Runs the action to its end and returns its response, so what the action itself logged or
    // stored can be checked on the next line. Further actions it starts or schedules are not
    // waited for.
    Common::ActionResponse Run(std::uint32_t code, const Common::ActionParameters& parameters = {}) {
        return actionSystem->RunAction(core->GetAction(code, parameters));
    }
    std::vector<Common::ActionParameters> Broadcasts() {
        std::lock_guard guard(broadcastMutex);
        return broadcasts;
    }
    // The server's copy of a profile.
    std::string ProfileText(std::int64_t profile) {
        // The profile names the test node as its server, so an agent that has stored it goes on
        // asking the same node. The remaining settings keep their defaults.
        Common::AgentConfigurationInfo configuration;
        configuration.profileId = profile;
        configuration.communications.serverAddresses = {_node->Url("/node")};
        return Common::ToJsonText(configuration);
    }
    // Picks the retries out of the schedules as pairs of action code and due time in seconds. The
    // broadcasts scheduled after a stored profile carry another code and drop out.
    std::vector<std::pair<std::int64_t, std::int64_t>> RetriesOf512() {
        std::vector<std::pair<std::int64_t, std::int64_t>> retries;
        for (const auto& schedule : Schedules())
            if (schedule.first == ConfigurationActions::kUpdateConfigurationAction) retries.push_back(schedule);
        return retries;
    }

    std::unique_ptr<ConfigurationActions> actions;
    std::atomic<int> profileChanges{0};
    std::mutex broadcastMutex;
    std::vector<Common::ActionParameters> broadcasts;
};

TEST_F(ConfigurationActionsTest, AServerStillPreparingTheProfileIsAskedFourTimesAMinuteApartThenGivenUp) {
    // The node answers 503 throughout. The first request comes at 0 s and the retries at 60, 120,
    // 180 and 240 s: five requests in all, the fifth of which ends the episode.
    Serve(json::array({ProfileRule(kHeldProfile, 503)}));
    const auto first = Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(Logged("Agent update configuration retry 1 / 5"), 1u);
    // The held profile's date is stored: the check counts as a configuration.
    ASSERT_EQ(first.results.size(), 1u);
    ASSERT_EQ(first.results[0].size(), 1u);
    EXPECT_TRUE(boost::get<bool>(first.results[0][0]));

    for (int retry = 2; retry <= 5; ++retry) {
        SCOPED_TRACE(retry);
        const auto pending = RetriesOf512();
        // One retry is pending at a time: a new one takes the place of the one that has just run
        // and does not add to it.
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].second, NowSeconds() + 60);
        _clock->Advance(59s);
        // The clock stands one second short of the due time. The short real pause gives a retry
        // that comes too early the chance to show itself before the requests are counted.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(Asked().size(), static_cast<std::size_t>(retry - 1));
        _clock->Advance(1s);
        ASSERT_TRUE(Eventually([&] { return Asked().size() == static_cast<std::size_t>(retry); }));
        if (retry < 5) {
            // The node sees the request before the agent has logged the answer and scheduled anew.
            // Without waiting for a schedule that differs from the old one, the next round could
            // read the old due time and fail at random.
            ASSERT_TRUE(Eventually([&] {
                return Logged("Agent update configuration retry " + std::to_string(retry) + " / 5") == 1 &&
                       RetriesOf512().size() == 1 && RetriesOf512()[0] != pending[0];
            }));
        }
    }
    ASSERT_TRUE(Eventually([&] {
        return Logged("Agent was unable to update configuration due the conserver doesn't provide the file.") == 1;
    }));
    EXPECT_TRUE(Eventually([&] { return RetriesOf512().empty(); }));
    EXPECT_EQ(Logged("Agent update configuration retry 5 / 5"), 0u);

    // The next answer of the kind starts counting again.
    Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(Logged("Agent update configuration retry 1 / 5"), 2u);
    for (const auto& target : Asked()) EXPECT_EQ(target, ProfilePath(kHeldProfile));
}

TEST_F(ConfigurationActionsTest, AnyOtherAnswerStartsTheNextEpisodeOfRetriesAfresh) {
    // The three rules answer once each, in this order: 503, 200, 503. Were the count of retries
    // kept across the 200, the last run would log retry 2 / 5 and not a second 1 / 5.
    Serve(json::array({ProfileRule(kHeldProfile, 503, "{}", 1), ProfileRule(kHeldProfile, 200, "{}", 1),
                       ProfileRule(kHeldProfile, 503, "{}", 1)}));
    for (int run = 0; run < 3; ++run) Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(Logged("AgentProfile is up to date"), 1u);
    EXPECT_EQ(Logged("Agent update configuration retry 1 / 5"), 2u);
    EXPECT_EQ(Logged("Agent update configuration retry 2 / 5"), 0u);
}

TEST_F(ConfigurationActionsTest, AProfileMissingOnTheServerMakesTheNextCheckAskForProfile0AndStoresNothing) {
    Serve(json::array({ProfileRule(kHeldProfile, 404)}));
    Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(Logged("There is no such file on server, setting the default one 0"), 1u);
    // The fallback to 0 lives in the actions object alone. The database and the manager keep
    // profile 12, so the agent still has its working configuration while the next request asks for
    // 0.
    EXPECT_EQ(actions->GetHeldProfileId(), 0);
    EXPECT_EQ(Common::V2::DataBase::GetProfileId(), kHeldProfile);
    EXPECT_EQ(manager->GetAgentConfiguration().profileId, kHeldProfile);

    Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(Asked(), (std::vector<std::string>{ProfilePath(kHeldProfile), ProfilePath(0)}));
}

// One line tells it, naming the file; no second line without a node's address follows.
TEST_F(ConfigurationActionsTest, AnAnswerWithoutAUsableDateIsAnUnknownError) {
    Serve(json::array({ProfileRule(kHeldProfile, 200, "{}", 0, false)}));
    const auto response = Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(Logged("Modified date is not valid: the node's information for file " + std::to_string(kHeldProfile) +
                     " of kind 2 gives none"),
              1u);
    EXPECT_EQ(Logged("conserverUri"), 0u);
    EXPECT_EQ(response.results.size(), 1u);
    // Unlike a 503, this answer schedules no retry.
    EXPECT_TRUE(RetriesOf512().empty());
}

// A profile's information that gives no size (or a size of 0) is no answer: the agent is not told
// it is up to date (with or without a profile of its own), nothing is downloaded, and the check
// fails as an unknown answer does, in one line saying why.
TEST_F(ConfigurationActionsTest, AProfileInformationWithoutASizeIsAnUnknownErrorNeverUpToDate) {
    // The empty body makes the node report no usable size.
    Serve(json::array({ProfileRule(kHeldProfile, 200, "")}));
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "a profile held" : "no profile held");
        // A fresh agent has no profile's date: the request's date stays at the epoch.
        if (!held) manager->SetLastModificationDate(Common::TimePoint());
        Run(ConfigurationActions::kUpdateConfigurationAction);
    }
    EXPECT_EQ(Logged("The node's information for file 12 of kind 2 gives no size: it is not downloaded"), 2u);
    EXPECT_EQ(Logged("conserverUri"), 0u);
    EXPECT_EQ(Logged("AgentProfile is up to date"), 0u);
    // The check asks with HEAD; a download would leave a record with another method.
    for (const auto& record : _node->Records()) EXPECT_EQ(record["method"], "HEAD");
}

TEST_F(ConfigurationActionsTest, ANewerProfileIsStoredAndReachesTheUsersTheCommunicationAndTheModules) {
    Common::AgentConfigurationInfo profile;
    profile.profileId = kHeldProfile;
    profile.communications.serverAddresses = {_node->Url("/node")};
    profile.communications.registerPeriod = 9;
    // A text that can be recognised later: it is looked for in the manager's configuration and in
    // what the sessions are sent.
    profile.communications.text5 = std::string(kMarker) + "-text5";
    const std::string text = Common::ToJsonText(profile);
    Serve(json::array({ProfileRule(kHeldProfile, 200, text)}));
    // A local copy older than the server's.
    manager->SetLastModificationDate(Common::TimePoint());
    // Given in descending order on purpose, so that the messages arriving for 1 and then 2 show
    // that the sessions were sorted.
    sessions->SetSessions({2, 1});
    auto validator = std::make_shared<RecordingValidator>(std::make_unique<ModuleManager>(dependencies));
    actions->SetModuleValidator(validator);

    Common::ActionParameters task;
    task.SetValue(Common::ParameterRequestId, std::uint32_t{42});
    task.SetValue(Common::ParameterProductCode, std::uint32_t{0});
    const Common::TimePoint before = Common::Now();
    const auto response = Run(ConfigurationActions::kUpdateConfigurationAction, task);
    // The driven clock has not moved during the run, so the due times below are exactly 15 and 30
    // seconds from this value.
    const std::int64_t ranAt = NowSeconds();

    ASSERT_EQ(response.results.size(), 1u);
    ASSERT_EQ(response.results[0].size(), 1u);
    EXPECT_TRUE(boost::get<bool>(response.results[0][0]));
    // Stored: the manager holds it, under today's date.
    EXPECT_EQ(manager->GetAgentConfiguration().communications.registerPeriod, 9);
    EXPECT_EQ(manager->GetAgentConfiguration().communications.text5, profile.communications.text5);
    ASSERT_TRUE(manager->GetLastModificationDate());
    EXPECT_GE(*manager->GetLastModificationDate(), before);
    EXPECT_TRUE(Common::V2::DataBase::IsProfileUpdated());
    // The module validator takes the products the profile configures (product 1 by default).
    EXPECT_EQ(validator->Configured(), (std::vector<std::vector<std::uint32_t>>{{1}}));

    // Each user session gets the stored main configuration, in session order.
    const auto sent = sessions->Sent();
    ASSERT_EQ(sent.size(), 2u);
    for (std::size_t index = 0; index < sent.size(); ++index) {
        EXPECT_EQ(sent[index].first, index + 1);
        EXPECT_EQ(sent[index].second.productCode, 0);
        EXPECT_EQ(sent[index].second.actionCode, 32024);
        EXPECT_EQ(sent[index].second.name, "Configuration");
        EXPECT_EQ(sent[index].second.payload, manager->GetMainConfiguration());
    }
    // The payloads were compared with the manager's own text; this shows that the text really
    // holds the new profile and not the previous one.
    EXPECT_NE(manager->GetMainConfiguration().find(profile.communications.text5), std::string::npos);

    // The modules hear of it: 32010 after 15 s, 32011 after 30 s, both with the configuration.
    std::vector<std::int64_t> due;
    for (const auto& [code, next] : Schedules()) {
        EXPECT_EQ(code, Common::ActionPerformerBase::kBroadcastAction);
        due.push_back(next - ranAt);
    }
    // The order in which schedules are listed is not part of what is tested.
    std::sort(due.begin(), due.end());
    EXPECT_EQ(due, (std::vector<std::int64_t>{15, 30}));
    _clock->Advance(15s);
    ASSERT_TRUE(Eventually([&] { return Broadcasts().size() == 1; }));
    _clock->Advance(15s);
    ASSERT_TRUE(Eventually([&] { return Broadcasts().size() == 2; }));
    auto received = Broadcasts();
    EXPECT_EQ(received[0].GetValue<std::uint32_t>("BroadCastActionCode"), 32010u);
    EXPECT_EQ(received[1].GetValue<std::uint32_t>("BroadCastActionCode"), 32011u);
    for (auto& parameters : received) {
        EXPECT_EQ(parameters.GetValue<Common::AgentConfigurationInfo>(Common::ParameterConfigurationInfo).communications.registerPeriod, 9);
    }

    // The check that found it updated reports the task complete; the stored date makes the next
    // check find it up to date.
    EXPECT_EQ(QueuedStatuses(), (std::vector<std::string>{Golden("Status512Completed.json")}));
    Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(Logged("AgentProfile is up to date"), 1u);
    // Still one after the second run: that run found nothing newer and stored nothing.
    EXPECT_EQ(Logged("configuration updated!!"), 1u);
    _machine.ExpectNoConfigurationInLog();
}

TEST_F(ConfigurationActionsTest, WithoutUsersTheStoredProfileGoesNowhereAndAProfileTooLongForTheChannelIsNotSent) {
    Common::AgentConfigurationInfo profile;
    profile.profileId = kHeldProfile;
    Serve(json::array({ProfileRule(kHeldProfile, 200, ProfileText(kHeldProfile))}));
    manager->SetLastModificationDate(Common::TimePoint());
    Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(Logged("No users to send OnUpdateConfigurationIPC"), 1u);
    EXPECT_TRUE(sessions->Sent().empty());

    // Longer than a message to a session may be. The profile is stored all the same; just the
    // sending is left out.
    profile.communications.text6 = std::string(70000, 'x');
    Serve(json::array({ProfileRule(kHeldProfile, 200, Common::ToJsonText(profile))}));
    // The first run stored today's date. Without setting it back, the second check would find the
    // profile up to date and never fetch the long text.
    manager->SetLastModificationDate(Common::TimePoint());
    sessions->SetSessions({1});
    Run(ConfigurationActions::kUpdateConfigurationAction);
    EXPECT_EQ(manager->GetAgentConfiguration().communications.text6.size(), 70000u);
    EXPECT_TRUE(sessions->Sent().empty());
    EXPECT_EQ(Logged("does not fit an inter-process message; not sent to sid 1"), 1u);
}

TEST_F(ConfigurationActionsTest, AProfileIdIsTakenByItsLeadingDigitsAndNeverAs0) {
    struct Case {
        const char* given;
        std::int64_t expected;  // 0: refused
    };
    // The number 99999999999 is beyond the 32-bit range and is refused like a text without digits,
    // while a leading blank is skipped. The order matters: "12abc" must come while profile 12 is
    // still held, to give the "same as old" line checked after the loop, and " 7" then makes a
    // real change.
    const Case cases[] = {{"abc", 0}, {"0", 0}, {"", 0}, {"99999999999", 0}, {"12abc", 12}, {" 7", 7}};
    Serve(json::array({ProfileRule(12, 200, ProfileText(12)), ProfileRule(7, 200, ProfileText(7))}));
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        Run(ConfigurationActions::kUpdateProfileIdByConsoleAction, ProfileTask(given));
        if (expected == 0) {
            // Reading the statuses empties the queue, so each case sees its own two and nothing
            // from the case before.
            EXPECT_EQ(QueuedStatuses(), (std::vector<std::string>{Golden("Status32020InProgress.json"),
                                                                  Golden("StatusProfile0.json")}));
            continue;
        }
        // The check of the new profile runs on its own and completes the task.
        ASSERT_TRUE(Eventually([&] { return OutputQueue(_machine.Db()).Size() == 2; }));
        EXPECT_EQ(QueuedStatuses(), (std::vector<std::string>{Golden("Status32020InProgress.json"),
                                                              Golden("Status32020Completed.json")}));
        EXPECT_EQ(Asked().back(), ProfilePath(expected));
        EXPECT_EQ(Common::V2::DataBase::GetProfileId(), expected);
        EXPECT_EQ(manager->GetAgentConfiguration().profileId, expected);
    }
    EXPECT_EQ(Logged("New profile is same as old. Old: 12 - New: 12; checking that it is updated"), 1u);
    // A missing profile id is no profile change at all.
    Common::ActionParameters missing;
    EXPECT_TRUE(Run(ConfigurationActions::kUpdateProfileIdAction, missing).message.has_value());
}

TEST_F(ConfigurationActionsTest, AChangeToTheHeldProfileStillChecksItAndASecondChangeAtOnceIsRefused) {
    Serve(json::array({ProfileRule(kHeldProfile, 200, ProfileText(kHeldProfile))}));
    // Closing the manager holds the first change inside it. Once Entered tells that the change has
    // got there, the second one is certain to meet a change still running, with no reliance on
    // timing.
    manager->Close();
    actionSystem->RunActionAsync(core->GetAction(ConfigurationActions::kUpdateProfileIdAction, ProfileTask("12")));
    ASSERT_TRUE(Eventually([&] { return manager->Entered(); }));
    Run(ConfigurationActions::kUpdateProfileIdByConsoleAction, ProfileTask("30"));
    manager->Open();
    EXPECT_EQ(Logged("New profile is same as old. Old: 12 - New: 12; checking that it is updated"), 1u);
    EXPECT_GE(Logged("Profile update already running"), 1u);
    EXPECT_EQ(Common::V2::DataBase::GetProfileId(), kHeldProfile);
    // In progress, refused, and the check that found the profile updated completes the task.
    ASSERT_TRUE(Eventually([&] { return OutputQueue(_machine.Db()).Size() == 3; }));
    EXPECT_EQ(QueuedStatuses(), (std::vector<std::string>{Golden("Status32020InProgress.json"), Golden("StatusAlreadyRunning.json"),
                                                          Golden("Status32020Completed.json")}));
    ASSERT_FALSE(Asked().empty());
    // The refused change to 30 never reached the node.
    for (const auto& target : Asked()) EXPECT_EQ(target, ProfilePath(kHeldProfile));
}

TEST_F(ConfigurationActionsTest, AProfileTheServerNeverHasEndsAfterFiveRoundsWithAFailure) {
    // Each round runs 32020 again, queues an "in progress" status and gets one 404. The clock is
    // not advanced here, so the rounds follow one another without waiting for it.
    Serve(json::array({ProfileRule(30, 404)}));
    Run(ConfigurationActions::kUpdateProfileIdByConsoleAction, ProfileTask("30"));
    ASSERT_TRUE(Eventually([&] { return Logged("Profile 30 was not obtained from the server after 5 attempts") > 0; }));
    // The failure is reported after that line: the queue is read until it holds the report.
    std::vector<std::string> expected(5, Golden("Status32020InProgress.json"));
    expected.push_back(Golden("StatusNeverObtained.json"));
    std::vector<std::string> queued;
    EXPECT_TRUE(Eventually([&] {
        // Each read empties the queue, so the statuses are gathered over several polls until five
        // "in progress" and the final failure are there.
        for (auto& status : QueuedStatuses()) queued.push_back(std::move(status));
        return queued.size() >= expected.size();
    }));
    EXPECT_EQ(queued, expected);
    EXPECT_EQ(Asked(), std::vector<std::string>(5, ProfilePath(30)));
    EXPECT_EQ(profileChanges.load(), 5);
    EXPECT_FALSE(Common::V2::DataBase::IsProfileUpdated());

    // A periodic check while the change is pending neither goes on with it nor reports.
    Common::ActionParameters periodic;
    // The same request id as the pending change had: even so, this check is not taken for a part
    // of it.
    periodic.SetValue(Common::ParameterRequestId, std::uint32_t{41});
    Run(ConfigurationActions::kUpdateConfigurationAction, periodic);
    // Real time for a wrongly started sixth round to show itself before the count is read again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(profileChanges.load(), 5);
    EXPECT_TRUE(QueuedStatuses().empty());
    EXPECT_EQ(Logged("Agent Profile is not updated: a profile change is pending"), 1u);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
