// The service's tray-icon state on its way to the user sessions.
#include "CORE/Actions/Service/ServiceTrayIconActions.h"

#include <gtest/gtest.h>

#include <boost/variant/get.hpp>

#include "Base/Common/UserSession/TrayIconText.h"
#include "CORE/Actions/tests/ActionsTestSupport.h"
#include "CORE/Actions/tests/RecordingCommunication.h"

namespace Orvena::CORE::Testing {
namespace {

class ServiceTrayIconActionsTest : public ActionsFixture {
protected:
    // The recorder goes into the dependencies before the tray actions are built on them, and
    // core->actions is the table in which Run later looks up the handler.
    void SetUp() override {
        ActionsFixture::SetUp();
        dependencies->communicationSystem = sessions;
        tray = std::make_unique<ServiceTrayIconActions>(dependencies, core->actions, nullptr, getter, configuration);
    }
    // The tray goes before the base fixture, whose clock it still needs on its way out. A test may
    // have destroyed it already; resetting the empty pointer again does nothing.
    void TearDown() override {
        DestroyTray();
        ActionsFixture::TearDown();
    }
    // The class waits a second on the way out: let the driven clock pass it at once.
    void DestroyTray() {
        clock->SetAutoAdvance(true);
        tray.reset();
    }
    // Runs 32028 as the action system would, with "message" of `text`.
    void Run(const std::string& text) {
        Common::ActionParameters parameters;
        parameters.SetValue("message", text);
        const auto action = core->GetAction(ServiceTrayIconActions::kUpdateTrayIconAction, parameters);
        ASSERT_TRUE(action.function);
        EXPECT_EQ(action.function(), Common::ActionResponse());
    }

    std::shared_ptr<RecordingCommunication> sessions = std::make_shared<RecordingCommunication>(
        std::vector<std::uint64_t>{1, 2});
    std::unique_ptr<ServiceTrayIconActions> tray;
};

TEST_F(ServiceTrayIconActionsTest, AMessageUpToThePayloadSizeReachesEverySessionUnchanged) {
    // The limit itself is still accepted; the next test goes one byte past it.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, ServiceTrayIconActions::kMaxMessageBytes}) {
        std::string text(size, '\0');
        // Bytes run 0, 7, 14 and so on, wrapping from 252 at index 36 to 3 at index 37. They
        // include zero bytes, so a text cut at the first zero would not compare equal.
        for (std::size_t index = 0; index < size; ++index) text[index] = static_cast<char>(index * 7 % 256);
        // The recorder keeps messages from earlier rounds, so each round checks only what follows
        // this count.
        const std::size_t before = sessions->Sent().size();
        Run(text);
        const auto sent = sessions->Sent();
        ASSERT_EQ(sent.size(), before + 2) << size;
        for (std::size_t index = before; index < sent.size(); ++index) {
            // Sessions are served in id order: in the second round before is 2, so entries 2 and 3
            // belong to sessions 1 and 2.
            EXPECT_EQ(sent[index].first, index - before + 1);
            EXPECT_EQ(sent[index].second, Common::IPCMessage(0, 32028, "message", text)) << size;
        }
    }
    // An empty text is a present parameter and must not be taken for a missing one.
    EXPECT_FALSE(Log().Contains("PARAMETER_NAME ( message ) does not exists on action parameters"));
    EXPECT_FALSE(Log().Contains("ERR  "));
}

TEST_F(ServiceTrayIconActionsTest, AMissingOrTooLongMessageIsNotSent) {
    Run(std::string(ServiceTrayIconActions::kMaxMessageBytes + 1, 'x'));
    EXPECT_EQ(Log().Count("IPC Message is too long"), 1u);
    Common::ActionParameters none;
    // Called directly, because Run always sets a message.
    EXPECT_EQ(tray->OnUpdateTrayIconStatus(none), Common::ActionResponse());
    EXPECT_EQ(Log().Count("PARAMETER_NAME ( message ) does not exists on action parameters"), 1u);
    // One line from the long text and one from the missing parameter: both failures end in the
    // same report.
    EXPECT_EQ(Log().Count("IPC Message couldn't be created"), 2u);
    EXPECT_TRUE(sessions->Sent().empty());

    // The text travels as narrow text; another type is the caller's fault.
    Common::ActionParameters wide;
    wide.SetValue("message", wxString("wide"));
    EXPECT_THROW(tray->OnUpdateTrayIconStatus(wide), boost::bad_get);
}

TEST_F(ServiceTrayIconActionsTest, TheEndOfTheServiceHidesTheIconInEverySessionThenWaitsASecond) {
    const auto before = clock->Now();
    DestroyTray();
    // Measured on the driven clock, so the test checks the full second without spending it.
    EXPECT_EQ(clock->Now() - before, std::chrono::seconds(1));
    const auto sent = sessions->Sent();
    // One message for each of the two sessions; anything sent while the tray was being built would
    // raise the count.
    ASSERT_EQ(sent.size(), 2u);
    Common::TrayIconInfo hidden{false, "CORE", "core.ico", "core.ico", ""};
    for (const auto& [session, message] : sent) {
        EXPECT_EQ(message.productCode, 0);
        EXPECT_EQ(message.actionCode, 32028);
        EXPECT_EQ(message.name, "message");
        EXPECT_EQ(Common::DeserializeFromString<Common::TrayIconInfo>(message.payload), hidden) << session;
    }
    EXPECT_FALSE(Log().Contains("Cannot send stop tray icon message"));
}

TEST_F(ServiceTrayIconActionsTest, WithoutTheCommunicationSystemNothingIsSentAndTheEndStillPasses) {
    // The fixture still holds the recorder, so the log line below shows that the system is looked
    // up in the dependencies at sending time, not kept from construction.
    dependencies->communicationSystem.reset();
    Run("state");
    EXPECT_TRUE(Log().Contains("Unable to broadcast IPC message: the communication system is gone"));
    DestroyTray();
    EXPECT_TRUE(sessions->Sent().empty());
}

}  // namespace
}  // namespace Orvena::CORE::Testing
