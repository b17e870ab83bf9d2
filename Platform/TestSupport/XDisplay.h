#pragma once
// A virtual X display of a test's own, so that window tests can run side by side: an Xvfb
// server on a free display number, made the process's DISPLAY while it lives, with screenshots
// (ImageMagick's import) and pointer input (xdotool) on it.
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

// Where tests keep pictures and other files for a person to look at after the run.
std::filesystem::path TestOutputFolder(const std::string& component);

}  // namespace Orvena::Testing
