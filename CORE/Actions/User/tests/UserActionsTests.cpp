// The user actions driven as the action system drives them: each handler called with its one
// parameter, the dialog it queues shown on the test's own display and answered with the
// pointer, the answer caught where the service would receive it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/stattext.h>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "CORE/Actions/User/UserActions.h"
#include "CORE/Business/ConfigurationManagerUser.h"
#include "CORE/Business/User/GUI/tests/GuiTestEnvironment.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"

namespace Orvena::CORE {
namespace {

using namespace std::chrono_literals;
using Orvena::Testing::CapturedAgentLog;

// Stands where the service receives the user process's messages.
class AnswerRecorder : public Common::ICommunicationIPC {
public:
    // Records the message before answering, whatever `accept` says, so a refused send can still be
    // counted by a test.
    bool IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) override {
        std::lock_guard guard(_mutex);
        _sent.push_back({sessionId, message});
        return accept;
    }
    std::map<std::uint64_t, Common::UserProcessInfo> GetUsersList() override { return {}; }
    // Returns a copy taken under the lock, so a test can look through it while further messages
    // arrive.
    std::vector<std::pair<std::uint64_t, Common::IPCMessage>> Sent() {
        std::lock_guard guard(_mutex);
        return _sent;
    }
    bool accept = true;

private:
    std::mutex _mutex;
    std::vector<std::pair<std::uint64_t, Common::IPCMessage>> _sent;
};

// Configurations made here differ in the profile id alone, which is enough for the equality checks
// to tell an old one from a new one.
Common::AgentConfigurationInfo Configuration(std::int64_t profileId) {
    Common::AgentConfigurationInfo configuration;
    configuration.profileId = profileId;
    return configuration;
}

// Builds the actions over a real user configuration manager and a recorder in place of the
// service. Handlers are called straight from `table`, while the dialogs they queue need the event
// loop, which the tests run through AnswerDialog or Pump.
class UserActionsTest : public Orvena::Testing::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        log = std::make_unique<CapturedAgentLog>();
        // The manager and the dependencies both start with profile 1, so an update to another
        // profile shows in each of them separately.
        configuration = std::make_shared<ConfigurationManagerUser>(Common::ToJsonText(Configuration(1)));
        dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Configuration(1), std::weak_ptr<Common::IDataBase>(),
            std::weak_ptr<Common::ICommunicationSystem>(), std::weak_ptr<Common::IModule>(),
            std::weak_ptr<Common::IIdentificationSystem>(), Common::CodeModes::User);
        // The communication system is null because the answers go to `recorder`. The actions keep
        // it only weakly, so the fixture stays its one owner and a test can end the channel by
        // resetting it.
        actions = std::make_unique<UserActions>(dependencies, nullptr, table, Common::ActionGetter(), configuration,
                                                recorder);
    }
    void TearDown() override {
        // The actions go first and the loop then runs briefly, so that what they leave pending is
        // handled while the log and the graphical environment still exist.
        actions.reset();
        Pump(50ms);
        log.reset();
        GuiTest::TearDown();
    }

    // Calls the handler on the test's own thread, so whatever it throws reaches the test. No
    // parameter means an empty parameter set, and a code that was never registered makes at()
    // throw.
    Common::ActionResponse Run(std::uint32_t code, std::optional<std::pair<std::string, std::string>> parameter) {
        Common::ActionParameters parameters;
        if (parameter) parameters.SetValue(parameter->first, wxString::FromUTF8(parameter->second));
        return table.at(code)(parameters);
    }

    // The modal dialog on screen, if any.
    static wxDialog* ShownDialog() {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(window);
            // Asking for a modal dialog that is really on screen passes over the hidden main frame
            // and dialogs that are closed but not yet destroyed.
            if (dialog != nullptr && dialog->IsModal() && dialog->IsShownOnScreen()) return dialog;
        }
        return nullptr;
    }

    // Runs the event loop until a dialog comes up, presses `button` in it with the pointer
    // and runs on until the dialog has gone; `seen` gets the dialog's texts.
    bool AnswerDialog(wxWindowID button, std::vector<std::wstring>* seen = nullptr) {
        // A modal dialog runs its own event loop inside Pump, so code after Pump could not press
        // its button. A timer does it instead, because its ticks are delivered in the nested loop
        // too.
        bool shown = false;
        bool gone = false;
        wxTimer clicker;
        clicker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            wxDialog* dialog = ShownDialog();
            // No dialog means two things: before the first sighting it is still queued and the
            // timer keeps waiting; afterwards it has been closed and the wait is over.
            if (dialog == nullptr) {
                if (shown) gone = true;
                return;
            }
            // The texts are collected on the first sighting only; later ticks would add the same
            // labels again.
            if (!shown && seen != nullptr) Texts(*dialog, *seen);
            shown = true;
            wxWindow* target = dialog->FindWindow(button);
            if (target == nullptr) return;
            const wxRect rect = target->GetScreenRect();
            // The click goes to the middle of the button in screen coordinates: a button at x 100
            // that is 80 wide is pressed at x 140. If the dialog is still there at the next tick,
            // it is pressed again.
            display->ClickAt(rect.x + rect.width / 2, rect.y + rect.height / 2);
        });
        clicker.Start(300);
        // The scaled deadline turns a dialog that never appears into a false result, which the
        // tests assert on, instead of an endless wait.
        const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(30s);
        while (!gone && std::chrono::steady_clock::now() < deadline) Pump(50ms);
        clicker.Stop();
        return gone;
    }

    static void Texts(wxWindow& window, std::vector<std::wstring>& texts) {
        // Walks the window tree depth first, parent before children, so labels nested in panels
        // are found as well.
        if (auto* text = dynamic_cast<wxStaticText*>(&window)) texts.push_back(text->GetLabel().ToStdWstring());
        for (wxWindow* child : window.GetChildren()) Texts(*child, texts);
    }

    std::unique_ptr<CapturedAgentLog> log;
    std::shared_ptr<ConfigurationManagerUser> configuration;
    std::shared_ptr<Common::ModuleDependencies> dependencies;
    std::shared_ptr<AnswerRecorder> recorder = std::make_shared<AnswerRecorder>();
    Common::ActionHandlers table;
    std::unique_ptr<UserActions> actions;
};

TEST_F(UserActionsTest, RegistersItsFiveHandlersAndAHiddenMainFrame) {
    // 32018 is not in the list: it is the action code of the outgoing consent answer, not one this
    // process handles.
    for (std::uint32_t code : {32016u, 32017u, 32024u, 32025u, 32026u}) EXPECT_EQ(table.count(code), 1u) << code;
    EXPECT_EQ(table.size(), 5u);
    EXPECT_TRUE(log->Contains("Created"));
    EXPECT_FALSE(log->Contains(" ERR"));
    EXPECT_EQ(ShownDialog(), nullptr);
    int hiddenFrames = 0;
    for (wxWindow* window : wxTopLevelWindows) {
        // The main frame exists but is never expected on screen here; exactly one hidden frame
        // shows that construction made it once.
        if (dynamic_cast<wxFrame*>(window) != nullptr && !window->IsShown()) ++hiddenFrames;
    }
    EXPECT_EQ(hiddenFrames, 1);
}

// A process where no graphical application was started. The dialog tests of the same program
// start one for the whole process and keep it, so it is set aside for this test.
TEST(UserActionsWithoutDisplay, TheMainFrameFailureIsLoggedAndConstructionGoesOn) {
    // The member initialiser reads the current application before the constructor body clears it.
    // Being declared first, this guard is destroyed last, so the application comes back only after
    // the actions and the log are gone, even when a check fails.
    struct NoApplication {
        wxAppConsole* const previous = wxAppConsole::GetInstance();
        NoApplication() { wxApp::SetInstance(nullptr); }
        ~NoApplication() { wxApp::SetInstance(previous); }
    } noApplication;
    CapturedAgentLog log;
    auto configuration = std::make_shared<ConfigurationManagerUser>(Common::ToJsonText(Configuration(1)));
    Common::ActionHandlers table;
    UserActions actions(std::weak_ptr<Common::ModuleDependencies>(), nullptr, table, Common::ActionGetter(),
                        configuration, std::make_shared<AnswerRecorder>());
    // The handlers are registered although there is no main frame, so the process still answers
    // its actions.
    EXPECT_EQ(table.size(), 5u);
    EXPECT_TRUE(log.Contains("No graphical application to own the main frame"));
    EXPECT_TRUE(log.Contains("Created"));
}

TEST_F(UserActionsTest, ConsentAnswerGoesToProduct30WithTheUsersChoice) {
    struct Case {
        wxWindowID button;
        const char* payload;
        const char* logged;
    };
    for (const Case& c : {Case{wxID_OK, "1", "The user has accepted the dialog response"},
                          Case{wxID_CANCEL, "0", "The user has cancelled the dialog response"}}) {
        // The recorder keeps its messages through both passes, so each pass expects one more than
        // before: 1 after the acceptance, 2 after the cancellation.
        const std::size_t before = recorder->Sent().size();
        Run(UserActions::kShowAuthorizationAction, std::nullopt);
        ASSERT_TRUE(AnswerDialog(c.button)) << c.payload;
        const auto sent = recorder->Sent();
        ASSERT_EQ(sent.size(), before + 1) << c.payload;
        // All ones is the session id with which a user process addresses the service.
        EXPECT_EQ(sent.back().first, 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(sent.back().second, Common::IPCMessage(30, 32018, "authorizationResponse", c.payload));
        EXPECT_TRUE(log->Contains(c.logged));
    }
}

TEST_F(UserActionsTest, QuestionIsAnsweredToTheProductAndActionItNamed) {
    // The record also brings a response name and a payload of its own. The check below shows that
    // neither is used: the answer is named QuestionResponse and carries the user's choice.
    const std::string question = R"({"message": "Restart for the update?", "productCode": 7, "actionCode": 4242,)"
                                 R"( "responseName": "SomethingElse", "responsePayload": "x"})";
    for (const auto& [button, payload] : {std::pair{wxID_OK, "1"}, std::pair{wxID_CANCEL, "0"}}) {
        const std::size_t before = recorder->Sent().size();
        Run(UserActions::kShowQuestionAction, std::pair{"QuestionMessage", Common::Base64Encode(question)});
        std::vector<std::wstring> seen;
        ASSERT_TRUE(AnswerDialog(button, &seen)) << payload;
        const auto sent = recorder->Sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().first, 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(sent.back().second, Common::IPCMessage(7, 4242, "QuestionResponse", payload));
        // The fixed restart question is shown, not the record's text.
        std::wstring all;
        for (const auto& text : seen) all += text + L" ";
        EXPECT_EQ(all.find(L"Restart for the update?"), std::wstring::npos);
    }
}

// A question comes from a module's request: past what a question holds (long or wide; a deep one
// is wide as well) it is refused before it is parsed, shows nothing, answers nothing and is quoted short.
TEST_F(UserActionsTest, AQuestionPastItsBoundIsRefusedAndShowsNothing) {
    // The JSON is left open after the message key, and each case closes it with its own value.
    const std::string head = R"({"productCode": 7, "actionCode": 4242, "message": )";
    struct Case {
        const char* name;
        std::string question;
        const char* refusal;
    };
    // Each case passes one bound only. The first has 70,000 characters in a single value, above
    // the 65,536 bytes. The second has one 0 and 19,999 times ",0", which makes 20,000 values in
    // about 40,000 bytes, so only the limit of 64 values can refuse it.
    const Case cases[] = {
        {"70 KB", head + "\"" + std::string(70'000, 'm') + "\"}", "a question is at most 65536 bytes"},
        {"20,000 values in 40 KB", head + "[0" + [] {
             std::string values;
             for (int i = 1; i < 20'000; ++i) values += ",0";
             return values;
         }() + "]}", "a question holds at most 64 values"},
    };
    for (const auto& c : cases) {
        // The refusal leaves the handler as an exception, so it is caught around the call itself
        // and not looked for in a dialog.
        try {
            Run(UserActions::kShowQuestionAction, std::pair{"QuestionMessage", Common::Base64Encode(c.question)});
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const std::invalid_argument& refusal) {
            EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos) << c.name << ": " << refusal.what();
        }
    }
    // A dialog would come up only once the loop runs, so the loop gets half a second before its
    // absence means anything.
    Pump(500ms);
    EXPECT_EQ(ShownDialog(), nullptr);
    EXPECT_TRUE(recorder->Sent().empty());
    // The first question holds 70,000 times the letter m; a run of 1,000 in the log would mean it
    // was quoted at length.
    EXPECT_FALSE(log->Contains(std::string(1000, 'm'))) << "a question is quoted short";
}

TEST_F(UserActionsTest, AFailedSendIsLoggedAndAGoneChannelSendsNothing) {
    recorder->accept = false;
    Run(UserActions::kShowAuthorizationAction, std::nullopt);
    ASSERT_TRUE(AnswerDialog(wxID_OK));
    EXPECT_EQ(log->Count("Unable to send IPC response to service"), 1u);
    // A question with nothing but a product code is still shown and answered; the fields it lacks
    // do not stop it.
    Run(UserActions::kShowQuestionAction, std::pair{"QuestionMessage", Common::Base64Encode(R"({"productCode": 1})")});
    ASSERT_TRUE(AnswerDialog(wxID_CANCEL));
    EXPECT_EQ(log->Count("Unable to send IPC response to service"), 2u);

    // The closure finds the channel gone: nothing is sent and the loop goes on.
    Run(UserActions::kShowAuthorizationAction, std::nullopt);
    // Counted while the recorder still exists. The third dialog is queued but unanswered, so these
    // are the two refused sends.
    const std::size_t before = recorder->Sent().size();
    std::weak_ptr<AnswerRecorder> weak = recorder;
    recorder.reset();
    // Proves that no queued closure or action keeps the channel alive, without which the next step
    // would test an ordinary send.
    ASSERT_TRUE(weak.expired());
    ASSERT_TRUE(AnswerDialog(wxID_OK));
    // The count stays at 2: a channel that is gone is passed over without the message of a failed
    // send.
    EXPECT_EQ(log->Count("Unable to send IPC response to service"), 2u);
    EXPECT_EQ(before, 2u);
}

TEST_F(UserActionsTest, MissingParametersShowNothing) {
    Run(UserActions::kShowSurveyAction, std::nullopt);
    Run(UserActions::kShowQuestionAction, std::nullopt);
    Run(UserActions::kUpdateConfigurationAction, std::nullopt);
    Pump(500ms);
    EXPECT_EQ(ShownDialog(), nullptr);
    // The log names the parameters by their constants, while the keys the other tests pass are
    // Url, QuestionMessage and Configuration.
    EXPECT_TRUE(log->Contains("PARAMETER_URL_EVENT does not exist on parameters"));
    EXPECT_TRUE(log->Contains("No parameter PARAMETER_QUESTION_MESSAGE on IPC message"));
    EXPECT_TRUE(log->Contains("Parameter CONFIGURATION_PARAMETER_NAME does not exist"));
    EXPECT_TRUE(recorder->Sent().empty());
    // The message handler reads its parameter without a check: the action system reports it.
    Common::ActionParameters none;
    // Called directly and not through Run, with an empty parameter set, to show that the exception
    // leaves the handler.
    EXPECT_ANY_THROW(table.at(UserActions::kShowMessageAction)(none));
}

TEST_F(UserActionsTest, AcceptedSurveyOpensOnlyHttpAddressesAndSendsNothing) {
    const auto record = log->Root() / "opened.txt";
    const auto opener = log->Root() / "opener.sh";
    // The script stands in for the browser: it appends each argument it gets on a line of its own,
    // so the file shows how often it ran and how the address was split.
    Orvena::Testing::WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + record.string() + "\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    Orvena::Testing::WriteFile(log->Root() / "machine" / "browser", opener.string() + "\n");

    // The address contains & and ;, which a shell would take as command separators. It must reach
    // the script as one unbroken argument.
    const std::string survey = "https://127.0.0.1:8443/survey?id=12&user=a;b";
    for (const std::string& address : {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"), survey}) {
        Run(UserActions::kShowSurveyAction, std::pair{"Url", address});
        ASSERT_TRUE(AnswerDialog(wxID_OK)) << address;
    }
    // The opener is a separate process, so its file appears some time after the dialog has closed.
    // The pause that follows leaves time for a line that should not come.
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return std::filesystem::exists(record); }));
    Pump(300ms);
    // All three dialogs were accepted, yet the file holds one line: the file and javascript
    // addresses were never handed to the opener.
    EXPECT_EQ(Orvena::Testing::ReadFile(record), survey + "\n");
    EXPECT_EQ(log->Count("The user has accepted the survey dialog"), 3u);

    Run(UserActions::kShowSurveyAction, std::pair{"Url", survey});
    ASSERT_TRUE(AnswerDialog(wxID_CANCEL));
    Pump(300ms);
    // The same address is offered again and cancelled; the unchanged file shows that opening
    // depends on the user's acceptance.
    EXPECT_EQ(Orvena::Testing::ReadFile(record), survey + "\n");
    EXPECT_TRUE(log->Contains("The user has cancelled the survey dialog"));
    EXPECT_TRUE(recorder->Sent().empty());
}

TEST_F(UserActionsTest, MessageIsShownAndOkClosesIt) {
    // The bytes c3 a0 are UTF-8 for U+00E0, so the comparison below also shows that the text
    // survives the conversion to the dialog's wide characters.
    Run(UserActions::kShowMessageAction, std::pair{"message", "Backup finished \xc3\xa0 20:00"});
    std::vector<std::wstring> seen;
    ASSERT_TRUE(AnswerDialog(wxID_OK, &seen));
    // Compares with a whole label, so the message has to stand complete and unaltered in a single
    // text control.
    EXPECT_NE(std::find(seen.begin(), seen.end(), L"Backup finished \u00e0 20:00"), seen.end());
    EXPECT_TRUE(log->Contains("Modal text message = Backup finished"));
    EXPECT_TRUE(recorder->Sent().empty());
}

TEST_F(UserActionsTest, ConfigurationUpdateReachesTheManagerAndTheModulesCopy) {
    Run(UserActions::kUpdateConfigurationAction, std::pair{"Configuration", Common::ToJsonText(Configuration(2))});
    // The manager and the shared dependencies hold separate copies, and one action has to bring
    // both to profile 2.
    EXPECT_EQ(configuration->GetAgentConfiguration(), Configuration(2));
    EXPECT_EQ(dependencies->configuration, Configuration(2));
    EXPECT_TRUE(log->Contains("Profile updated on dependencies"));

    // The modules' dependencies are gone: the manager is still updated.
    dependencies.reset();
    Run(UserActions::kUpdateConfigurationAction, std::pair{"Configuration", Common::ToJsonText(Configuration(3))});
    EXPECT_EQ(configuration->GetAgentConfiguration(), Configuration(3));
    EXPECT_TRUE(log->Contains("Dependencies expired"));

    // The manager is gone (only while the process ends): the action system gets the exception.
    configuration.reset();
    Common::ActionParameters parameters;
    parameters.SetValue("Configuration", wxString::FromUTF8(Common::ToJsonText(Configuration(4))));
    // The handler turns its weak reference to the manager into an owning one, and with the manager
    // gone that throws instead of dropping the update silently.
    EXPECT_THROW(table.at(UserActions::kUpdateConfigurationAction)(parameters), std::bad_weak_ptr);
}

}  // namespace
}  // namespace Orvena::CORE
