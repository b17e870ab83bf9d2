/*
 * Draws a button by hand and turns mouse events into a click. The mouse handlers change only
 * _hovered and _pressed and ask for a repaint; OnPaint then takes the fill from FillColour, which
 * derives it from those two flags and the colours set. A completed press and release is sent as an
 * ordinary wxEVT_BUTTON, so callers bind to it as they would to a native button.
 */
#include "CORE/Business/User/GUI/RoundedButton.h"

#include <memory>

#include <wx/dcbuffer.h>
#include <wx/graphics.h>
#include <wx/settings.h>

namespace Orvena::CORE {

RoundedButton::RoundedButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxSize& size)
    : wxWindow(parent, id, wxDefaultPosition, size, wxBORDER_NONE), _label(label) {
    // A sizer keeps the button at this size.
    SetInitialSize(size);
    // wxAutoBufferedPaintDC in OnPaint requires this style. It also stops the system from erasing
    // the background first, which would flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &RoundedButton::OnPaint, this);
    Bind(wxEVT_ENTER_WINDOW, &RoundedButton::OnEnter, this);
    Bind(wxEVT_LEAVE_WINDOW, &RoundedButton::OnLeave, this);
    Bind(wxEVT_LEFT_DOWN, &RoundedButton::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &RoundedButton::OnLeftUp, this);
}

RoundedButton::~RoundedButton() = default;

void RoundedButton::SetColours(const wxColour& background, const wxColour& text, const wxColour& highlight) {
    _background = background;
    _text = text;
    _highlight = highlight;
    Refresh();
}

void RoundedButton::SetBorderColour(const wxColour& border) {
    _border = border;
    Refresh();
}

// The radius is used as given, with no scaling for the display.
void RoundedButton::SetCornerRadius(int radius) {
    _cornerRadius = radius;
    Refresh();
}

// Pressed is tested before hovered, since a pressed button is normally hovered too. Without a
// highlight, hovering darkens the background slightly (white 255 becomes 242), while pressing
// shows the plain background. The result may be an invalid colour, which OnPaint draws as no fill.
wxColour RoundedButton::FillColour() const {
    if (_pressed) return _highlight.IsOk() ? _highlight : _background;
    if (_hovered) {
        if (_highlight.IsOk()) return _highlight;
        if (_background.IsOk()) return _background.ChangeLightness(95);
        return *wxLIGHT_GREY;
    }
    return _background;
}

void RoundedButton::OnPaint(wxPaintEvent& /*event*/) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    const wxWindow* parent = GetParent();
    // The parent's colour shows in the corners outside the rounded outline, so they blend into the
    // surroundings.
    dc.SetBackground(wxBrush(parent != nullptr ? parent->GetBackgroundColour() : *wxWHITE));
    dc.Clear();

    std::unique_ptr<wxGraphicsContext> graphics(wxGraphicsContext::Create(dc));
    if (!graphics) return;
    // The coordinates below already sit on pixel centres: a further half-pixel shift would
    // smear the one-pixel border over two pixels.
    graphics->DisableOffset();
    const wxColour fill = FillColour();
    graphics->SetBrush(fill.IsOk() ? wxBrush(fill, wxBRUSHSTYLE_SOLID) : *wxTRANSPARENT_BRUSH);
    graphics->SetPen(_border.IsOk() ? wxPen(_border, 1, wxPENSTYLE_SOLID) : *wxTRANSPARENT_PEN);
    // For a 110 × 40 button the outline runs from 0.5 to 109.5 and from 0.5 to 39.5, the centres
    // of the outermost pixels, so the whole border stays inside the window.
    graphics->DrawRoundedRectangle(0.5, 0.5, size.x - 1, size.y - 1, _cornerRadius);

    graphics->SetFont(GetFont(), _text.IsOk() ? _text : GetForegroundColour());
    double textWidth = 0;
    double textHeight = 0;
    graphics->GetTextExtent(_label, &textWidth, &textHeight);
    // Truncated to whole pixels: a text 21 wide in a button of 110 starts at 44, not 44.5. A text
    // wider than the button gets a negative start and is cut at both ends.
    graphics->DrawText(_label, static_cast<int>((size.x - textWidth) / 2), static_cast<int>((size.y - textHeight) / 2));
}

void RoundedButton::OnEnter(wxMouseEvent& /*event*/) {
    _hovered = true;
    Refresh();
}

void RoundedButton::OnLeave(wxMouseEvent& /*event*/) {
    // Leaving drops a pending click: releasing after coming back in sends nothing.
    _hovered = false;
    _pressed = false;
    Refresh();
}

void RoundedButton::OnLeftDown(wxMouseEvent& /*event*/) {
    _pressed = true;
    Refresh();
}

void RoundedButton::OnLeftUp(wxMouseEvent& /*event*/) {
    // A release without a press begun here, for example after dragging in from elsewhere, is no
    // click.
    if (!_pressed) return;
    _pressed = false;
    Refresh();
    // The handlers run inside ProcessWindowEvent and may end the dialog, so the state is reset
    // beforehand and the button is not touched afterwards.
    wxCommandEvent click(wxEVT_BUTTON, GetId());
    click.SetEventObject(this);
    ProcessWindowEvent(click);
}

}  // namespace Orvena::CORE
