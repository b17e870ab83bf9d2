/*
 * Builds the borderless window the user dialogs derive from, with its title bar and its cancel and
 * accept buttons. The base constructor fixes the scale first, then sizes the window, registers the
 * image handlers and loads the fonts, and only then creates the title bar, which needs both. The
 * body is not added here, since a derived class calls its own CreateControls. A button click goes
 * through EndModalOf, which hands its code to the running modal loop.
 */
#include "CORE/Business/User/GUI/DialogFrame.h"

#include <memory>

#include <wx/dcbuffer.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "CORE/Business/User/GUI/DialogResources.h"
#include "CORE/Business/User/GUI/Fonts.h"
#include "CORE/Business/User/GUI/RoundedButton.h"

namespace Orvena::CORE {

namespace {

constexpr int kTitleBarHeight = 32;
constexpr int kLogoSize = 18;
constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 36;
constexpr int kButtonGap = 22;
constexpr int kButtonRowTop = 16;
constexpr int kButtonCornerRadius = 4;
const char* const kProductTitle = "Orvena Device Management";

}  // namespace

// A face that isn't installed need not give an invalid font, as the platform may substitute
// another; the system font covers only the invalid case.
wxFont FontOrDefault(int points, const wxString& face) {
    wxFont font(points, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, face);
    return font.IsOk() ? font : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
}

// Climbs from the control to its top-level window, so a button needs no pointer to its dialog. The
// IsModal test matters because EndModal may be called only while ShowModal runs; a window that is
// no dialog, or a dialog shown without a modal loop, is left alone.
void EndModalOf(wxWindow* control, int code) {
    auto* dialog = wxDynamicCast(wxGetTopLevelParent(control), wxDialog);
    if (dialog != nullptr && dialog->IsModal()) dialog->EndModal(code);
}

OrvenaDialogBase::OrvenaDialogBase(wxWindow* parent, int width, int height)
    : wxDialog(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxSTAY_ON_TOP) {
    _scale = ContentScaleOf(*this);
    SetSize(Scaled(width, _scale), Scaled(height, _scale));
    // wxAutoBufferedPaintDC in OnPaint requires this style, which also stops the toolkit from
    // erasing the background before a paint.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(*wxWHITE);

    // Must precede the title bar: its logo is a PNG, which wxImage loads only once the handler is
    // registered.
    wxInitAllImageHandlers();
    LoadFonts();

    _contentPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, DialogLook::kPanelStyle);
    _contentPanel->SetBackgroundColour(*wxWHITE);
    _contentSizer = new wxBoxSizer(wxVERTICAL);
    auto* titleBar = new TitleBarPanel(_contentPanel);
    // One pixel whatever the scale: it continues the outline under the title bar.
    auto* separator = new wxPanel(_contentPanel, wxID_ANY, wxDefaultPosition, wxSize(-1, 1));
    separator->SetBackgroundColour(DialogLook::kOutline);
    _contentSizer->Add(titleBar, 0, wxEXPAND);
    _contentSizer->Add(separator, 0, wxEXPAND);
    _contentPanel->SetSizer(_contentSizer);

    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    // The one-pixel border keeps the panel off the window's edge, where OnPaint draws the outline;
    // without it the panel would cover the grey.
    frameSizer->Add(_contentPanel, 1, wxEXPAND | wxALL, 1);
    SetSizer(frameSizer);

    Bind(wxEVT_PAINT, &OrvenaDialogBase::OnPaint, this);
    CentreOnScreen(wxBOTH);
}

OrvenaDialogBase::~OrvenaDialogBase() = default;

// Fills a rounded shape over the client area in grey, then a white one that is one pixel smaller
// on each side, so the grey left visible is the outline. At scale 2 the radii are 6 and 4.
void OrvenaDialogBase::OnPaint(wxPaintEvent& /*event*/) {
    wxAutoBufferedPaintDC dc(this);
    std::unique_ptr<wxGraphicsContext> graphics(wxGraphicsContext::Create(dc));
    if (!graphics) return;
    const wxSize size = GetClientSize();
    graphics->SetPen(*wxTRANSPARENT_PEN);
    graphics->SetBrush(wxBrush(DialogLook::kOutline, wxBRUSHSTYLE_SOLID));
    graphics->DrawRoundedRectangle(0, 0, size.x, size.y, 3 * _scale);
    graphics->SetBrush(wxBrush(*wxWHITE, wxBRUSHSTYLE_SOLID));
    graphics->DrawRoundedRectangle(1, 1, size.x - 2, size.y - 2, 2 * _scale);
}

TitleBarPanel::TitleBarPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(-1, Scaled(kTitleBarHeight, ContentScaleOf(*parent))),
              DialogLook::kPanelStyle) {
    const double scale = ContentScaleOf(*this);
    SetMinSize(wxSize(-1, Scaled(kTitleBarHeight, scale)));
    SetBackgroundColour(DialogLook::kTitleBar);

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    const wxString logoPath = wxString::FromUTF8(ResourceFolder()) + "ic_OVL_color.png";
    wxImage logo;
    bool haveLogo = false;
    if (wxFileName::FileExists(logoPath)) {
        wxLogNull quiet;  // a broken file only leaves the bar without a logo
        haveLogo = logo.LoadFile(logoPath, wxBITMAP_TYPE_PNG) && logo.IsOk();
    }
    if (haveLogo) {
        // At scale 1.5 the logo is 27 pixels square in a bar 48 pixels high.
        const int side = Scaled(kLogoSize, scale);
        logo.Rescale(side, side, wxIMAGE_QUALITY_HIGH);
        auto* bitmap = new wxStaticBitmap(this, wxID_ANY, wxBitmap(logo));
        sizer->Add(bitmap, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, Scaled(10, scale));
    }
    auto* title = new wxStaticText(this, wxID_ANY, kProductTitle);
    title->SetForegroundColour(DialogLook::kTitleText);
    title->SetFont(FontOrDefault(9, "Agenda"));
    // The title takes the remaining width; without a logo it simply starts 6 units from the left
    // edge.
    sizer->Add(title, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, Scaled(6, scale));
    SetSizer(sizer);
}

TitleBarPanel::~TitleBarPanel() = default;

ButtonPanel::ButtonPanel(wxWindow* parent, const DialogTexts& texts)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, DialogLook::kPanelStyle) {
    SetBackgroundColour(*wxWHITE);
    const double scale = ContentScaleOf(*this);
    const wxFont font = FontOrDefault(9, "Barlow");
    const wxSize size(Scaled(kButtonWidth, scale), Scaled(kButtonHeight, scale));

    // The labels are picked by position, 4 for cancel and 5 for accept, so reordering the dialog
    // texts would change the buttons.
    auto* cancel = new RoundedButton(this, wxID_CANCEL, texts[4], size);
    cancel->SetColours(*wxWHITE, DialogLook::kTitleText, DialogLook::kCancelHighlight);
    cancel->SetBorderColour(DialogLook::kTitleText);
    cancel->SetCornerRadius(kButtonCornerRadius);
    cancel->SetFont(font);
    cancel->Bind(wxEVT_BUTTON, [cancel](wxCommandEvent&) { EndModalOf(cancel, wxID_CANCEL); });

    auto* accept = new RoundedButton(this, wxID_OK, texts[5], size);
    accept->SetColours(*wxWHITE, DialogLook::kAccent, *wxWHITE);
    accept->SetBorderColour(DialogLook::kAccent);
    accept->SetCornerRadius(kButtonCornerRadius);
    accept->SetFont(font);
    accept->Bind(wxEVT_BUTTON, [accept](wxCommandEvent&) { EndModalOf(accept, wxID_OK); });

    // Equal stretch on both sides centres the pair. Each part is scaled and cut on its own: at
    // 1.25 the row is 137 + 27 + 137 = 301 pixels, not the 302 that 242 units give at once.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    row->Add(cancel, 0, wxRIGHT, Scaled(kButtonGap, scale));
    row->Add(accept, 0);
    row->AddStretchSpacer();
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(Scaled(kButtonRowTop, scale));
    column->Add(row, 0, wxEXPAND);
    SetSizer(column);
}

ButtonPanel::~ButtonPanel() = default;

}  // namespace Orvena::CORE
