// Inter-process messages turned into actions of the module that owns them, on the agent's real
// action system and a loaded module library.
#include "CORE/Actions/CoreActionsBase.h"

#include <gtest/gtest.h>

#include "CORE/Actions/tests/ActionsTestSupport.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE::Testing {
namespace {

// An action class of the test: its base's inter-process handling only.
class IpcActions : public CoreActionsBase {
public:
    IpcActions(std::weak_ptr<Common::ModuleDependencies> dependencies, Common::ActionGetter getter,
               std::weak_ptr<IConfigurationManager> configuration)
        : CoreActionsBase(std::move(dependencies), nullptr, std::move(getter), std::move(configuration)) {}
    // Opens the base's own configuration record to the tests.
    const Common::AgentConfigurationInfo& Configuration() const { return _agentConfiguration; }
};

// Gives a message two places to arrive, each leaving a trace: core action 515 adds its parameters
// to coreRuns, and action 1001 of product 1 is recorded by the loaded library and read back with
// RecordedRuns.
class CoreActionsBaseTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        // Entered before the action system starts, so the handler is there for anything it runs.
        // The lock is needed because the handler may run on another thread than the test.
        core->actions[515] = [this](Common::ActionParameters& parameters) {
            std::lock_guard guard(coreRunsMutex);
            coreRuns.push_back(parameters);
            return Common::ActionResponse();
        };
        StartActionSystem();
        validator = LoadRecordingModule({1001});
        actions = std::make_unique<IpcActions>(dependencies, getter, configuration);
        actions->SetModuleValidator(validator);
    }
    void TearDown() override {
        // The action object goes first so that nothing new is raised, then the action system
        // stops, and then the validator with its module manager is released, because actions still
        // under way may come from its library. The base's own stop then finds nothing to do.
        actions.reset();
        StopActionSystem();
        validator.reset();
        ActionsFixture::TearDown();
    }

    // Takes the handler's lock, so it can be polled while actions run.
    std::size_t CoreRunCount() {
        std::lock_guard guard(coreRunsMutex);
        return coreRuns.size();
    }

    std::mutex coreRunsMutex;
    std::vector<Common::ActionParameters> coreRuns;
    std::shared_ptr<ModuleValidator> validator;
    std::unique_ptr<IpcActions> actions;
};

TEST_F(CoreActionsBaseTest, AnAnswerFromAUserSessionRunsTheModulesActionWithItsPayloadAsWideText) {
    actions->OnNewIPCMessage(Common::IPCMessage(1, 1001, "QuestionResponse", "1"));
    // The action runs apart from the call that raised it, so the test polls for the record before
    // reading it.
    ASSERT_TRUE(Eventually([&] { return RecordedRuns().size() == 1; }));
    const auto run = RecordedRuns()[0];
    EXPECT_EQ(run["code"], 1001);
    EXPECT_EQ(run["parameters"], nlohmann::json::parse(R"({"QuestionResponse": {"type": 7, "value": "1"}})"));
    EXPECT_TRUE(Log().Contains("About to run action from ipc message actionCode=1001, actionId=0, hasFunction=true"));
}

TEST_F(CoreActionsBaseTest, MessagesThatNameNoRunnableActionAreDroppedWithTheirReason) {
    struct Case {
        Common::IPCMessage message;
        std::string logged;
    };
    // Each message gives product, action code, payload name and payload. Product 1 is loaded but
    // answers 1001 alone, so 1002 gets as far as the lookup and ends with hasFunction=false, while
    // products 77 and 30 already fail at the module.
    const std::vector<Case> cases = {
        // A user session may not raise the service's own actions.
        {{0, 515, "SessionEventData", "1"}, "IPC Message for the core refused: action 515 cannot be run from a user session"},
        {{1, 0, "QuestionResponse", "1"}, "Invalid parameter in IPC Message"},
        {{77, 1001, "QuestionResponse", "1"},
         "IPC Message dropped: module UNKNOWN (product code 77) is not available for action 1001"},
        {{30, 30001, "x", ""}, "IPC Message dropped: module OTB (product code 30) is not available for action 30001"},
        {{1, 1002, "QuestionResponse", "1"}, "actionCode=1002, actionId=0, hasFunction=false"},
        // The channel's keep-alive names no core action: nothing to refuse, nothing runs.
        {{0, 514, "", ""}, "actionCode=514, actionId=0, hasFunction=false"},
    };
    for (const auto& c : cases) {
        EXPECT_NO_THROW(actions->OnNewIPCMessage(c.message)) << c.logged;
        // The log gathers the lines of all cases; the expected texts differ, so a line from an
        // earlier case cannot satisfy a later one.
        EXPECT_TRUE(Log().Contains(c.logged)) << c.logged;
    }
    // Absence cannot be polled for, so this gives a wrongly queued action time to show up before
    // the counts are checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(CoreRunCount(), 0u);
    EXPECT_TRUE(RecordedRuns().empty());
}

TEST_F(CoreActionsBaseTest, AUserSessionProcessRunsTheCoreActionsTheServiceSends) {
    // The action object was built in SetUp under Service mode, so this passes only if the mode is
    // read when the message arrives. The same code 515 is refused in Service mode.
    dependencies->mode = Common::CodeModes::User;
    actions->OnNewIPCMessage(Common::IPCMessage(0, 515, "message", "caf\xc3\xa9"));
    ASSERT_TRUE(Eventually([&] { return CoreRunCount() == 1; }));
    // The two bytes c3 a9 are one UTF-8 character, which shows that text outside ASCII survives
    // the way to wide text and back.
    EXPECT_EQ(Common::ToUtf8(coreRuns[0].GetValue<wxString>("message")), "caf\xc3\xa9");
    EXPECT_TRUE(Log().Contains("New message for core"));
}

TEST_F(CoreActionsBaseTest, NothingRunsWhenTheActionSystemOrTheModuleHasGone) {
    // Empties the pointer in the dependencies; the fixture still owns the running system, and
    // TearDown stops it.
    dependencies->actionSystem.reset();
    actions->OnNewIPCMessage(Common::IPCMessage(1, 1001, "QuestionResponse", "1"));
    EXPECT_TRUE(Log().Contains("Unable to use action system or module is invalid"));
    actions->RunAction(std::weak_ptr<Common::IModule>(), 1001, {});
    // The message leaves the line once and the direct call with an empty module leaves it again,
    // hence two.
    EXPECT_EQ(Log().Count("Unable to use action system or module is invalid"), 2u);
    EXPECT_TRUE(RecordedRuns().empty());
}

TEST_F(CoreActionsBaseTest, TheConfigurationIsCopiedAtConstructionAndIsRequired) {
    Common::AgentConfigurationInfo held;
    held.profileId = 4711;
    auto manager = std::make_shared<FakeConfigurationManager>("{}", held);
    IpcActions copy(dependencies, getter, manager);
    // The fixture's default manager holds a default record, so 4711 can only have come from the
    // manager passed here.
    EXPECT_EQ(copy.Configuration().profileId, 4711);
    manager.reset();
    // An empty weak pointer makes the constructor throw, so no action object exists without a
    // configuration.
    EXPECT_THROW(IpcActions(dependencies, getter, std::weak_ptr<IConfigurationManager>()), std::bad_weak_ptr);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
