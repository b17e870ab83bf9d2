#include "CORE/Business/User/GUI/GuiApplication.h"

#include <cstdlib>

#include <X11/Xlib.h>
#include <wx/app.h>
#include <wx/event.h>

#include "CORE/Business/User/GUI/DesktopTrayIcons.h"

namespace Orvena::CORE {

namespace {

class GuiApplication : public wxApp {
public:
    explicit GuiApplication(wxAppConsole& owner) : _owner(owner) {
        // The hidden main frame comes and goes with the user actions, and a dialog may be the
        // only window left when it closes: neither ends the process.
        SetExitOnFrameDelete(false);
    }

    bool OnInit() override {
        // Before the core starts: its first icon may come at once.
        DesktopTrayIcons::Start();
        if (_owner.CallOnInit()) return true;
        // The toolkit skips OnExit after a failed start: the tray's icons go here.
        DesktopTrayIcons::Stop();
        return false;
    }

    int OnExit() override {
        const int result = _owner.OnExit();
        DesktopTrayIcons::Stop();
        (void)wxApp::OnExit();
        return result;
    }

private:
    wxAppConsole& _owner;
};

}  // namespace

std::string WhyNoDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return "DISPLAY is not set";
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::string("the X display ") + name + " cannot be opened";
    XCloseDisplay(display);
    return {};
}

void InstallGuiApplication(wxAppConsole& owner) { wxApp::SetInstance(new GuiApplication(owner)); }

std::optional<int> EndOfSessionEventType() { return static_cast<wxEventType>(wxEVT_END_SESSION); }

std::optional<int> CloseCommandEventType() { return static_cast<wxEventType>(wxEVT_COMMAND_ENTER); }

}  // namespace Orvena::CORE
