// Requests of a module in the service reach the user through the user-session process and the
// user's answers come back to the module, every step real: the agent's own service
// ("service-nosvc") with the recording module of the remote-control product, which a task posted
// to the agent's local task service makes send the request to the sessions; the user-session
// process on an X display of the test's own; the dialogs found on screenshots and clicked with
// xdotool. Also the agent's icon, which the service shows and hides in the session.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/Common/GlobalConstants.h"
#include "Base/Common/UserSession/TrayIconText.h"
#include "CORE/Business/ConfigurationConstants.h"
#include "CORE/Business/tests/CoreTestSupport.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "Platform/AgentCommon/ModuleName.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/LaunchedProcesses.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/TestSupport/XDisplay.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/Ui/NotificationArea.h"

extern char** environ;

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Orvena::Testing::Picture;
using Orvena::Testing::Rgb;
using Orvena::Testing::ScreenRect;

constexpr std::uint32_t kSession = 5;
constexpr const char* kGuid = "3F6B2C1D-7E4A-4B59-8C0D-1A2B3C4D5E6F";
// Product 30, whose module asks for the consent and receives its answer.
constexpr const char* kRemoteControl = "Orvena.Agent.RecordingOtbLibrary.so";
// Product 1: a question's answer goes wherever the question says, here to this module.
constexpr const char* kInventory = "Orvena.Agent.RecordingOktLibrary.so";
// The remote-control module's own action that sends a request to the user.
constexpr std::uint32_t kAskUser = 7100;
constexpr std::uint32_t kQuestionAnswer = 7126;
constexpr std::uint32_t kConsentAnswer = 32018;

// The accept (and OK) button's border and text, the cancel button's border, the message's text.
constexpr Rgb kAccent{135, 214, 230};
constexpr Rgb kCancelBorder{177, 188, 200};
constexpr Rgb kMessageText{177, 188, 184};
// Shorter than the accept button's straight top edge, longer than any stroke of a letter or the
// logo in the same colour.
constexpr int kButtonEdge = 40;

std::string AgentLog() {
    const fs::path file = fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "Orvena.Agent.log";
    return fs::exists(file) ? Orvena::Testing::ReadFile(file) : std::string();
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The condition is checked every 100 ms: it reads growing files or takes screenshots.
bool Polled(const std::function<bool()>& condition, std::chrono::milliseconds limit = 120s) {
    return Eventually(
        [&] {
            std::this_thread::sleep_for(100ms);
            return condition();
        },
        limit);
}

bool Logged(const std::string& text, std::size_t times = 1) {
    return Polled([&] { return Occurrences(AgentLog(), text) >= times; });
}

json UserMessage(std::int32_t productCode, std::int32_t actionCode, const std::string& name, const std::string& payload) {
    return {{"productCode", productCode}, {"actionCode", actionCode}, {"name", name}, {"payload", payload}};
}

class UserDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::WriteFile(fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / "LogLevel.log", "5");
        settings.port = Orvena::Testing::FreeLoopbackPort();
        machine.Configure(settings);
        StoreProfileDate();
        // The agent's identity, which the local task service takes as its bearer token.
        ASSERT_TRUE(Guid().Set(kGuid));
        // The node confirms that identity at each registration.
        machine.node->SetScript(Script({RegisterRule(200, RegisterAnswer(true, kGuid, "node-token-dialogs"))}));
        Orvena::Testing::WriteFile(Platform::ClockSpeedSettingPath(), "10");
        fs::permissions(machine.log.Root(), fs::perms(0755));
        fs::permissions(_files.Path(), fs::perms(0777));

        _display = std::make_unique<Orvena::Testing::XvfbDisplay>(800, 600);
        Platform::Sessions::PutTableSession({kSession, 0, "alice", _display->Name()});

        for (const char* module : {kRemoteControl, kInventory}) {
            const fs::path target = fs::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / module;
            fs::copy_file(fs::path(ORV_RECORDING_MODULES_DIR) / module, target, fs::copy_options::overwrite_existing);
            ::chmod(target.c_str(), 0755);
        }
        Outside::WriteFakeConfiguration(machine.log.Root(), kInventory, {{"codes", {kQuestionAnswer}}});

        // The user's browser: a recorder of the addresses it is handed, one argument a line.
        const fs::path recorder = _files.Path() / "browser";
        Orvena::Testing::WriteFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + Opened().string() + "'\n");
        fs::permissions(recorder, fs::perms(0755));
        Orvena::Testing::WriteFile(machine.log.Root() / "machine" / "browser", recorder.string() + "\n");

        StartService();
        WaitForUserProcess();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Agent log:\n" << AgentLog().substr(0, 80000) << std::endl;
        Orvena::Testing::KillLaunchedProcesses();
        if (_service > 0) {
            ::kill(_service, SIGKILL);
            ::waitpid(_service, nullptr, 0);
        }
    }

    // The profile as a previous run downloaded it, so a registered agent starts with it at once
    // instead of asking the test node for it.
    static void StoreProfileDate() {
        auto dataBase = std::make_shared<DataBase>(CoreMachine::DataBaseFile());
        ASSERT_TRUE(dataBase->Open());
        Common::AgentData section(dataBase, ConfigurationConstants::kSection);
        ASSERT_TRUE(section.SetInt64(ConfigurationConstants::kCurrentProfileId, 7));
        ASSERT_TRUE(section.SetDateTime(ConfigurationConstants::kProfileVersion, Common::Now()));
    }
    void StartService() {
        std::vector<const char*> argv{ORV_AGENT_EXECUTABLE, "service-nosvc", nullptr};
        ASSERT_EQ(posix_spawn(&_service, ORV_AGENT_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
        ASSERT_TRUE(Logged("OCORE Agent started"));
        // The task service answers on the port chosen for it (a path it does not serve: 404).
        const std::string probe = "http://127.0.0.1:" + std::to_string(settings.port) + "/probe";
        ASSERT_TRUE(Polled([&] {
            return Orvena::Testing::RunProcess("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", probe}).output == "404";
        })) << "the task service on port " << settings.port;
    }
    // The service's user watcher starts the user-session process in the session; it is ready once
    // the service has it on its list of sessions and it reads its queue.
    void WaitForUserProcess() {
        ASSERT_TRUE(Polled([] { return !Orvena::Testing::LaunchedProcesses("Orvena.Agent").empty(); }));
        const pid_t user = Orvena::Testing::LaunchedProcesses("Orvena.Agent").front();
        ASSERT_TRUE(Logged("Dialogs of this session are shown on display " + _display->Name()));
        ASSERT_TRUE(Logged("usid=" + std::to_string(kSession) + ", pid=" + std::to_string(user)));
        ASSERT_TRUE(Logged("Open IPC queues successful"));
        ASSERT_TRUE(Logged("OCORE User started"));
    }

    // Has the remote-control module send `message` to the user sessions: the module is told
    // what to send, and a task of its own action is posted to the agent as the server would.
    void Ask(const json& message) {
        Outside::WriteFakeConfiguration(machine.log.Root(), kRemoteControl,
                                        {{"codes", {kAskUser, kConsentAnswer}},
                                         {"userMessages", {{std::to_string(kAskUser), json::array({message})}}}});
        const json task{{"data",
                         {{"requestId", "0"},
                          {"productCode", "30"},
                          {"actionCode", std::to_string(kAskUser)},
                          {"taskName", "ask the user"}}}};
        const fs::path body = _files.Path() / "task.json";
        Orvena::Testing::WriteFile(body, task.dump());
        const auto answer = Orvena::Testing::RunProcess(
            "/usr/bin/curl", {"-s", "-X", "POST", "--data-binary", "@" + body.string(), "-H", "Content-Type: application/json",
                              "-H", std::string("Authorization: Bearer ") + kGuid,
                              "http://127.0.0.1:" + std::to_string(settings.port) + "/task"});
        const json response = json::parse(answer.output, nullptr, false);
        ASSERT_TRUE(response.is_object()) << answer.output;
        ASSERT_EQ(response.value("status", ""), "2") << "the task did not run: " << answer.output;
    }

    // Screenshots the session's display until a dialog's accent-bordered button stands still on
    // two pictures in a row (a dialog being painted shows part of it); the last picture is kept
    // with the test output as `name`.
    std::optional<ScreenRect> AcceptButton(const std::string& name) {
        std::optional<ScreenRect> previous;
        std::optional<ScreenRect> found;
        Polled([&] {
            const auto bounds = Screen(name).OutlineOf(kAccent, kButtonEdge);
            const bool still = bounds && previous && bounds->x == previous->x && bounds->y == previous->y &&
                               bounds->width == previous->width && bounds->height == previous->height;
            previous = bounds;
            if (still) found = bounds;
            return still;
        });
        return found;
    }

    // Clicks (x, y) until the dialog has gone from the screen: a click that reaches a window
    // before it takes pointer events is lost, and a modal dialog ends on the first one it takes.
    bool ClickUntilClosed(int x, int y, const std::string& name) {
        return Polled([&] { return _display->ClickAt(x, y) && !Screen(name).OutlineOf(kAccent, kButtonEdge); });
    }
    bool Accept(const ScreenRect& accept, const std::string& name) {
        return ClickUntilClosed(accept.CentreX(), accept.CentreY(), name);
    }
    // Cancel sits left of Accept, as wide: the first cancel-border pixel left of Accept on its
    // middle row is Cancel's right edge.
    bool Cancel(const ScreenRect& accept, const std::string& name) {
        const auto edge = Screen(name).LeftwardsTo(accept.x, accept.CentreY(), kCancelBorder);
        if (!edge) {
            ADD_FAILURE() << "no cancel button left of the accept button";
            return false;
        }
        return ClickUntilClosed(*edge - accept.width / 2, accept.CentreY(), name);
    }

    Picture Screen(const std::string& name) {
        const fs::path file =
            Orvena::Testing::TestOutputFolder("dialogs") / ("EndToEnd-" + TestName() + "-" + name + ".png");
        return _display->Screenshot(file) ? Picture::Load(file) : Picture();
    }
    static std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    std::vector<json> Runs(const char* module, std::uint32_t code) const {
        std::vector<json> runs;
        for (const json& call : Outside::ReadFakeCalls(machine.log.Root(), module)) {
            if (call.value("code", 0u) == code) runs.push_back(call);
        }
        return runs;
    }
    // The parameters of the `count`th run of `code`, once it has run `count` times; each as
    // name to value.
    json ParametersOfRun(const char* module, std::uint32_t code, std::size_t count) const {
        if (!Polled([&] { return Runs(module, code).size() >= count; })) return nullptr;
        const json run = Runs(module, code)[count - 1];
        json parameters = json::object();
        for (const auto& [name, value] : run["parameters"].items()) parameters[name] = value["value"];
        return parameters;
    }

    fs::path Opened() const { return _files.Path() / "opened"; }
    std::string OpenedAddresses() const { return fs::exists(Opened()) ? Orvena::Testing::ReadFile(Opened()) : ""; }

    CoreMachine machine;
    CoreMachine::Settings settings;
    Orvena::Testing::TempDir _files;
    std::unique_ptr<Orvena::Testing::XvfbDisplay> _display;
    pid_t _service = -1;
};

TEST_F(UserDialogsTest, TheRemoteControlConsentReturnsTheUsersAnswerToItsModule) {
    Ask(UserMessage(0, 32017, "", ""));
    auto accept = AcceptButton("consent");
    ASSERT_TRUE(accept);
    ASSERT_TRUE(Accept(*accept, "consent-accepted"));
    EXPECT_EQ(ParametersOfRun(kRemoteControl, kConsentAnswer, 1), (json{{"authorizationResponse", "1"}}));

    Ask(UserMessage(0, 32017, "", ""));
    accept = AcceptButton("consent-again");
    ASSERT_TRUE(accept);
    ASSERT_TRUE(Cancel(*accept, "consent-cancelled"));
    EXPECT_EQ(ParametersOfRun(kRemoteControl, kConsentAnswer, 2), (json{{"authorizationResponse", "0"}}));
    // One answer a dialog, however many clicks it took.
    EXPECT_EQ(Runs(kRemoteControl, kConsentAnswer).size(), 2u);
    EXPECT_TRUE(Logged("The user has accepted the dialog response"));
    EXPECT_TRUE(Logged("The user has cancelled the dialog response"));
}

TEST_F(UserDialogsTest, AQuestionIsAnsweredToTheProductAndActionItNames) {
    // The answer's name is always "QuestionResponse", whatever else the record holds.
    const std::string question =
        json{{"message", "May the machine restart now?"}, {"productCode", 1}, {"actionCode", kQuestionAnswer},
             {"name", "AnotherName"}}
            .dump();
    Ask(UserMessage(0, 32026, "QuestionMessage", Common::Base64Encode(question)));
    auto accept = AcceptButton("question");
    ASSERT_TRUE(accept);
    ASSERT_TRUE(Accept(*accept, "question-accepted"));
    EXPECT_EQ(ParametersOfRun(kInventory, kQuestionAnswer, 1), (json{{"QuestionResponse", "1"}}));

    Ask(UserMessage(0, 32026, "QuestionMessage", Common::Base64Encode(question)));
    accept = AcceptButton("question-again");
    ASSERT_TRUE(accept);
    ASSERT_TRUE(Cancel(*accept, "question-cancelled"));
    EXPECT_EQ(ParametersOfRun(kInventory, kQuestionAnswer, 2), (json{{"QuestionResponse", "0"}}));
    // The remote-control module was not answered.
    EXPECT_TRUE(Runs(kRemoteControl, kConsentAnswer).empty());
}

TEST_F(UserDialogsTest, AnAcceptedSurveyOpensOnlyAPlainWebAddressAndSendsNothing) {
    const std::string address = "https://127.0.0.1:8443/survey?id=7&lang=en";
    Ask(UserMessage(0, 32025, "Url", address));
    auto accept = AcceptButton("survey");
    ASSERT_TRUE(accept);
    ASSERT_TRUE(Accept(*accept, "survey-accepted"));
    ASSERT_TRUE(Polled([&] { return !OpenedAddresses().empty(); }));
    EXPECT_EQ(OpenedAddresses(), address + "\n") << "the browser is handed exactly the address, as one argument";

    // Addresses that would run something or read local files are shown but never opened.
    const std::vector<std::string> refused{"file:///etc/passwd", "javascript:alert(document.cookie)"};
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const std::string name = "survey-refused-" + std::to_string(i);
        Ask(UserMessage(0, 32025, "Url", refused[i]));
        accept = AcceptButton(name);
        ASSERT_TRUE(accept) << refused[i];
        ASSERT_TRUE(Accept(*accept, name + "-accepted")) << refused[i];
        EXPECT_TRUE(Logged("Refusing to open an address that is not a plain http or https address", i + 1)) << refused[i];
    }

    // Without "Url" no dialog comes at all.
    Ask(UserMessage(0, 32025, "Address", address));
    ASSERT_TRUE(Logged("PARAMETER_URL_EVENT does not exist on parameters"));
    EXPECT_FALSE(Screen("survey-without-url").OutlineOf(kAccent, kButtonEdge));

    EXPECT_EQ(OpenedAddresses(), address + "\n");
    EXPECT_TRUE(Runs(kRemoteControl, kConsentAnswer).empty());
    EXPECT_TRUE(Outside::ReadFakeCalls(machine.log.Root(), kInventory).empty());
}

TEST_F(UserDialogsTest, AMessageIsShownUntilOkAndAConfigurationUpdateReachesTheUserProcess) {
    Ask(UserMessage(0, 32016, "message", "Backups run tonight at 22:00."));
    const auto ok = AcceptButton("message");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(Logged("Modal text message = Backups run tonight at 22:00."));
    EXPECT_TRUE(Screen("message").BoundsOf(kMessageText)) << "the message's text is not on the screen";
    ASSERT_TRUE(Accept(*ok, "message-closed"));
    EXPECT_FALSE(Screen("message-closed").BoundsOf(kMessageText));

    Common::AgentConfigurationInfo configuration;
    configuration.profileId = 8;
    configuration.showTrayIcon = false;
    Ask(UserMessage(0, 32024, "Configuration", Common::ToJsonText(configuration)));
    EXPECT_TRUE(Logged("Updating configuration."));
    EXPECT_TRUE(Logged("Profile updated on dependencies"));
    EXPECT_EQ(AgentLog().find("Parameter CONFIGURATION_PARAMETER_NAME does not exist"), std::string::npos);
}

// The agent's icon in the session: the service configured to show it sends its tray state
// after its start-up, and a hide message sent from the service's side removes the icon again.
class UserTrayIconTest : public UserDialogsTest {
protected:
    void SetUp() override {
        settings.showTrayIcon = true;
        UserDialogsTest::SetUp();
    }
    static std::vector<Platform::NotificationArea::Icon> Icons() { return Platform::NotificationArea::Icons(kSession); }
};

TEST_F(UserTrayIconTest, TheServicesTrayStateShowsTheIconAndAHideFromTheServiceRemovesIt) {
    // The user process shows the configured icon itself; 30 s after its start-up the service
    // sends the configured state to the sessions too, which keeps the one icon.
    ASSERT_TRUE(Logged("ServiceTrayIconActions::OnUpdateTrayIconStatus: <<"));
    ASSERT_TRUE(Polled([] { return Icons().size() == 1; }));
    const pid_t user = Orvena::Testing::LaunchedProcesses("Orvena.Agent").front();
    EXPECT_EQ(Icons().front().process, user);
    EXPECT_EQ(Icons().front().menu, std::vector<std::string>{"Orvena Agent " + Common::GetAgentVersion()});

    Common::TrayIconInfo hidden;
    hidden.shown = false;
    hidden.type = Common::GetModuleName(ProductCodes::Core);
    hidden.path = Common::TrayIconFileName;
    hidden.name = Common::TrayIconFileName;
    Ask(UserMessage(0, 32028, Common::MessageParameter, Common::SerializeToString(hidden)));
    ASSERT_TRUE(Polled([] { return Icons().empty(); }));
    // The process lives on without its icon.
    EXPECT_EQ(::kill(user, 0), 0);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
