// The user-session application: its event filter (the end of the session ends the process at
// once with code 0, without the application's exit; other events go on as usual) and, with a
// display, the graphical application whose main thread runs the work queued for windows. Each
// case runs in a child process, since each ends its process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <wx/event.h>

#include "CORE/Applications/User/UserApplication.h"
#include "CORE/Business/User/GUI/DialogRequests.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/XDisplay.h"

namespace Orvena::CORE {
namespace {

class PlainEvent : public wxEvent {
public:
    explicit PlainEvent(wxEventType type) : wxEvent(0, type) {}
    wxEvent* Clone() const override { return new PlainEvent(*this); }
};

// Runs `body` in a child process; its exit status, or -1 when it did not exit normally.
template <class Body>
int InChild(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UserApplication, TheEndOfTheSessionEndsTheProcessWithZeroWithoutTheApplicationsExit) {
    Orvena::Testing::CapturedAgentLog log;
    EXPECT_EQ(InChild([] {
                  UserApplication application("{}");
                  PlainEvent other(wxEVT_NULL);
                  if (application.FilterEvent(other) != wxEventFilter::Event_Skip) ::_exit(98);
                  PlainEvent endSession(wxEVT_END_SESSION);
                  (void)application.FilterEvent(endSession);
              }),
              0);
    EXPECT_TRUE(log.Contains("The session ends: the user process ends"));
    EXPECT_FALSE(log.Contains("Application OnExit"));
}

// With a display the application runs in a graphical one: work queued for the windows runs on
// the main thread, where the hidden main frame can be built, and closing the application ends
// the toolkit's loop.
TEST(UserApplication, WithADisplayQueuedWorkRunsOnTheMainThreadOfAGraphicalApplication) {
    Orvena::Testing::CapturedAgentLog log(Common::Logger::Debug);
    // The application starts only where a configuration file exists.
    const std::filesystem::path configuration = Common::Paths(Common::Paths::Configuration, false).LogFile();
    std::filesystem::create_directories(configuration.parent_path());
    std::ofstream(configuration) << "";
    EXPECT_EQ(InChild([&] {
                  Orvena::Testing::XvfbDisplay display;
                  UserApplication application("{}");
                  std::atomic<int> verdict{1};
                  std::thread worker([&] {
                      Orvena::Testing::Eventually(
                          [&] { return log.Contains("Starting Orvena OCORE Agent User mode"); },
                          std::chrono::seconds(30), std::chrono::milliseconds(50));
                      CallAfterOnGuiThread([&] {
                          if (!wxIsMainThread()) {
                              verdict = 2;
                          } else {
                              try {
                                  MainFrame frame;
                                  verdict = 0;
                              } catch (const std::exception&) {
                                  verdict = 3;
                              }
                          }
                          application.OnApplicationClose();
                      });
                  });
                  static char name[] = "UserApplicationTests";
                  static char* argv[] = {name, nullptr};
                  const int result = application.Entry(1, argv);
                  worker.join();
                  ::_exit(result == 0 ? verdict.load() : 10 + result);
              }),
              0)
        << log.Text();
    EXPECT_TRUE(log.Contains("Dialogs of this session are shown on display :"));
    EXPECT_TRUE(log.Contains("Application OnExit... Agent stopped"));
}

}  // namespace
}  // namespace Orvena::CORE
