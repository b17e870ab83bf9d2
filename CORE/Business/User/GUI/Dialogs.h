#pragma once
// The four dialogs of a user session. Each is built on the GUI thread for one request, shown
// with ShowModal and destroyed by its creator; ShowModal gives wxID_OK (accept, OK) or
// wxID_CANCEL.
#include <wx/string.h>

#include "CORE/Business/User/GUI/DialogFrame.h"

namespace Orvena::CORE {

// Asks to allow a remote-control connection.
class RemoteControlDialog : public OrvenaDialogBase {
public:
    RemoteControlDialog(wxWindow* parent, const DialogTexts& texts);

protected:
    void CreateControls(wxPanel* content, const DialogTexts& texts) override;
};

// Asks whether to restart now; whatever question arrived, it shows the restart question.
class QuestionDialog : public OrvenaDialogBase {
public:
    QuestionDialog(wxWindow* parent, const DialogTexts& texts);

protected:
    void CreateControls(wxPanel* content, const DialogTexts& texts) override;
};

// Offers a survey.
class SurveyDialog : public OrvenaDialogBase {
public:
    SurveyDialog(wxWindow* parent, const DialogTexts& texts);

protected:
    void CreateControls(wxPanel* content, const DialogTexts& texts) override;
};

// Shows a message with one OK button. It grows to fit the message but is never smaller than
// its base size.
class MessageDialog : public OrvenaDialogBase {
public:
    MessageDialog(wxWindow* parent, const DialogTexts& texts, const wxString& message);

protected:
    void CreateControls(wxPanel* content, const DialogTexts& texts) override;

private:
    wxString _message;
};

}  // namespace Orvena::CORE
