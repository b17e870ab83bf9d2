#pragma once
// What the user actions ask of the GUI, without wxWidgets headers: the hidden window that owns
// every dialog, work moved onto the GUI thread, and the four dialogs shown modally in the
// user's language.
#include <functional>
#include <memory>
#include <string>

namespace Orvena::CORE {

// The results of a dialog's modal loop (wxID_OK and wxID_CANCEL).
inline constexpr int kDialogAccepted = 5100;
inline constexpr int kDialogCancelled = 5101;

// A frame that is never shown; the parent of every dialog. Made on any thread of a graphical
// application (its window is built and destroyed on the GUI thread); throws std::runtime_error
// when there is none.
class MainFrame {
public:
    MainFrame();
    ~MainFrame();
    MainFrame(const MainFrame&) = delete;
    MainFrame& operator=(const MainFrame&) = delete;

    struct Window;
    Window* Get() const { return _window.get(); }

private:
    std::shared_ptr<Window> _window;
};

// Queues `work` to run later on the application's main thread; safe from any thread. False
// (and nothing queued) when there is no application.
bool CallAfterOnGuiThread(std::function<void()> work);

// On the GUI thread: builds the dialog in the system's language with `parent` (may be null) as
// parent, raises it, runs its modal loop, destroys it and returns the loop's result.
int ShowMessageDialog(const MainFrame* parent, const std::wstring& message);
int ShowRemoteControlDialog(const MainFrame* parent);
int ShowQuestionDialog(const MainFrame* parent);
int ShowSurveyDialog(const MainFrame* parent);

}  // namespace Orvena::CORE
