#pragma once
// Helpers every test uses: a fresh machine per test, child processes with their output, and the
// one scale of every wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Orvena::Testing {

// A fresh platform root in a new temporary folder, installed as PLATFORM_ROOT for the scope's
// lifetime. The folder is removed at the end of the scope; the previous value comes back.
class ScopedPlatformRoot {
public:
    ScopedPlatformRoot();
    ~ScopedPlatformRoot();
    ScopedPlatformRoot(const ScopedPlatformRoot&) = delete;
    ScopedPlatformRoot& operator=(const ScopedPlatformRoot&) = delete;

    const std::filesystem::path& Path() const { return _path; }

private:
    std::filesystem::path _path;
    std::optional<std::string> _previous;
};

// The process's current folder as it was when the object was made comes back when it goes: a
// test that moves into its machine's folders leaves the next test where it started.
class RestoredCurrentFolder {
public:
    RestoredCurrentFolder() : _folder(std::filesystem::current_path()) {}
    ~RestoredCurrentFolder() {
        std::error_code ignored;
        std::filesystem::current_path(_folder, ignored);
    }
    RestoredCurrentFolder(const RestoredCurrentFolder&) = delete;
    RestoredCurrentFolder& operator=(const RestoredCurrentFolder&) = delete;

private:
    std::filesystem::path _folder;
};

// A new empty temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return _path; }

private:
    std::filesystem::path _path;
};

// How many times the bound a wait is written with (what a quiet machine needs, generously) a
// test waits: the whole number in ORV_TEST_WAIT_SCALE (1 to 99), or 3 when it is unset or
// unreadable, enough for a machine loaded three times past its cores. A bound only ends a wait
// that has failed, so a larger scale costs nothing while the tests pass; 1 makes a failing test
// of a quiet machine give up sooner.
int WaitScale();

// `quiet`, the bound a wait is written with, times the scale.
std::chrono::milliseconds Scaled(std::chrono::milliseconds quiet);

// Polls `condition` every `interval` until it holds (true) or Scaled(`limit`) of real time has
// passed (false). Tests wait for what they expect through it: the bound catches a hang or lost
// work, never slowness.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(1));

struct ProcessResult {
    int exitStatus = -1;   // the exit status, or -1 when the process did not exit normally
    int signal = 0;        // the signal that ended it, or 0
    std::string output;    // standard output and standard error, interleaved
    bool timedOut = false;
};

// Runs `program` with `arguments` (no shell), the current environment plus `environment`,
// and waits at most `timeoutSeconds` (scaled); a process still running then is killed.
ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {}, int timeoutSeconds = 60);

// Installs the command interpreter stand-in as C:\Windows\System32\cmd.exe of the current
// platform root (a copy, so the root is a machine of its own); returns the installed file.
std::filesystem::path InstallCommandInterpreter();

// A loopback port nobody listens on now, for a service a test starts: kept for this process until
// it ends (no other test process is handed it), and outside the range the kernel gives sockets
// that connect or bind without a port, so that it stays free while the service starts.
std::uint16_t FreeLoopbackPort();

// A socket listening on 127.0.0.1 at a port the kernel picked, for a test's own server (a proxy,
// a peer): the caller owns and closes `socket`. Throws when it cannot listen.
struct LoopbackListener {
    int socket = -1;
    std::uint16_t port = 0;
};
LoopbackListener ListenOnLoopback(int backlog);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace Orvena::Testing
