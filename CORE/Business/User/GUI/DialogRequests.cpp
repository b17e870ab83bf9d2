/*
 * Runs the user dialogs and manages the hidden frame they take as parent. Frame work started on
 * another thread is queued to the GUI thread, while the Show functions run directly on the
 * caller's thread and block until the dialog closes. Each of them builds a fresh dialog and passes
 * it to RunModal, which also disposes of it.
 */
#include "CORE/Business/User/GUI/DialogRequests.h"

#include <stdexcept>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/weakref.h>

#include "CORE/Business/User/GUI/Dialogs.h"

namespace Orvena::CORE {

struct MainFrame::Window {
    // Touched on the GUI thread only. wxWidgets deletes its top-level windows itself when the
    // application ends; the weak reference sees that.
    wxWeakRef<wxFrame> frame;
};

namespace {

void BuildFrame(MainFrame::Window& window) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(0, 0), wxBORDER_NONE);
    frame->Hide();
    window.frame = frame;
}

// The weak reference is null when the toolkit has already deleted the frame, so it is not
// destroyed twice.
void DestroyFrame(MainFrame::Window& window) {
    if (window.frame) window.frame->Destroy();
}

}  // namespace

MainFrame::MainFrame() : _window(std::make_shared<Window>()) {
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (app == nullptr || !app->IsGUI()) throw std::runtime_error("No graphical application to own the main frame");
    if (wxIsMainThread()) {
        BuildFrame(*_window);
        return;
    }
    // The toolkit builds windows on its own thread only; the dialogs queued after this find
    // the frame built.
    app->CallAfter([window = _window] { BuildFrame(*window); });
}

MainFrame::~MainFrame() {
    if (wxIsMainThread()) {
        DestroyFrame(*_window);
        return;
    }
    // The queued call holds its own share of the Window, which therefore outlives this object.
    // Queued calls run in order, so a build still waiting runs before this destruction.
    if (wxAppConsole* app = wxAppConsole::GetInstance()) app->CallAfter([window = _window] { DestroyFrame(*window); });
}

bool CallAfterOnGuiThread(std::function<void()> work) {
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (app == nullptr) return false;
    app->CallAfter(std::move(work));
    return true;
}

namespace {

wxWindow* ParentOf(const MainFrame* parent) {
    return parent != nullptr && parent->Get() != nullptr ? parent->Get()->frame.get() : nullptr;
}

// Takes over a dialog made with new: Destroy ends its life, so the result is saved first and the
// caller must not use the pointer afterwards.
int RunModal(OrvenaDialogBase* dialog) {
    dialog->Raise();
    const int result = dialog->ShowModal();
    dialog->Destroy();
    return result;
}

DialogTexts Texts() { return GetDialogTexts(GetUiLanguage()); }

}  // namespace

int ShowMessageDialog(const MainFrame* parent, const std::wstring& message) {
    return RunModal(new MessageDialog(ParentOf(parent), Texts(), wxString(message)));
}

int ShowRemoteControlDialog(const MainFrame* parent) {
    return RunModal(new RemoteControlDialog(ParentOf(parent), Texts()));
}

int ShowQuestionDialog(const MainFrame* parent) { return RunModal(new QuestionDialog(ParentOf(parent), Texts())); }

int ShowSurveyDialog(const MainFrame* parent) { return RunModal(new SurveyDialog(ParentOf(parent), Texts())); }

}  // namespace Orvena::CORE
