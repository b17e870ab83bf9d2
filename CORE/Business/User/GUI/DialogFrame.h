#pragma once
// The frame every dialog of the user session shares: a borderless window with a grey rounded
// outline, a title bar with the logo and the product's title, and a white content panel to
// which each dialog adds its body and its buttons.
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "CORE/Business/User/GUI/UiTexts.h"

namespace Orvena::CORE {

// Colours and ids the frame and the dialogs share.
namespace DialogLook {
inline const wxColour kOutline(241, 241, 241);
inline const wxColour kTitleBar(226, 226, 226);
inline const wxColour kTitleText(177, 188, 200);
inline const wxColour kAccent(135, 214, 230);
inline const wxColour kCancelHighlight(247, 249, 251);
inline constexpr long kPanelStyle = wxTAB_TRAVERSAL | wxBORDER_NONE;
}  // namespace DialogLook

class OrvenaDialogBase : public wxDialog {
public:
    // `width` and `height` in logical units: the dialog is sized to them times the scale.
    OrvenaDialogBase(wxWindow* parent, int width, int height);
    ~OrvenaDialogBase() override;

    double Scale() const { return _scale; }

protected:
    // Builds the dialog's body and buttons in `content`; each dialog calls its own from its
    // constructor, once the frame is built.
    virtual void CreateControls(wxPanel* content, const DialogTexts& texts) = 0;

    wxPanel* _contentPanel = nullptr;
    wxBoxSizer* _contentSizer = nullptr;
    double _scale = 1.0;

private:
    void OnPaint(wxPaintEvent& event);
};

class TitleBarPanel : public wxPanel {
public:
    explicit TitleBarPanel(wxWindow* parent);
    ~TitleBarPanel() override;
};

// Cancel on the left, accept on the right; a click ends the dialog's modal loop with
// wxID_CANCEL or wxID_OK.
class ButtonPanel : public wxPanel {
public:
    ButtonPanel(wxWindow* parent, const DialogTexts& texts);
    ~ButtonPanel() override;
};

// A font of `points` in the face `face`, or the system's default GUI font when that font does
// not come out valid.
wxFont FontOrDefault(int points, const wxString& face);

// Ends the modal loop of the window that holds `control` with `code`, when it is a dialog in
// one.
void EndModalOf(wxWindow* control, int code);

}  // namespace Orvena::CORE
