// The user-session application's event filter: the end of the session ends the process at once
// with code 0, without the application's exit; other events go on as usual. Each case runs in a
// child process, since the first one ends its process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <wx/event.h>

#include "CORE/Applications/User/UserApplication.h"
#include "Platform/TestSupport/CapturedAgentLog.h"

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

}  // namespace
}  // namespace Orvena::CORE
