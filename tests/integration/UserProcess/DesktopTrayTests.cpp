// The user-session process's icon on a real system tray: a standalone tray runs on the test's
// own X display, and the agent's icon must show in it, in the colours of the "core.ico"
// installed beside the agent.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/LaunchedProcesses.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/TestSupport/XDisplay.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Ui/NotificationArea.h"

// Last: its macros (None, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace Orvena::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kSession = 5;
constexpr int kIconSize = 16;

struct Colour {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
    bool operator==(const Colour&) const = default;
};

// The agent's icon file, installed beside it: the user-session process is started in the
// program's folder and looks for the file there.
fs::path AgentIconFile() { return fs::path(ORV_AGENT_EXECUTABLE).parent_path() / "core.ico"; }

// The opaque colours of a Windows icon file's 16-pixel image (32-bit), each with how many
// pixels show it; empty when the file holds no such image.
std::vector<std::pair<Colour, std::size_t>> IconColours(const fs::path& file) {
    const std::string bytes = ReadFile(file);
    const auto number = [&](std::size_t at, int size) {
        std::uint32_t value = 0;
        for (int byte = size - 1; byte >= 0; --byte) {
            value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(byte)]);
        }
        return value;
    };
    std::vector<std::pair<Colour, std::size_t>> colours;
    if (bytes.size() < 6 || number(2, 2) != 1) return colours;
    for (std::uint32_t entry = 0; entry < number(4, 2); ++entry) {
        const std::size_t at = 6 + 16 * static_cast<std::size_t>(entry);
        if (at + 16 > bytes.size()) return colours;
        if (number(at, 1) != kIconSize || number(at + 6, 2) != 32) continue;
        // The image: its bitmap header, then the pixels as blue, green, red, alpha.
        const std::size_t image = number(at + 12, 4);
        if (image + 4 > bytes.size()) return colours;
        const std::size_t pixels = image + number(image, 4);
        if (pixels + kIconSize * kIconSize * 4 > bytes.size()) return colours;
        for (int pixel = 0; pixel < kIconSize * kIconSize; ++pixel) {
            const std::size_t offset = pixels + static_cast<std::size_t>(pixel) * 4;
            if (number(offset + 3, 1) != 0xFF) continue;
            const Colour colour{static_cast<unsigned char>(number(offset + 2, 1)),
                                static_cast<unsigned char>(number(offset + 1, 1)),
                                static_cast<unsigned char>(number(offset, 1))};
            auto known = std::find_if(colours.begin(), colours.end(),
                                      [&](const auto& item) { return item.first == colour; });
            if (known == colours.end()) {
                colours.emplace_back(colour, 1);
            } else {
                ++known->second;
            }
        }
        return colours;
    }
    return colours;
}

// A screenshot as rows of 8-bit RGB pixels, read from ImageMagick's binary PPM (which holds 8
// or 16 bits a sample, depending on how ImageMagick was built).
struct Picture {
    int width = 0;
    int height = 0;
    std::string pixels;

    static std::optional<Picture> Read(const fs::path& file) {
        std::ifstream stream(file, std::ios::binary);
        std::string magic;
        Picture picture;
        int maximum = 0;
        stream >> magic >> picture.width >> picture.height >> maximum;
        if (!stream || magic != "P6" || (maximum != 255 && maximum != 65535) || picture.width <= 0 ||
            picture.height <= 0) {
            return std::nullopt;
        }
        stream.get();
        const std::size_t sampleBytes = maximum == 255 ? 1 : 2;
        const std::size_t samples = static_cast<std::size_t>(picture.width) * picture.height * 3;
        std::string raw(samples * sampleBytes, '\0');
        if (!stream.read(raw.data(), static_cast<std::streamsize>(raw.size()))) return std::nullopt;
        // Wide samples are big-endian: their first byte is the 8-bit value.
        picture.pixels.resize(samples);
        for (std::size_t sample = 0; sample < samples; ++sample) picture.pixels[sample] = raw[sample * sampleBytes];
        return picture;
    }

    // The pixels of exactly `colour`, and the middle of the box around them.
    std::size_t Count(Colour colour, int* middleX = nullptr, int* middleY = nullptr) const {
        std::size_t count = 0;
        int left = width, right = -1, top = height, bottom = -1;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const auto* pixel = reinterpret_cast<const unsigned char*>(pixels.data()) +
                                    (static_cast<std::size_t>(y) * width + x) * 3;
                if (pixel[0] != colour.red || pixel[1] != colour.green || pixel[2] != colour.blue) continue;
                ++count;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        if (middleX) *middleX = (left + right) / 2;
        if (middleY) *middleY = (top + bottom) / 2;
        return count;
    }
};

// The condition is checked every 200 ms: screenshots and files it reads change.
bool Polled(const std::function<bool()>& condition, std::chrono::milliseconds limit = 90s) {
    return Eventually(
        [&] {
            std::this_thread::sleep_for(200ms);
            return condition();
        },
        limit);
}

// What the X server says of the display, through a connection of the test's own.
class XServer {
public:
    explicit XServer(const std::string& name) : _display(XOpenDisplay(name.c_str())) {}
    ~XServer() {
        if (_display) XCloseDisplay(_display);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool Open() const { return _display != nullptr; }
    // A system tray has taken the screen's tray selection.
    bool TrayRuns() const {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(_display));
        return XGetSelectionOwner(_display, XInternAtom(_display, name.c_str(), False)) != None;
    }
    // Mapped windows that no window manager would frame (menus and tips), and the middle of
    // the topmost of them.
    int PopupWindows(int* middleX = nullptr, int* middleY = nullptr) const {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(_display, DefaultRootWindow(_display), &root, &parent, &children, &count)) return -1;
        int popups = 0;
        for (unsigned index = 0; index < count; ++index) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(_display, children[index], &attributes) || attributes.map_state != IsViewable ||
                !attributes.override_redirect) {
                continue;
            }
            ++popups;
            if (middleX) *middleX = attributes.x + attributes.width / 2;
            if (middleY) *middleY = attributes.y + attributes.height / 2;
        }
        if (children) XFree(children);
        return popups;
    }

private:
    Display* _display;
};

class DesktopTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(_root.Path(), fs::perms(0755));
        fs::create_directories(_root.Path() / "machine");
        std::ofstream(_root.Path() / "machine" / "clockspeed") << 10;
        Platform::Sessions::PutTableSession({kSession, 0, "alice", _display.Name()});
        const fs::path installation = Common::Paths(Common::Paths::Configuration, true).ExecutablePath();
        // The application starts only on an installed agent.
        std::ofstream(installation / "agent.config") << "";
        _iconColours = IconColours(AgentIconFile());
        ASSERT_GE(_iconColours.size(), 2U) << AgentIconFile() << " is not the agent's icon of two colours";
    }
    void TearDown() override {
        KillLaunchedProcesses();
        if (_tray > 0) {
            ::kill(_tray, SIGTERM);
            ::waitpid(_tray, nullptr, 0);
        }
    }

    void StartTray() {
        const std::string display = "DISPLAY=" + _display.Name();
        std::vector<char*> environment{const_cast<char*>(display.c_str())};
        for (char** item = environ; *item != nullptr; ++item) {
            if (std::string(*item).rfind("DISPLAY=", 0) != 0) environment.push_back(*item);
        }
        environment.push_back(nullptr);
        // A bar along the top edge, 200 pixels wide and 32 high.
        std::vector<const char*> argv{"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                                      "200", "--height", "32", "--SetDockType", "false", nullptr};
        char** arguments = const_cast<char**>(argv.data());
        ASSERT_EQ(posix_spawnp(&_tray, "trayer", nullptr, nullptr, arguments, environment.data()), 0)
            << "trayer is missing (scripts/install-deps.sh)";
    }

    void StartUserProcess() {
        const nlohmann::json configuration = {{"showTrayIcon", true}};
        Common::Execute execute(
            Platform::FromUtf8(std::string("\"") + ORV_AGENT_EXECUTABLE +
                               "\" user-mode --configuration=" + Common::Base64Encode(configuration.dump())));
        std::uint64_t session = kSession;
        ASSERT_EQ(execute.RunInSession(&session, true), 0);
        ASSERT_TRUE(Polled([] { return !LaunchedProcesses("Orvena.Agent").empty(); }));
    }

    // The screen now; a person can look at it afterwards as `name`.png.
    std::optional<Picture> Screen(const std::string& name) const {
        const fs::path folder = TestOutputFolder("DesktopTray");
        const fs::path file = _files.Path() / (name + ".ppm");
        if (!_display.Screenshot(file)) return std::nullopt;
        auto picture = Picture::Read(file);
        fs::remove(file);
        (void)_display.Screenshot(folder / (name + ".png"));
        return picture;
    }

    // Every colour of the icon's image shows. The tray scales the image to its slot, from the
    // file's largest image: a picture of at least 16 pixels shows each colour on at least half
    // as many pixels as the 16-pixel image (the edges blend into the ground). `x` and `y`:
    // the middle of the icon's main colour.
    bool ShowsTheIcon(const Picture& picture, int* x = nullptr, int* y = nullptr) const {
        std::size_t most = 0;
        for (const auto& [colour, pixels] : _iconColours) {
            int middleX = 0, middleY = 0;
            if (picture.Count(colour, &middleX, &middleY) < pixels / 2) return false;
            if (pixels > most) {
                most = pixels;
                if (x) *x = middleX;
                if (y) *y = middleY;
            }
        }
        return true;
    }

    static std::string Log() {
        const auto file = fs::path(Common::Paths(Common::Paths::Logs, false).AppData()) / "Orvena.Agent.log";
        return fs::exists(file) ? ReadFile(file) : std::string();
    }

    ScopedPlatformRoot _root;
    TempDir _files;
    XvfbDisplay _display{800, 600};
    std::vector<std::pair<Colour, std::size_t>> _iconColours;
    pid_t _tray = -1;
};

TEST_F(DesktopTrayTest, TheIconShowsInTheTrayAndAClickOpensItsMenuWhoseEntryCanBeChosen) {
    XServer server(_display.Name());
    ASSERT_TRUE(server.Open());
    StartTray();
    ASSERT_TRUE(Polled([&] { return server.TrayRuns(); })) << "the tray did not take the tray selection";
    const auto before = Screen("before");
    ASSERT_TRUE(before);
    for (const auto& [colour, pixels] : _iconColours) ASSERT_EQ(before->Count(colour), 0U);

    StartUserProcess();
    // The icon is added first, its image loaded and set after.
    ASSERT_TRUE(Polled([] {
        const auto icons = Platform::NotificationArea::Icons(kSession);
        return icons.size() == 1 && icons.front().image.has_value();
    })) << Log();
    // The image the process found by its bare name "core.ico" is the one beside the agent.
    EXPECT_EQ(Platform::NotificationArea::Icons(kSession).front().image, AgentIconFile().string());

    int x = 0, y = 0;
    ASSERT_TRUE(Polled([&] {
        const auto shown = Screen("icon");
        return shown && ShowsTheIcon(*shown, &x, &y);
    })) << Log();
    EXPECT_LT(y, 32) << "the icon is not in the tray along the top edge";

    const int popups = server.PopupWindows();
    ASSERT_TRUE(_display.ClickAt(x, y));
    int menuX = 0, menuY = 0;
    ASSERT_TRUE(Polled([&] { return server.PopupWindows(&menuX, &menuY) > popups; }, 30s)) << "no menu opened";
    (void)Screen("menu");

    // Its one entry, the agent's label, does nothing when chosen: the menu closes, and the
    // icon and its process stay.
    ASSERT_TRUE(_display.ClickAt(menuX, menuY));
    ASSERT_TRUE(Polled([&] { return server.PopupWindows() == popups; }, 30s)) << "the menu stayed open";
    const auto pid = LaunchedProcesses("Orvena.Agent");
    ASSERT_EQ(pid.size(), 1U);
    EXPECT_EQ(::kill(pid.front(), 0), 0);
    EXPECT_EQ(Platform::NotificationArea::Icons(kSession).size(), 1U);
    const auto after = Screen("chosen");
    ASSERT_TRUE(after);
    EXPECT_TRUE(ShowsTheIcon(*after));
}

}  // namespace
}  // namespace Orvena::Testing
