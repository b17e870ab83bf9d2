#pragma once
// The graphical application a user-session process shows its windows in, for callers built
// without wxWidgets' GUI headers.
#include <optional>
#include <string>

class wxAppConsole;

namespace Orvena::CORE {

// Empty when the X display named by DISPLAY can be opened; otherwise why not.
std::string WhyNoDisplay();

// Makes a graphical application the framework's current application, so that the framework's
// start initialises the toolkit and its main loop is the toolkit's. That application hands its
// start (CallOnInit) and its exit (OnExit) to `owner`, which must outlive the main loop.
void InstallGuiApplication(wxAppConsole& owner);

// The toolkit's event types the user-session application reacts to: the end of the session
// (wxEVT_END_SESSION) and the close command (wxEVT_COMMAND_ENTER). The toolkit allocates them
// when it is loaded; none while it is not in the process, which then sends no such event.
std::optional<int> EndOfSessionEventType();
std::optional<int> CloseCommandEventType();

}  // namespace Orvena::CORE
