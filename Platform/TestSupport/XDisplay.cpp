#include "Platform/TestSupport/XDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {

namespace {
// Xvfb writes its display number once it accepts connections; a loaded machine can take a
// while.
constexpr int kStartTimeoutMs = 30000;
}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) {
    int pipe[2];
    if (::pipe(pipe) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(pipe[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(pipe[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> arguments = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Forked rather than spawned, so that the server dies with the test process even when that
    // one crashes and never runs this object's destructor (the signal follows the forking thread:
    // tests start displays from their main thread).
    const pid_t parent = ::getpid();
    _server = ::fork();
    if (_server == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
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
    if (number.empty()) {
        ::kill(_server, SIGKILL);
        ::waitpid(_server, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display (is xvfb installed?)");
    }
    _name = ":" + number;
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

bool XvfbDisplay::XdoTool(const std::vector<std::string>& arguments) const {
    return RunProcess("/usr/bin/xdotool", arguments, {{"DISPLAY", _name}}, 30).exitStatus == 0;
}

bool XvfbDisplay::ClickAt(int x, int y) const {
    return XdoTool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

std::filesystem::path TestOutputFolder(const std::string& component) {
    auto folder = std::filesystem::path(ORV_TEST_OUTPUT_DIR) / component;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace Orvena::Testing
