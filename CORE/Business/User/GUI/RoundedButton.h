#pragma once
// An owner-drawn button with rounded corners. It sends wxEVT_BUTTON when the left button is
// pressed and released on it without the pointer leaving it in between.
#include <wx/colour.h>
#include <wx/window.h>

namespace Orvena::CORE {

class RoundedButton : public wxWindow {
public:
    RoundedButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxSize& size);
    ~RoundedButton() override;

    void SetColours(const wxColour& background, const wxColour& text, const wxColour& highlight);
    void SetBorderColour(const wxColour& border);
    void SetCornerRadius(int radius);

    // The colour the button is filled with in its present state.
    wxColour FillColour() const;
    const wxString& Label() const { return _label; }
    bool IsHovered() const { return _hovered; }
    bool IsPressed() const { return _pressed; }

private:
    void OnPaint(wxPaintEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);

    wxString _label;
    wxColour _background;
    wxColour _text;
    wxColour _highlight;
    wxColour _border;
    int _cornerRadius = 4;
    bool _hovered = false;
    bool _pressed = false;
};

}  // namespace Orvena::CORE
