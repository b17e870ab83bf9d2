/*
 * Runs a private Xvfb server for a test, points DISPLAY at it, drives it with command-line tools
 * and searches its screenshots by colour. The constructor forks the server, reads the display
 * number from a pipe and swaps DISPLAY; the destructor restores the old value, then ends and reaps
 * the server. A saved screenshot goes through Picture::Load into raw RGB bytes, which the searches
 * read through At, so positions found in it can go to ClickAt. DISPLAY belongs to the whole
 * process, so displays that overlap in time must be destroyed in reverse order of their making.
 */
#include "Platform/TestSupport/XDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {

namespace {
// Xvfb writes its display number once it accepts connections; a loaded machine can take a
// while.
constexpr int kStartTimeoutMs = 30000;

// The next number of a PPM header, past blanks and comments; -1 when there is none.
int HeaderNumber(std::istream& in) {
    // peek leaves the character in the stream, so the first digit is still there for the
    // extraction below.
    for (int c = in.peek(); c != EOF; c = in.peek()) {
        if (c == '#') {
            std::string comment;
            std::getline(in, comment);
        } else if (std::isspace(c)) {
            in.get();
        } else {
            break;
        }
    }
    int value = -1;
    // A failed extraction can store 0 in value, so -1 is returned explicitly.
    if (!(in >> value)) return -1;
    return value;
}
}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) {
    int pipe[2];
    if (::pipe(pipe) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(pipe[0], F_SETFD, FD_CLOEXEC);
    // Only the read end is close-on-exec: the write end must survive the exec, where the server
    // finds it by this number.
    const std::string fd = std::to_string(pipe[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> arguments = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must stay unchanged until the exec.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Forked rather than spawned, so that the server dies with the test process even when that
    // one crashes and never runs this object's destructor (the signal follows the forking thread:
    // tests start displays from their main thread).
    const pid_t parent = ::getpid();
    _server = ::fork();
    if (_server == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id shows that.
        if (::getppid() != parent) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    if (_server < 0) {
        ::close(pipe[0]);
        throw std::runtime_error("Xvfb could not be started");
    }
    std::string number;
    // The parent's write end is closed by now, so a child that exits without writing gives end of
    // file at once instead of a full timeout. "99\n" leaves "99" in number.
    for (;;) {
        pollfd wait{pipe[0], POLLIN, 0};
        if (::poll(&wait, 1, kStartTimeoutMs) <= 0) break;
        char c = 0;
        const ssize_t count = ::read(pipe[0], &c, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || c == '\n') break;
        number.push_back(c);
    }
    ::close(pipe[0]);
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    if (number.empty()) {
        ::kill(_server, SIGKILL);
        ::waitpid(_server, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display (is xvfb installed?)");
    }
    _name = ":" + number;
    // Stays empty when DISPLAY was unset, which tells the destructor to unset it again.
    if (const char* previous = std::getenv("DISPLAY")) _previous = previous;
    ::setenv("DISPLAY", _name.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
    if (_previous) {
        ::setenv("DISPLAY", _previous->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    ::kill(_server, SIGTERM);
    while (::waitpid(_server, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool XvfbDisplay::Screenshot(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    const auto result = RunProcess("/usr/bin/import", {"-display", _name, "-window", "root", file.string()}, {}, 60);
    return result.exitStatus == 0 && std::filesystem::exists(file);
}

// DISPLAY is passed explicitly, so the tool reaches this server even if another display has since
// changed the process's variable.
bool XvfbDisplay::XdoTool(const std::vector<std::string>& arguments) const {
    return RunProcess("/usr/bin/xdotool", arguments, {{"DISPLAY", _name}}, 30).exitStatus == 0;
}

bool XvfbDisplay::ClickAt(int x, int y) const {
    return XdoTool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

Picture Picture::Load(const std::filesystem::path& file) {
    // ImageMagick turns it into a binary PPM: three bytes a pixel after a short text header.
    TempDir folder;
    const auto raw = folder.Path() / "picture.ppm";
    if (RunProcess("/usr/bin/convert", {file.string(), "-depth", "8", "ppm:" + raw.string()}, {}, 60).exitStatus != 0) {
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    std::string magic;
    if (!(in >> magic) || magic != "P6") return {};
    const int width = HeaderNumber(in);
    const int height = HeaderNumber(in);
    const int maximum = HeaderNumber(in);
    if (width <= 0 || height <= 0 || maximum != 255) return {};
    in.get();  // the one blank before the pixels
    // Stream buffer iterators take every byte as it is; formatted reading would drop pixels whose
    // value is that of a blank.
    std::vector<std::uint8_t> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A 1024 × 768 picture needs 2359296 bytes. The casts come before the multiplication so that
    // it is not done in int.
    if (pixels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) return {};
    Picture picture;
    picture._width = width;
    picture._height = height;
    picture._rgb = std::move(pixels);
    return picture;
}

// Outside the picture this gives black, the same value as a black pixel. With width 1024, (2, 1)
// starts at byte (1024 + 2) * 3 = 3078.
Rgb Picture::At(int x, int y) const {
    if (x < 0 || y < 0 || x >= _width || y >= _height) return {};
    const std::size_t offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(_width) + static_cast<std::size_t>(x)) * 3;
    return {_rgb[offset], _rgb[offset + 1], _rgb[offset + 2]};
}

std::optional<ScreenRect> Picture::BoundsOf(Rgb colour) const {
    // The starting values lie outside the picture, so the first match sets all four edges and
    // right stays -1 when there is none.
    int left = _width, top = _height, right = -1, bottom = -1;
    for (int y = 0; y < _height; ++y) {
        for (int x = 0; x < _width; ++x) {
            if (!(At(x, y) == colour)) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return std::nullopt;
    return ScreenRect{left, top, right - left + 1, bottom - top + 1};
}

std::optional<ScreenRect> Picture::OutlineOf(Rgb colour, int length) const {
    int left = _width, top = -1, right = -1, bottom = -1;
    for (int y = 0; y < _height; ++y) {
        for (int x = 0; x < _width;) {
            int end = x;
            while (end < _width && At(end, y) == colour) ++end;
            // end is one past the run: pixels 10 to 14 give end 15, a length of 5 and a right edge
            // of 14.
            if (end - x >= length) {
                if (top < 0) top = y;
                bottom = y;
                left = std::min(left, x);
                right = std::max(right, end - 1);
            }
            // A pixel of another colour leaves end at x, so x must still move by one or the loop
            // would not finish.
            x = end > x ? end : x + 1;
        }
    }
    if (top < 0) return std::nullopt;
    return ScreenRect{left, top, right - left + 1, bottom - top + 1};
}

std::optional<int> Picture::LeftwardsTo(int x, int y, Rgb colour) const {
    // An x past the right edge starts at the last column; an x of 0 starts at -1 and finds
    // nothing.
    for (int column = std::min(x, _width) - 1; column >= 0; --column) {
        if (At(column, y) == colour) return column;
    }
    return std::nullopt;
}

std::filesystem::path TestOutputFolder(const std::string& component) {
    auto folder = std::filesystem::path(ORV_TEST_OUTPUT_DIR) / component;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace Orvena::Testing
