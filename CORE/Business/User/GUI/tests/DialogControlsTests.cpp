// The dialogs' language and texts, the rounded button and the fonts beside the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <wx/frame.h>

#include "CORE/Business/User/GUI/DialogResources.h"
#include "CORE/Business/User/GUI/Fonts.h"
#include "CORE/Business/User/GUI/RoundedButton.h"
#include "CORE/Business/User/GUI/UiTexts.h"
#include "CORE/Business/User/GUI/tests/GuiTestEnvironment.h"
#include "Platform/TestSupport/CapturedAgentLog.h"

namespace Orvena::CORE {
namespace {

using Testing::GuiTest;

// The system's language as the locale variables give it.
class ScopedLocale {
public:
    // Sets all four variables to the same name, so whichever one the lookup reads first gives the
    // wanted language. An unset variable is kept as nullopt, apart from one that is set but empty.
    explicit ScopedLocale(const std::string& name) {
        for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
            const char* value = std::getenv(variable);
            // The value is copied into a string before setenv runs, because the pointer from
            // getenv may go stale once the environment changes.
            _saved.push_back({variable, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
            ::setenv(variable, name.c_str(), 1);
        }
    }
    ~ScopedLocale() {
        // A variable that did not exist before is removed again. Setting it to an empty string
        // would leave a different environment behind.
        for (const auto& [variable, value] : _saved) {
            if (value) ::setenv(variable.c_str(), value->c_str(), 1); else ::unsetenv(variable.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

// wxWidgets takes the system's language only from a locale the C library can load: the test
// compiles the ones it needs into a folder of its own (LOCPATH) instead of the machine's.
TEST(UiLanguage, SystemLanguagesMapToTheThreeTextLanguages) {
    // The locale is written without its character set. ".UTF-8" is added both when it is compiled
    // and when it is chosen, and the two must match for the C library to find the folder.
    struct Case {
        const char* locale;
        int language;
    };
    const Case cases[] = {
        {"de_DE", Spanish},    {"fr_FR", Spanish},    {"es_ES", Spanish},
        {"en_GB", English},    {"en_US", English},    {"en_CA", English},
        {"pt_BR", Portuguese}, {"pt_PT", Portuguese},
        // Only the English and Portuguese variants named by the mapping count.
        {"en_AU", Spanish},    {"pt_AO", Spanish},
    };
    // This folder must outlive the second loop, since LOCPATH points into it. The variable is
    // cleared before the folder goes out of scope.
    Testing::TempDir locales;
    for (const auto& c : cases) {
        const auto folder = locales.Path() / (std::string(c.locale) + ".UTF-8");
        // An output name with a slash in it makes localedef write a folder there instead of adding
        // to the system's archive.
        Testing::RunProcess("/usr/bin/localedef", {"-i", c.locale, "-f", "UTF-8", folder.string()});
        // The process result is not looked at; the folder's existence decides. Without the locale
        // the language check below would test a fallback instead of the mapping, so the test stops
        // here.
        ASSERT_TRUE(std::filesystem::exists(folder)) << "localedef made no " << c.locale;
    }
    ::setenv("LOCPATH", locales.Path().c_str(), 1);
    for (const auto& c : cases) {
        // Lives for one round, so each case starts from the environment the test was started with.
        ScopedLocale locale(std::string(c.locale) + ".UTF-8");
        EXPECT_EQ(GetUiLanguage(), c.language) << c.locale;
    }
    ::unsetenv("LOCPATH");
}

TEST(UiLanguage, EachLanguageHasItsOwnColumnAndUnknownIndexesGiveSpanish) {
    EXPECT_EQ(GetDialogTexts(English)[1], L"Remote Control Connection");
    EXPECT_EQ(GetDialogTexts(English)[10],
              L"A new update has been installed that requires restarting the device.\nWould you like to restart now?");
    EXPECT_EQ(GetDialogTexts(Spanish)[4], L"CANCELAR");
    EXPECT_EQ(GetDialogTexts(Spanish)[12], L"Hay una encuesta disponible.\n\u00bfDesea completarla ahora?");
    EXPECT_EQ(GetDialogTexts(Portuguese)[3], L"Confirme para permitir que a conex\u00e3o remota seja iniciada.");
    EXPECT_EQ(GetDialogTexts(Portuguese)[6], L"Informa\u00e7\u00e3o");
    // An index above the range and one below it both fall back to the Spanish column.
    EXPECT_EQ(GetDialogTexts(7), GetDialogTexts(Spanish));
    EXPECT_EQ(GetDialogTexts(-1), GetDialogTexts(Spanish));
    for (int language : {Spanish, English, Portuguese}) {
        const DialogTexts texts = GetDialogTexts(language);
        // Entries 0 and 7 are blank in each language, and entry 8 is the same "OK" everywhere. The
        // list below leaves out these three and requires a text at the other ten indexes up to 12.
        EXPECT_TRUE(texts[0].empty() && texts[7].empty()) << language;
        EXPECT_EQ(texts[8], L"OK") << language;
        for (std::size_t i : {1, 2, 3, 4, 5, 6, 9, 10, 11, 12}) EXPECT_FALSE(texts[i].empty()) << language << " " << i;
    }
}

class RoundedButtonTest : public GuiTest {
protected:
    void SetUp() override {
        // The base comes first: it starts the display and the wxWidgets application, without which
        // no window can be made.
        GuiTest::SetUp();
        frame = new wxFrame(nullptr, wxID_ANY, "buttons");
        button = new RoundedButton(frame, wxID_OK, "Accept", wxSize(110, 36));
        // Besides counting, the handler checks that the click carries the button's own id and
        // names the button as its source, which is what a dialog's handlers go by.
        button->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) {
            ++clicks;
            EXPECT_EQ(event.GetId(), wxID_OK);
            EXPECT_EQ(event.GetEventObject(), button);
        });
    }
    void TearDown() override {
        // Destroy only schedules the frame, and its child button with it, for deletion at idle
        // time. The base's TearDown pumps the loop afterwards, which lets that happen, so the
        // order matters.
        frame->Destroy();
        GuiTest::TearDown();
    }
    // Hands the event straight to the button's handlers, with no pointer and no event loop. They
    // have run by the time Send returns, so clicks and colours can be checked at once.
    void Send(wxEventType type) {
        wxMouseEvent event(type);
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }

    wxFrame* frame = nullptr;
    RoundedButton* button = nullptr;
    int clicks = 0;
};

// A click needs a press and then a release with no leave in between. Coming back before the
// release does not revive the press. In the last case the second release has no press of its own
// and adds nothing: down, up gives 1, the spare up leaves 1, down, up gives 2.
TEST_F(RoundedButtonTest, ClicksOnlyWhenPressedAndReleasedWithoutLeaving) {
    struct Case {
        const char* name;
        std::vector<wxEventType> events;
        int clicks;
    };
    const Case cases[] = {
        {"press, release", {wxEVT_ENTER_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}, 1},
        {"press, leave, release", {wxEVT_ENTER_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEAVE_WINDOW, wxEVT_LEFT_UP}, 0},
        {"press, leave, re-enter, release",
         {wxEVT_ENTER_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEAVE_WINDOW, wxEVT_ENTER_WINDOW, wxEVT_LEFT_UP}, 0},
        {"release without press", {wxEVT_ENTER_WINDOW, wxEVT_LEFT_UP}, 0},
        {"two full clicks", {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_LEFT_UP, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}, 2},
    };
    for (const auto& c : cases) {
        clicks = 0;
        for (wxEventType type : c.events) Send(type);
        // The cases share one button, so the pointer leaves at the end of each to clear hover and
        // press before the next one starts.
        Send(wxEVT_LEAVE_WINDOW);
        EXPECT_EQ(clicks, c.clicks) << c.name;
        EXPECT_FALSE(button->IsPressed()) << c.name;
    }
}

TEST_F(RoundedButtonTest, FillFollowsHoverAndPress) {
    const wxColour background(255, 255, 255), text(135, 214, 230), highlight(247, 249, 251);
    // With a highlight set, hovering and pressing both show it, and leaving goes back to the
    // background even though no release was sent.
    button->SetColours(background, text, highlight);
    EXPECT_EQ(button->FillColour(), background);
    Send(wxEVT_ENTER_WINDOW);
    EXPECT_EQ(button->FillColour(), highlight);
    Send(wxEVT_LEFT_DOWN);
    EXPECT_EQ(button->FillColour(), highlight);
    Send(wxEVT_LEAVE_WINDOW);
    EXPECT_EQ(button->FillColour(), background);

    // Without a highlight a hovered button darkens its background; pressed keeps it.
    const wxColour grey(200, 200, 200);
    // A default-built wxColour is not valid and stands for "no colour given". The hover below
    // shows the darkened grey and not the pressed fill, so the earlier leave also ended the press.
    button->SetColours(grey, text, wxColour());
    Send(wxEVT_ENTER_WINDOW);
    // 95 means five percent towards black, so each channel goes from 200 to about 190.
    EXPECT_EQ(button->FillColour(), grey.ChangeLightness(95));
    Send(wxEVT_LEFT_DOWN);
    EXPECT_EQ(button->FillColour(), grey);
    Send(wxEVT_LEAVE_WINDOW);
    // With neither a background nor a highlight there is nothing to darken, and hovering falls
    // back to the toolkit's light grey.
    button->SetColours(wxColour(), text, wxColour());
    Send(wxEVT_ENTER_WINDOW);
    EXPECT_EQ(button->FillColour(), *wxLIGHT_GREY);
}

TEST_F(RoundedButtonTest, RealPointerPressLeaveReleaseSendsNoClick) {
    frame->SetSize(400, 200);
    frame->Show();
    // The frame has to be on the screen and laid out before its button's screen rectangle means
    // anything.
    Pump(std::chrono::milliseconds(500));
    const wxRect rect = button->GetScreenRect();
    const std::string x = std::to_string(rect.x + rect.width / 2), y = std::to_string(rect.y + rect.height / 2);
    const std::string outsideX = std::to_string(rect.x + rect.width + 100);
    // The whole gesture goes into one xdotool call, so its steps run in order. The events wait at
    // the display until the Pump below dispatches them, and the count is read after that.
    ASSERT_TRUE(display->XdoTool({"mousemove", x, y, "mousedown", "1", "mousemove", outsideX, y, "mouseup", "1"}));
    Pump(std::chrono::milliseconds(500));
    EXPECT_EQ(clicks, 0);
    // A full click on the same button must still count. It shows that the pointer really reaches
    // the button, without which the zero above would prove nothing, and that the abandoned press
    // left no state behind.
    ASSERT_TRUE(display->XdoTool({"mousemove", x, y, "mousedown", "1", "mouseup", "1"}));
    Pump(std::chrono::milliseconds(500));
    EXPECT_EQ(clicks, 1);
}

class FontsTest : public GuiTest {};

TEST_F(FontsTest, TheFontsBesideTheProgramAllLoad) {
    // The capture must be in place before the fonts load, since the test counts the lines written
    // while loading.
    Testing::CapturedAgentLog log;
    EXPECT_TRUE(LoadFonts());
    EXPECT_EQ(log.Count("Font loaded successfully: "), 4u) << log.Text();
    EXPECT_FALSE(log.Contains(" ERR"));
}

// Lederman-Medium.ttf is the first font tried. The other three are present and good, so if loading
// went on after the failure, their success lines would show in the log.
TEST_F(FontsTest, TheFirstFailingFileStopsTheList) {
    const auto fonts = std::filesystem::path(ResourceFolder()) / "fonts";
    struct Case {
        const char* name;
        // Puts something unusable at the path of the first font, or nothing at all for the missing
        // case.
        std::function<void(const std::filesystem::path&)> makeFirst;
        const char* error;
    };
    const Case cases[] = {
        {"missing", [](const std::filesystem::path&) {}, "Font file does NOT exist: "},
        {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
         "Font path is not a regular file: "},
        {"not a font", [](const std::filesystem::path& file) { Testing::WriteFile(file, "no font here"); },
         "wxWidgets failed to load font: "},
    };
    for (const auto& c : cases) {
        // Log and folder are new for each case, so a count of 1 belongs to this case alone.
        Testing::CapturedAgentLog log;
        Testing::TempDir folder;
        for (const char* other : {"Lederman-Regular.ttf", "Lato-Bold.ttf", "Lato-Regular.ttf"}) {
            std::filesystem::copy_file(fonts / other, folder.Path() / other);
        }
        c.makeFirst(folder.Path() / "Lederman-Medium.ttf");
        EXPECT_FALSE(LoadFontsFrom(folder.Path().string() + "/")) << c.name;
        EXPECT_EQ(log.Count(c.error), 1u) << c.name << "\n" << log.Text();
        // The file is named in one line only, the error itself, so the failure is not reported a
        // second time further up.
        EXPECT_EQ(log.Count("Lederman-Medium.ttf"), 1u) << c.name;
        EXPECT_EQ(log.Count(" ERR"), 1u) << c.name << "\n" << log.Text();
        EXPECT_FALSE(log.Contains("Font loaded successfully")) << c.name;
    }
}

}  // namespace
}  // namespace Orvena::CORE
