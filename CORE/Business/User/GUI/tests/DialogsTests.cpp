// The four dialogs and the frame they share: sizes at two scales, texts, the buttons' results
// under a real pointer, and screenshots of every dialog in every language.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/frame.h>
#include <wx/stattext.h>

#include "CORE/Business/User/GUI/DialogRequests.h"
#include "CORE/Business/User/GUI/DialogResources.h"
#include "CORE/Business/User/GUI/Dialogs.h"
#include "CORE/Business/User/GUI/RoundedButton.h"
#include "CORE/Business/User/GUI/tests/GuiTestEnvironment.h"

namespace Orvena::CORE {
namespace {

using Testing::GuiTest;
using Testing::PixelAt;

// The frame alone, as a derived dialog sees it before laying itself out.
class BareDialog : public OrvenaDialogBase {
public:
    // The size is given in unscaled pixels; the base multiplies it by the content scale.
    BareDialog(int width, int height) : OrvenaDialogBase(nullptr, width, height) {}

protected:
    // Adds no controls, so the size the test measures comes from the base alone.
    void CreateControls(wxPanel*, const DialogTexts&) override {}
};

// Destroys a dialog at the end of a test scope.
struct DialogCloser {
    // Top-level windows are ended with Destroy and not with delete, so that wxWidgets can finish
    // the events still queued for them before the object goes.
    void operator()(wxDialog* dialog) const { dialog->Destroy(); }
};
// Holding the dialog this way also closes it when a failed ASSERT leaves the test early.
template <typename T>
using DialogPtr = std::unique_ptr<T, DialogCloser>;

class DialogsTest : public GuiTest {
protected:
    void TearDown() override {
        // Ends the scale override even if the test failed half-way, so that it cannot reach
        // windows made later in the same process.
        OverrideContentScaleForTesting(std::nullopt);
        GuiTest::TearDown();
    }

    // Collects the labels depth first, starting with the root itself and taking children in their
    // window order. A label comes back with whatever line breaks it holds.
    static std::vector<std::wstring> StaticTexts(wxWindow& root) {
        std::vector<std::wstring> texts;
        // A std::function held by name, because the lambda has to call itself for the children.
        std::function<void(wxWindow&)> walk = [&](wxWindow& window) {
            if (auto* text = dynamic_cast<wxStaticText*>(&window)) texts.push_back(text->GetLabel().ToStdWstring());
            for (wxWindow* child : window.GetChildren()) walk(*child);
        };
        walk(root);
        return texts;
    }

    static bool Shows(const std::vector<std::wstring>& texts, const std::wstring& text) {
        // Compares whole labels. A text that wrapping has broken into lines would not be found
        // this way.
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // The window's size once its sizers have their way.
    static wxSize FittedSize(wxWindow& window) {
        // CalcMin gives the client area's size, while GetSize includes the window's border. The
        // conversion makes the two comparable.
        return window.ClientToWindowSize(window.GetSizer()->CalcMin());
    }
};

TEST_F(DialogsTest, TheBaseSizesTheDialogByTheScale) {
    DialogPtr<BareDialog> plain(new BareDialog(440, 270));
    EXPECT_EQ(plain->GetSize(), wxSize(440, 270));

    // Set before the next dialogs are built. At 1.5 the base size of 440 by 270 becomes 660 by
    // 405, and a button of 110 by 36 becomes 165 by 54.
    OverrideContentScaleForTesting(1.5);
    DialogPtr<BareDialog> scaled(new BareDialog(440, 270));
    EXPECT_EQ(scaled->GetSize(), wxSize(660, 405));
    DialogPtr<QuestionDialog> question(new QuestionDialog(nullptr, GetDialogTexts(English)));
    for (wxWindowID id : {wxID_OK, wxID_CANCEL}) {
        ASSERT_NE(question->FindWindow(id), nullptr);
        EXPECT_EQ(question->FindWindow(id)->GetSize(), wxSize(165, 54)) << id;
    }
    EXPECT_EQ(question->GetSize(), wxSize(660, 405));
}

TEST_F(DialogsTest, QuestionKeepsItsSizeWhileRemoteControlAndSurveyFitTheirContent) {
    const DialogTexts texts = GetDialogTexts(English);
    DialogPtr<QuestionDialog> question(new QuestionDialog(nullptr, texts));
    EXPECT_EQ(question->GetSize(), wxSize(440, 270));

    DialogPtr<RemoteControlDialog> remote(new RemoteControlDialog(nullptr, texts));
    // The expected size is worked out from the dialog's own sizer and not written as a number,
    // since it depends on how wide the fonts make the texts.
    EXPECT_EQ(remote->GetSize(), FittedSize(*remote));
    DialogPtr<SurveyDialog> survey(new SurveyDialog(nullptr, texts));
    EXPECT_EQ(survey->GetSize(), FittedSize(*survey));
}

TEST_F(DialogsTest, MessageDialogNeverShrinksBelowItsBaseSizeAndWrapsLongMessages) {
    const DialogTexts texts = GetDialogTexts(English);
    // With no message the content needs little room, so the minimum of 440 by 240 is what holds
    // the size. The title and the OK button must still be there.
    DialogPtr<MessageDialog> empty(new MessageDialog(nullptr, texts, wxString()));
    EXPECT_GE(empty->GetSize().x, 440);
    EXPECT_GE(empty->GetSize().y, 240);
    const auto shown = StaticTexts(*empty);
    EXPECT_TRUE(Shows(shown, L"Information"));
    ASSERT_NE(empty->FindWindow(wxID_OK), nullptr);
    // The cast is unchecked and relies on this id belonging to a RoundedButton; the assertion
    // above has already ruled out null.
    EXPECT_EQ(static_cast<RoundedButton*>(empty->FindWindow(wxID_OK))->Label(), "OK");

    std::wstring words;
    while (words.size() < 2000) words += L"word ";
    // "word " has five characters, so the loop ends at exactly 2000 after 400 words. The resize
    // keeps the length fixed should the word change. The spaces matter: they give the wrapping
    // places to break.
    words.resize(2000);
    DialogPtr<MessageDialog> tall(new MessageDialog(nullptr, texts, words));
    EXPECT_GE(tall->GetSize().x, 440);
    // Wrapped at 320 pixels: the dialog grows down, not across.
    EXPECT_LT(tall->GetSize().x, 520);
    EXPECT_GT(tall->GetSize().y, 240);
}

TEST_F(DialogsTest, PortugueseRemoteControlShowsItsTextsOverItsButtons) {
    DialogPtr<RemoteControlDialog> dialog(new RemoteControlDialog(nullptr, GetDialogTexts(Portuguese)));
    const auto shown = StaticTexts(*dialog);
    EXPECT_TRUE(Shows(shown, L"Conex\u00e3o de Controle Remoto"));
    EXPECT_TRUE(Shows(shown, L"H\u00e1 uma solicita\u00e7\u00e3o de conex\u00e3o remota."));
    EXPECT_TRUE(Shows(shown, L"Confirme para permitir que a conex\u00e3o remota seja iniciada."));
    EXPECT_TRUE(Shows(shown, L"Orvena Device Management"));
    auto* cancel = static_cast<RoundedButton*>(dialog->FindWindow(wxID_CANCEL));
    auto* accept = static_cast<RoundedButton*>(dialog->FindWindow(wxID_OK));
    // Both are checked before their labels are read. The casts above leave a null pointer null.
    ASSERT_TRUE(cancel != nullptr && accept != nullptr);
    EXPECT_EQ(cancel->Label(), "Cancelar");
    EXPECT_EQ(accept->Label(), "Aceitar");
    // Cancel on the left.
    dialog->Show();
    // Screen positions hold only once the dialog is shown and laid out. Equal heights below mean
    // that the buttons share a row.
    Pump(std::chrono::milliseconds(200));
    EXPECT_LT(cancel->GetScreenPosition().x, accept->GetScreenPosition().x);
    EXPECT_EQ(cancel->GetScreenPosition().y, accept->GetScreenPosition().y);
}

TEST_F(DialogsTest, QuestionShowsTheRestartQuestion) {
    DialogPtr<QuestionDialog> dialog(new QuestionDialog(nullptr, GetDialogTexts(Spanish)));
    const auto shown = StaticTexts(*dialog);
    EXPECT_TRUE(Shows(shown, L"Confirmaci\u00f3n"));
    // Wrapping may break the lines further; every word is still there.
    std::wstring all;
    // Joins the labels with spaces, so that words can be looked up one by one wherever the line
    // breaks fell.
    for (const auto& text : shown) all += text + L" ";
    for (const wchar_t* word : {L"reiniciar", L"dispositivo.", L"\u00bfDesea"}) EXPECT_NE(all.find(word), std::wstring::npos) << word;
}

// Clicks each button with the pointer and reads ShowModal's result.
// The user actions make the main frame on a worker thread: its window is built and destroyed
// on the GUI thread only.
TEST_F(DialogsTest, AMainFrameMadeOnAnotherThreadIsBuiltAndDestroyedOnTheGuiThread) {
    // Counts the frames that exist but are not shown. The condition adds 1 or 0 for each top-level
    // window, and the main frame's window is found this way because it stays hidden.
    const auto hiddenFrames = [] {
        int count = 0;
        for (wxWindow* window : wxTopLevelWindows) count += dynamic_cast<wxFrame*>(window) != nullptr && !window->IsShown();
        return count;
    };
    // Taken as a baseline, so the checks compare differences and do not depend on which other
    // frames exist.
    const int before = hiddenFrames();
    std::unique_ptr<MainFrame> frame;
    // The GUI thread sits in join here and runs no events. The constructor must therefore queue
    // its work and return; waiting for the GUI thread would hang both.
    std::thread([&] { frame = std::make_unique<MainFrame>(); }).join();
    EXPECT_EQ(hiddenFrames(), before);
    // Runs the queued work on this thread, and the hidden window appears.
    Pump(std::chrono::milliseconds(100));
    EXPECT_EQ(hiddenFrames(), before + 1);
    // The same for the destruction: the MainFrame object is gone after the join, but its window
    // lives on until the next Pump.
    std::thread([&] { frame.reset(); }).join();
    EXPECT_EQ(hiddenFrames(), before + 1);
    Pump(std::chrono::milliseconds(100));
    EXPECT_EQ(hiddenFrames(), before);
}

TEST_F(DialogsTest, ClickedButtonsEndTheModalLoopWithTheirResults) {
    struct Case {
        const char* name;
        // A factory and not a finished dialog, so that each dialog is built in its own round and
        // gone before the next one opens.
        std::function<wxDialog*()> make;
        wxWindowID button;
        // Written as numbers to pin what ShowModal's callers receive: 5100 for accept or OK and
        // 5101 for cancel, the values wxWidgets gives wxID_OK and wxID_CANCEL.
        int result;
    };
    const DialogTexts texts = GetDialogTexts(English);
    const Case cases[] = {
        {"remote control, accept", [&] { return new RemoteControlDialog(nullptr, texts); }, wxID_OK, 5100},
        {"remote control, cancel", [&] { return new RemoteControlDialog(nullptr, texts); }, wxID_CANCEL, 5101},
        {"question, accept", [&] { return new QuestionDialog(nullptr, texts); }, wxID_OK, 5100},
        {"question, cancel", [&] { return new QuestionDialog(nullptr, texts); }, wxID_CANCEL, 5101},
        {"survey, cancel", [&] { return new SurveyDialog(nullptr, texts); }, wxID_CANCEL, 5101},
        {"message, OK", [&] { return new MessageDialog(nullptr, texts, "Hello"); }, wxID_OK, 5100},
    };
    for (const auto& c : cases) {
        DialogPtr<wxDialog> dialog(c.make());
        // A loop that no click ends gives -1, which matches neither result. A button that does not
        // respond fails its case instead of hanging the test.
        EXPECT_EQ(ShowModalClicking(*dialog, c.button), c.result) << c.name;
    }
}

// Every dialog in every language, kept as a picture, with the frame's colours checked on it.
struct ScreenshotCase {
    const char* dialog;
    int language;
};

// Indexed by the language constants, so the order here must follow their values.
const char* const kLanguageNames[] = {"Spanish", "English", "Portuguese"};

// The caller owns the result. A kind that matches none of the names gives the message dialog,
// which is how "Message" gets there, and a misspelt kind would too.
wxDialog* MakeDialog(const std::string& kind, const DialogTexts& texts) {
    if (kind == "RemoteControl") return new RemoteControlDialog(nullptr, texts);
    if (kind == "Question") return new QuestionDialog(nullptr, texts);
    if (kind == "Survey") return new SurveyDialog(nullptr, texts);
    return new MessageDialog(nullptr, texts, "The service says hello.");
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// hence "RemoteControlSpanish" without the hyphen that the picture's file name has.
std::string ScreenshotName(const ::testing::TestParamInfo<ScreenshotCase>& info) {
    return std::string(info.param.dialog) + kLanguageNames[info.param.language];
}

class DialogScreenshots : public DialogsTest, public ::testing::WithParamInterface<ScreenshotCase> {};

TEST_P(DialogScreenshots, FrameTitleBarAndAcceptBorderHaveTheirColours) {
    const auto& param = GetParam();
    const std::string kind = param.dialog;
    DialogPtr<wxDialog> dialog(MakeDialog(kind, GetDialogTexts(param.language)));
    // The picture shows the whole screen, so screen coordinates serve directly as pixel positions.
    // If it cannot be read, or a point lies outside it, PixelAt returns a word in place of a
    // colour and the comparison fails readably.
    const auto picture = ShowAndCapture(*dialog, "dialogs", kind + "-" + kLanguageNames[param.language]);

    const wxRect frame = dialog->GetScreenRect();
    // The outline, half-way down the left and right edges.
    EXPECT_EQ(PixelAt(picture, frame.x, frame.y + frame.height / 2), "241,241,241");
    // GetRight is the last column inside the rectangle, x + width - 1, so nothing has to be taken
    // off to land on the outline.
    EXPECT_EQ(PixelAt(picture, frame.GetRight(), frame.y + frame.height / 2), "241,241,241");
    // The title bar, right of the title.
    EXPECT_EQ(PixelAt(picture, frame.GetRight() - 8, frame.y + 8), "226,226,226");
    // The accept (or OK) button's border, half-way down its left edge.
    const wxRect accept = dialog->FindWindow(wxID_OK)->GetScreenRect();
    EXPECT_EQ(PixelAt(picture, accept.x, accept.y + accept.height / 2), "135,214,230");
    // The body is white.
    EXPECT_EQ(PixelAt(picture, frame.x + 4, frame.y + frame.height / 2), "255,255,255");
}

// Four dialogs in three languages make twelve tests, each with a picture of its own.
INSTANTIATE_TEST_SUITE_P(AllDialogs, DialogScreenshots,
                         ::testing::Values(ScreenshotCase{"RemoteControl", Spanish}, ScreenshotCase{"RemoteControl", English},
                                           ScreenshotCase{"RemoteControl", Portuguese}, ScreenshotCase{"Question", Spanish},
                                           ScreenshotCase{"Question", English}, ScreenshotCase{"Question", Portuguese},
                                           ScreenshotCase{"Survey", Spanish}, ScreenshotCase{"Survey", English},
                                           ScreenshotCase{"Survey", Portuguese}, ScreenshotCase{"Message", Spanish},
                                           ScreenshotCase{"Message", English}, ScreenshotCase{"Message", Portuguese}),
                         ScreenshotName);

}  // namespace
}  // namespace Orvena::CORE
