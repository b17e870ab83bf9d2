// Action 32028 in a user-session process: one icon per type in the session's notification area.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Base/Common/UserSession/TrayIconText.h"
#include "CORE/Actions/User/UserTrayIconActions.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/Ui/NotificationArea.h"

namespace Orvena::CORE {
namespace {

constexpr std::uint32_t kSession = 6;

// Builds a UserTrayIconActions as a user-session process has it and calls it through its action
// table. The actions are given core->actions, and Run finds the action there again by its code, so
// a test goes the way of a message: serialised text, action lookup, call. The notification area of
// the session then shows the result.
class UserTrayIconActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::Sessions::WriteSessionTable({{kSession, static_cast<std::uint32_t>(::getuid()), "", ""}});
        Platform::Sessions::RecordProcessSession(::getpid(), kSession);
        dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(),
            std::weak_ptr<Common::IDataBase>(), std::weak_ptr<Common::ICommunicationSystem>(),
            std::weak_ptr<Common::IModule>(), std::weak_ptr<Common::IIdentificationSystem>(),
            Common::CodeModes::User);
        core = std::make_shared<Testing::TableModule>(dependencies);
        // The callback keeps this, so the actions must not outlive the fixture; TearDown destroys
        // them first.
        tray = std::make_unique<UserTrayIconActions>(
            dependencies, core->actions, nullptr,
            [this](std::uint32_t code, const Common::ActionParameters& parameters) {
                return core->GetAction(code, parameters);
            },
            configuration);
    }
    // Destroying the actions stops the icons still shown, so the next test starts with an empty
    // area.
    void TearDown() override { tray.reset(); }

    // The tip defaults to a text that must not show up: the label is made from the agent's version
    // and the sender's tip is not used.
    static std::string Message(bool shown, const std::string& type, const std::string& tip = "ignored tip") {
        Common::TrayIconInfo info;
        info.shown = shown;
        info.type = type;
        info.path = "core.ico";
        info.name = "core.ico";
        info.toolTipMessage = tip;
        return Common::SerializeToString(info);
    }
    // Runs 32028 as the action system would, with "message" as wide text.
    void Run(const std::string& text) {
        Common::ActionParameters parameters;
        parameters.SetValue("message", Common::WxStringFromStdString(text));
        const auto action = core->GetAction(UserTrayIconActions::kUpdateTrayIconAction, parameters);
        // A fatal failure here leaves just Run, not the test that called it.
        ASSERT_TRUE(action.function);
        EXPECT_EQ(action.function(), Common::ActionResponse());
    }
    static std::vector<Platform::NotificationArea::Icon> Icons() { return Platform::NotificationArea::Icons(kSession); }

    Orvena::Testing::CapturedAgentLog log;
    std::shared_ptr<Common::ModuleDependencies> dependencies;
    std::shared_ptr<Testing::TableModule> core;
    std::shared_ptr<Testing::FakeConfigurationManager> configuration =
        std::make_shared<Testing::FakeConfigurationManager>();
    std::unique_ptr<UserTrayIconActions> tray;
};

TEST_F(UserTrayIconActionsTest, OneIconPerTypeLabelledWithTheAgentVersionUntilHidden) {
    Run(Message(false, "core"));  // nothing shown yet: nothing happens
    EXPECT_TRUE(Icons().empty());
    Run(Message(true, "core", "a tip of the sender's"));
    Run(Message(true, "core", "another"));
    Run(Message(true, "second type"));
    auto icons = Icons();
    ASSERT_EQ(icons.size(), 2U);
    for (const auto& icon : icons) {
        EXPECT_EQ(icon.menu, std::vector<std::string>{"Orvena Agent " + Common::GetAgentVersion()});
    }
    // Three show requests but two icons made: the second one for "core" finds its icon there
    // already.
    EXPECT_EQ(log.Count("Init icon with Path: core.ico - ToolTipMessage: Orvena Agent "), 2U);

    Run(Message(false, "core"));
    icons = Icons();
    ASSERT_EQ(icons.size(), 1U);
    // The "second type" icon is still up, so destroying the actions has to stop it.
    tray.reset();
    EXPECT_TRUE(Icons().empty());
    EXPECT_TRUE(log.Contains("Calling Stop on trayIcon: second type"));
}

TEST_F(UserTrayIconActionsTest, WithoutMessageOrWithAMalformedOneNothingChanges) {
    Common::ActionParameters none;
    const auto action = core->GetAction(UserTrayIconActions::kUpdateTrayIconAction, none);
    ASSERT_TRUE(action.function);
    EXPECT_EQ(action.function(), Common::ActionResponse());
    EXPECT_TRUE(log.Contains("The contents of the IPC message where not found."));

    Common::ActionParameters malformed;
    // Opens like a serialised archive and then breaks off, so reading it throws inside the action.
    malformed.SetValue("message", Common::WxStringFromStdString("22 serialization::archive 19 garbage"));
    EXPECT_ANY_THROW(core->GetAction(UserTrayIconActions::kUpdateTrayIconAction, malformed).function());
    // A well-formed message, but held as a narrow string where the action expects the wide text
    // Run gives it; the type mismatch must throw as well.
    Common::ActionParameters narrow;
    narrow.SetValue("message", Message(true, "core"));
    EXPECT_ANY_THROW(core->GetAction(UserTrayIconActions::kUpdateTrayIconAction, narrow).function());
    EXPECT_TRUE(Icons().empty());
    // The lock was given back.
    Run(Message(true, "core"));
    EXPECT_EQ(Icons().size(), 1U);
}

TEST_F(UserTrayIconActionsTest, ShowAndHideFromEightThreadsNeverGiveTwoIconsOfOneType) {
    std::vector<std::future<void>> threads;
    std::atomic<bool> twice{false};
    for (int thread = 0; thread < 8; ++thread) {
        threads.push_back(std::async(std::launch::async, [&, thread] {
            for (int round = 0; round < 10; ++round) {
                // Hides when thread + round is divisible by 3: thread 1 shows in rounds 0 and 1,
                // hides in round 2 and shows again in round 3, while thread 2 hides in round 1.
                // Shows and hides thus meet in different orders.
                Run(Message((thread + round) % 3 != 0, "core"));
                if (Icons().size() > 1) twice = true;
            }
        }));
    }
    for (auto& thread : threads) thread.get();
    EXPECT_FALSE(twice.load());
    // Which message came last is not fixed, so both no icon and one icon are right.
    EXPECT_LE(Icons().size(), 1U);
}

}  // namespace
}  // namespace Orvena::CORE
