/*
 * Builds four modal dialogs on a shared base. A constructor first hands its base size to
 * OrvenaDialogBase, then calls its own CreateControls, which fills _contentPanel and _contentSizer
 * with a white body above a row of buttons. The remote-control, question and survey dialogs share
 * BuildTwoButtonBody and ButtonPanel and differ in the texts and spacing they pass; the message
 * dialog builds its own body and single button. Texts are picked by fixed index from DialogTexts,
 * so the indices here and the columns in UiTexts.cpp have to change together.
 */
#include "CORE/Business/User/GUI/Dialogs.h"

#include <wx/settings.h>
#include <wx/stattext.h>

#include "CORE/Business/User/GUI/DialogResources.h"
#include "CORE/Business/User/GUI/RoundedButton.h"

namespace Orvena::CORE {

namespace {

const wxColour kTitleColour(6, 161, 198);
const wxColour kBodyColour(177, 188, 200);
// Differs from kBodyColour only in its blue part, 184 against 200, so the two constants are not
// interchangeable.
const wxColour kMessageColour(177, 188, 184);
constexpr int kTitlePoints = 15;
constexpr int kBodyPoints = 11;
// Looked up by name when a font is built, so LoadFonts has to have registered the font files
// before a dialog is constructed.
const char* const kBodyFace = "Lederman";

// Base sizes in logical units.
constexpr int kWidth = 440;
constexpr int kRemoteControlHeight = 300;
constexpr int kQuestionHeight = 270;
constexpr int kSurveyHeight = 270;
constexpr int kMessageHeight = 240;

wxFont BodyFont(int points) {
    return wxFont(points, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, kBodyFace);
}

// The panel belongs to `content`, which destroys it as its parent window; callers must not delete
// it.
wxPanel* NewBodyPanel(wxPanel* content) {
    auto* body = new wxPanel(content, wxID_ANY, wxDefaultPosition, wxDefaultSize, DialogLook::kPanelStyle);
    body->SetBackgroundColour(*wxWHITE);
    return body;
}

// GTK applies a label's font to its measurements only once the window is on screen, after the
// dialog has been fitted: the label's minimum size is measured here with its own font instead.
void MeasureWithOwnFont(wxStaticText* label) {
    int width = 0;
    int height = 0;
    const wxFont font = label->GetFont();
    label->GetTextExtent(label->GetLabel(), &width, &height, nullptr, nullptr, &font);
    // The sizer takes this minimum as the size the label needs, so the fit no longer depends on
    // what GTK reports before the window is shown.
    label->SetMinSize(wxSize(width, height));
}

// A label in `font`; `wrapAt` pixels wraps it when not zero.
wxStaticText* NewText(wxWindow* parent, const wxString& text, long style, const wxFont& font, const wxColour& colour,
                      int wrapAt = 0) {
    auto* label = new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style);
    // The order matters: Wrap measures with the label's current font, so the font goes in first.
    // Wrap also puts line breaks into the label, so measuring comes last and sees the final lines.
    label->SetFont(font);
    label->SetForegroundColour(colour);
    if (wrapAt != 0) label->Wrap(wrapAt);
    MeasureWithOwnFont(label);
    return label;
}

// The body of the two-button dialogs: a title and one or two centred lines, over a button
// row. `wrapAt` (logical units) wraps the first line when not zero.
wxPanel* BuildTwoButtonBody(wxPanel* content, const wxString& title, const wxString& first, int wrapAt,
                            const wxString* second) {
    wxPanel* body = NewBodyPanel(content);
    const double s = ContentScaleOf(*body);
    auto* titleText = NewText(body, title, 0, BodyFont(kTitlePoints), kTitleColour);
    // The style centres the lines within the label, and the sizer flag further down centres the
    // label within the body; a text of several lines needs both. A `wrapAt` of 0 is still 0 after
    // scaling, so NewText leaves such a text unwrapped.
    auto* firstText =
        NewText(body, first, wxALIGN_CENTRE_HORIZONTAL, BodyFont(kBodyPoints), kBodyColour, Scaled(wrapAt, s));

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(Scaled(20, s));
    sizer->Add(titleText, 0, wxALIGN_CENTER_HORIZONTAL);
    sizer->AddSpacer(Scaled(12, s));
    sizer->Add(firstText, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, Scaled(40, s));
    // `second` is read only during this call, so the caller may pass the address of a local
    // string; null leaves out both the line and the gap above it.
    if (second != nullptr) {
        auto* secondText = NewText(body, *second, wxALIGN_CENTRE_HORIZONTAL, BodyFont(kBodyPoints), kBodyColour);
        sizer->AddSpacer(Scaled(10, s));
        sizer->Add(secondText, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, Scaled(30, s));
    }
    // Takes up the height left over, so the texts stay at the top when the body is stretched.
    sizer->AddStretchSpacer();
    body->SetSizer(sizer);
    return body;
}

// With proportion 1 the body takes all the spare height, which holds the button row at the bottom.
// `bottomBorder` is in pixels, so callers scale it first: 40 units at a scale of 1.5 become 60.
void AddBodyAndButtons(wxBoxSizer* contentSizer, wxWindow* body, wxWindow* buttons, int bottomBorder) {
    contentSizer->Add(body, 1, wxEXPAND);
    contentSizer->Add(buttons, 0, wxEXPAND | wxBOTTOM, bottomBorder);
}

}  // namespace

// CreateControls has to be called here rather than in the base constructor: while the base is
// being constructed, a virtual call does not reach this class's override. The same holds for the
// other three dialogs.
RemoteControlDialog::RemoteControlDialog(wxWindow* parent, const DialogTexts& texts)
    : OrvenaDialogBase(parent, kWidth, kRemoteControlHeight) {
    CreateControls(_contentPanel, texts);
    Layout();
    Fit();
}

void RemoteControlDialog::CreateControls(wxPanel* content, const DialogTexts& texts) {
    const wxString second(texts[3]);
    wxPanel* body = BuildTwoButtonBody(content, texts[1], texts[2], 0, &second);
    auto* buttons = new ButtonPanel(content, texts);
    AddBodyAndButtons(_contentSizer, body, buttons, Scaled(40, ContentScaleOf(*body)));
    content->Layout();
}

// There is no Fit here, unlike in the other three constructors: the controls are laid out in the
// size the dialog already has, and the dialog is not resized to its contents.
QuestionDialog::QuestionDialog(wxWindow* parent, const DialogTexts& texts)
    : OrvenaDialogBase(parent, kWidth, kQuestionHeight) {
    CreateControls(_contentPanel, texts);
    Layout();
}

void QuestionDialog::CreateControls(wxPanel* content, const DialogTexts& texts) {
    // 360 is what the 440-unit width leaves after the 40-unit borders on both sides of the first
    // text. The translated text has a line break of its own; wrapping adds more where a line is
    // wider than this.
    wxPanel* body = BuildTwoButtonBody(content, texts[9], texts[10], 360, nullptr);
    auto* buttons = new ButtonPanel(content, texts);
    AddBodyAndButtons(_contentSizer, body, buttons, Scaled(30, ContentScaleOf(*body)));
}

SurveyDialog::SurveyDialog(wxWindow* parent, const DialogTexts& texts) : OrvenaDialogBase(parent, kWidth, kSurveyHeight) {
    CreateControls(_contentPanel, texts);
    Layout();
    Fit();
}

// Both lines of the survey text come from the line break inside texts[12], so there is neither a
// second label nor a wrap width.
void SurveyDialog::CreateControls(wxPanel* content, const DialogTexts& texts) {
    wxPanel* body = BuildTwoButtonBody(content, texts[11], texts[12], 0, nullptr);
    auto* buttons = new ButtonPanel(content, texts);
    AddBodyAndButtons(_contentSizer, body, buttons, Scaled(30, ContentScaleOf(*body)));
}

// _message is set in the initialiser list because CreateControls, called from the body, already
// reads it.
MessageDialog::MessageDialog(wxWindow* parent, const DialogTexts& texts, const wxString& message)
    : OrvenaDialogBase(parent, kWidth, kMessageHeight), _message(message) {
    CreateControls(_contentPanel, texts);
    // Not scaled: the floor is in pixels.
    SetMinSize(wxSize(kWidth, kMessageHeight));
    // Fit comes after the minimum size, so a short message still gets the base size while a long
    // one enlarges the dialog. Centring comes last because it needs the final size.
    Fit();
    CentreOnScreen(wxBOTH);
}

void MessageDialog::CreateControls(wxPanel* content, const DialogTexts& texts) {
    wxPanel* body = NewBodyPanel(content);
    const double s = ContentScaleOf(*body);
    // This dialog may show any text a module sends, so it never depends on a font that failed.
    const wxFont titleFont = FontOrDefault(kTitlePoints, kBodyFace);
    const wxFont bodyFont = FontOrDefault(kBodyPoints, kBodyFace);
    auto* title = NewText(body, texts[6], 0, titleFont, kTitleColour);
    // The message can be of any length, so it is wrapped: at a scale of 1.5 the limit is 480
    // pixels. More text then makes the dialog taller, not wider.
    auto* message = NewText(body, _message, wxALIGN_CENTRE_HORIZONTAL, bodyFont, kMessageColour, Scaled(320, s));

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(Scaled(20, s));
    sizer->Add(title, 0, wxALIGN_CENTER_HORIZONTAL);
    sizer->AddSpacer(Scaled(12, s));
    sizer->Add(message, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, Scaled(40, s));
    sizer->AddSpacer(Scaled(20, s));
    body->SetSizer(sizer);

    auto* row = new wxPanel(content, wxID_ANY, wxDefaultPosition, wxDefaultSize, DialogLook::kPanelStyle);
    row->SetBackgroundColour(*wxWHITE);
    // Set before the button is created, because a child window takes over its parent's font at
    // creation and RoundedButton draws its label with GetFont().
    row->SetFont(FontOrDefault(9, "Barlow"));
    auto* ok = new RoundedButton(row, wxID_OK, texts[8], wxSize(Scaled(110, s), Scaled(40, s)));
    // Background and highlight are both white, so the button looks the same when hovered or
    // pressed.
    ok->SetColours(*wxWHITE, DialogLook::kAccent, *wxWHITE);
    ok->SetBorderColour(DialogLook::kAccent);
    ok->SetCornerRadius(3);
    // The handler is bound to the button itself, so the captured pointer is valid whenever it
    // runs. It does not call Skip, so the click travels no further up the window tree.
    ok->Bind(wxEVT_BUTTON, [ok](wxCommandEvent&) { EndModalOf(ok, wxID_OK); });
    auto* rowSizer = new wxBoxSizer(wxHORIZONTAL);
    rowSizer->AddStretchSpacer();
    rowSizer->Add(ok, 0, wxALIGN_CENTER);
    rowSizer->AddStretchSpacer();
    row->SetSizer(rowSizer);

    // Proportion 0, unlike in the two-button dialogs: the body keeps the height its texts need,
    // and the button row follows directly below it.
    _contentSizer->Add(body, 0, wxEXPAND);
    _contentSizer->Add(row, 0, wxEXPAND | wxBOTTOM, Scaled(30, s));
    content->Layout();
}

}  // namespace Orvena::CORE
