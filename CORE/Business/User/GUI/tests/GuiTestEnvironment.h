#pragma once
// In-process window tests: the first test of a process starts an X display of its own and a
// graphical wxWidgets application on it (CTest runs every test in a process of its own, so
// tests run side by side never share a screen). Helpers run the event loop, take screenshots
// and click through xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/timer.h>

#include "Platform/TestSupport/XDisplay.h"

namespace Orvena::Testing {

class GuiTestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// The process's display; started with the graphical application on first use.
inline XvfbDisplay& GuiDisplay() {
    static std::unique_ptr<XvfbDisplay> display;
    if (!display) {
        display = std::make_unique<XvfbDisplay>();
        wxApp::SetInstance(new GuiTestApp);
        static char name[] = "gui-tests";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        if (!wxEntryStart(argc, argv)) throw std::runtime_error("wxWidgets did not start on " + display->Name());
        wxTheApp->CallOnInit();
        // A failed wxWidgets check fails the test instead of opening a message box nobody
        // will close.
        wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& condition,
                              const wxString& message) {
            ADD_FAILURE_AT(file.utf8_str(), line) << "wxWidgets assertion " << condition.utf8_string() << ": "
                                                  << message.utf8_string();
        });
    }
    return *display;
}

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        display = &GuiDisplay();
        activator = std::make_unique<wxEventLoopActivator>(&loop);
    }
    void TearDown() override {
        Pump(std::chrono::milliseconds(20));
        activator.reset();
    }

    // Runs the event loop for `time` of real time.
    void Pump(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        do {
            wxTheApp->ProcessPendingEvents();
            while (loop.Pending()) loop.Dispatch();
            wxTheApp->ProcessIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
    }

    // Shows `window`, lets it paint and saves the screen as `<test output>/<component>/<name>.png`.
    std::filesystem::path ShowAndCapture(wxWindow& window, const std::string& component, const std::string& name) {
        window.Show();
        window.Raise();
        Pump(std::chrono::milliseconds(600));
        const auto file = TestOutputFolder(component) / (name + ".png");
        std::filesystem::remove(file);
        EXPECT_TRUE(display->Screenshot(file)) << "no screenshot of " << name;
        return file;
    }

    // Runs `dialog`'s modal loop, clicking the middle of the window with id `button` (in the
    // dialog) until the loop ends; a loop still running after 30 s ends with -1.
    int ShowModalClicking(wxDialog& dialog, wxWindowID button) {
        wxTimer clicker;
        int ticks = 0;
        clicker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!dialog.IsModal()) return;
            if (++ticks > 100) {
                dialog.EndModal(-1);
                return;
            }
            wxWindow* target = dialog.FindWindow(button);
            if (target == nullptr || !target->IsShownOnScreen()) return;
            const wxRect rect = target->GetScreenRect();
            display->ClickAt(rect.x + rect.width / 2, rect.y + rect.height / 2);
        });
        clicker.Start(300);
        const int result = dialog.ShowModal();
        clicker.Stop();
        return result;
    }

    XvfbDisplay* display = nullptr;
    wxEventLoop loop;
    std::unique_ptr<wxEventLoopActivator> activator;
};

// The colour of pixel (x, y) of a PNG file, as "r,g,b" for readable failures.
inline std::string PixelAt(const std::filesystem::path& png, int x, int y) {
    wxImage image;
    if (!image.LoadFile(png.string(), wxBITMAP_TYPE_PNG)) return "unreadable";
    if (x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) return "outside";
    return std::to_string(image.GetRed(x, y)) + "," + std::to_string(image.GetGreen(x, y)) + "," +
           std::to_string(image.GetBlue(x, y));
}

}  // namespace Orvena::Testing
