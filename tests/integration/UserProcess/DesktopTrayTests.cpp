// The user-session process's icon on a real system tray: a standalone tray runs on the test's
// own X display, and the icon must show in it, in the colours of its icon file.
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
};
// A colour that neither the tray nor the empty screen shows.
constexpr Colour kIconColour{0xFF, 0x00, 0xFF};

// A Windows icon file with one 32-bit image of a single opaque colour.
void WriteIconFile(const fs::path& file, Colour colour) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int byte = 0; byte < size; ++byte) bytes.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
    };
    constexpr std::uint32_t kPixels = kIconSize * kIconSize * 4;
    constexpr std::uint32_t kMask = kIconSize * 4;  // one bit a pixel, rows padded to 32 bits
    constexpr std::uint32_t kHeader = 40;
    // The directory: an icon file of one image, which follows at once (22 bytes in).
    for (const std::uint32_t word : {0U, 1U, 1U}) put(word, 2);
    for (const std::uint32_t byte : {std::uint32_t{kIconSize}, std::uint32_t{kIconSize}, 0U, 0U}) put(byte, 1);
    for (const std::uint32_t word : {1U, 32U}) put(word, 2);
    put(kHeader + kPixels + kMask, 4);
    put(22, 4);
    // The image: its bitmap header (twice the height: colours, then the transparency mask).
    put(kHeader, 4);
    put(kIconSize, 4);
    put(kIconSize * 2, 4);
    put(1, 2);
    put(32, 2);
    for (const std::uint32_t value : {0U, kPixels + kMask, 0U, 0U, 0U, 0U}) put(value, 4);
    for (int pixel = 0; pixel < kIconSize * kIconSize; ++pixel) {
        put(colour.blue, 1);
        put(colour.green, 1);
        put(colour.red, 1);
        put(0xFF, 1);
    }
    bytes.append(kMask, '\0');
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
        // The icon's file name is relative: the process looks for it in its current folder,
        // which it takes from the test.
        WriteIconFile(_files.Path() / "core.ico", kIconColour);
        _previousFolder = fs::current_path();
        fs::current_path(_files.Path());
    }
    void TearDown() override {
        KillLaunchedProcesses();
        if (_tray > 0) {
            ::kill(_tray, SIGTERM);
            ::waitpid(_tray, nullptr, 0);
        }
        fs::current_path(_previousFolder);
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

    static std::string Log() {
        const auto file = fs::path(Common::Paths(Common::Paths::Logs, false).AppData()) / "Orvena.Agent.log";
        return fs::exists(file) ? ReadFile(file) : std::string();
    }

    ScopedPlatformRoot _root;
    TempDir _files;
    XvfbDisplay _display{800, 600};
    fs::path _previousFolder;
    pid_t _tray = -1;
};

TEST_F(DesktopTrayTest, TheIconShowsInTheTrayAndAClickOpensItsMenuWhoseEntryCanBeChosen) {
    XServer server(_display.Name());
    ASSERT_TRUE(server.Open());
    StartTray();
    ASSERT_TRUE(Polled([&] { return server.TrayRuns(); })) << "the tray did not take the tray selection";
    const auto before = Screen("before");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->Count(kIconColour), 0U);

    StartUserProcess();
    ASSERT_TRUE(Polled([] { return Platform::NotificationArea::Icons(kSession).size() == 1; })) << Log();
    EXPECT_EQ(Platform::NotificationArea::Icons(kSession).front().image, (_files.Path() / "core.ico").string());

    // The tray may scale the image to its height; a whole image's worth of its colour shows.
    int x = 0, y = 0;
    ASSERT_TRUE(Polled([&] {
        const auto shown = Screen("icon");
        return shown && shown->Count(kIconColour, &x, &y) >= static_cast<std::size_t>(kIconSize * kIconSize);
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
    EXPECT_GE(after->Count(kIconColour), static_cast<std::size_t>(kIconSize * kIconSize));
}

}  // namespace
}  // namespace Orvena::Testing
