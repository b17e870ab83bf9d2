#pragma once
// A virtual X display of a test's own, so that window tests can run side by side: an Xvfb
// server on a free display number, made the process's DISPLAY while it lives, with screenshots
// (ImageMagick's import) and pointer input (xdotool) on it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Orvena::Testing {

class XvfbDisplay {
public:
    // Starts the server with one screen of `width` × `height` at 24 bits; throws
    // std::runtime_error when it does not come up.
    explicit XvfbDisplay(int width = 1024, int height = 768);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N"
    const std::string& Name() const { return _name; }

    // Saves the whole screen as a PNG file; false when import failed.
    bool Screenshot(const std::filesystem::path& file) const;

    // Runs xdotool with `arguments` on this display; false when it failed.
    bool XdoTool(const std::vector<std::string>& arguments) const;
    // Moves the pointer to (x, y) and presses and releases the left button there.
    bool ClickAt(int x, int y) const;

private:
    pid_t _server = -1;
    std::string _name;
    std::optional<std::string> _previous;
};

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int CentreX() const { return x + width / 2; }
    int CentreY() const { return y + height / 2; }
};

// The pixels of a screenshot, for finding what a window of another process drew.
class Picture {
public:
    // Reads any picture file ImageMagick reads (a screenshot's PNG); an empty picture when it
    // cannot.
    static Picture Load(const std::filesystem::path& file);

    int Width() const { return _width; }
    int Height() const { return _height; }
    Rgb At(int x, int y) const;
    // The smallest rectangle holding every pixel of exactly `colour`; none when no pixel has it.
    std::optional<ScreenRect> BoundsOf(Rgb colour) const;
    // The rectangle between the topmost and the bottommost rows that hold a straight run of at
    // least `length` pixels of `colour`, as wide as those runs reach: a button's border drawn in
    // that colour, where text and pictures of the same colour hold no such run.
    std::optional<ScreenRect> OutlineOf(Rgb colour, int length) const;
    // The first pixel of `colour` met going left from (x, y), the pixel itself excluded.
    std::optional<int> LeftwardsTo(int x, int y, Rgb colour) const;

private:
    int _width = 0;
    int _height = 0;
    std::vector<std::uint8_t> _rgb;
};

// Where tests keep pictures and other files for a person to look at after the run.
std::filesystem::path TestOutputFolder(const std::string& component);

}  // namespace Orvena::Testing
