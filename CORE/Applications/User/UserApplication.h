#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "CORE/Applications/ApplicationBase.h"

namespace Orvena::CORE {

class CoreUser;

// The application of a user-session process ("user-mode"), made from the configuration text
// the service passes on the command line. It owns the user core: OnInit starts it and a thread
// that has the application process its pending events, OnExit stops it, the destructor tears it
// down. With a display it runs inside a graphical application whose main loop (the main
// thread) shows the dialogs the action handlers queue on it; without one it runs the console
// loop and no dialog can show.
class UserApplication : public ApplicationBase {
public:
    static constexpr int kCloseCommandId = 10000;

    explicit UserApplication(const std::string& configuration);
    ~UserApplication() override;

    bool OnInit() override;
    int OnExit() override;
    // The end of the session ends the process at once with code 0; every other event goes on.
    int FilterEvent(wxEvent& event) override;

    // Body of the pending-event thread.
    static void RunWxPendingEvents(UserApplication* application);

protected:
    bool StartFramework() override;

private:
    // Binds the close command (kCloseCommandId) once its event type is in the process.
    void BindCloseCommand();

    std::unique_ptr<CoreUser> _core;
    std::atomic<bool> _running{true};
    std::thread _pendingEventThread;
    bool _closeCommandBound = false;
};

}  // namespace Orvena::CORE
