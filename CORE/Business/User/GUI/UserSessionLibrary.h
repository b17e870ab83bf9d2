#pragma once
// The user session's windows live in a shared library of their own, beside the executable, so
// that the service and the inventory run never map the windowing toolkit: only a user-session
// process with a display loads it. The executable's side of DialogRequests.h and
// GuiApplication.h (UserSessionLibrary.cpp) reaches the library through one C entry point,
// which hands out the table below. No wxWidgets header here.
#include <memory>
#include <string>

#include "CORE/Business/User/GUI/DialogRequests.h"

class wxAppConsole;

namespace Orvena::CORE::UserSessionLibrary {

// The library's file name, beside the executable. Not a module library's name: the module
// loader never takes it for one.
inline constexpr const char* kFileName = "Orvena.Agent.UserSession.so";
inline constexpr const char* kEntryName = "OrvenaUserSessionEntry";
// Raised whenever the table changes, so that a library left from another build is refused
// instead of called with the wrong layout.
inline constexpr int kInterfaceVersion = 1;

struct Entries {
    std::string (*whyNoDisplay)();
    void (*installGuiApplication)(wxAppConsole& owner);
    // The window of a new main frame, owning that frame: the frame goes when the last owner does.
    std::shared_ptr<MainFrame::Window> (*newMainFrame)();
    int (*showMessageDialog)(const MainFrame* parent, const std::wstring& message);
    int (*showRemoteControlDialog)(const MainFrame* parent);
    int (*showQuestionDialog)(const MainFrame* parent);
    int (*showSurveyDialog)(const MainFrame* parent);
    // The toolkit's event types, allocated when the library was loaded.
    int endOfSessionEventType;
    int closeCommandEventType;
};

// The entry point's type: the table for `version`, or null when the library has another.
using EntryPoint = const Entries* (*)(int version);

}  // namespace Orvena::CORE::UserSessionLibrary
