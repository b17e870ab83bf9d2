/*
 * Runs the test server program as a child process and exchanges data with it through files in a
 * temporary folder. The constructor writes the script, spawns the program and polls for the port
 * file, whose appearance is taken as the sign that the server listens. After that SetScript swaps
 * the script file, while Records and WaitForRecords read what the server has recorded. Stop resets
 * _pid, so calling it again does nothing.
 */
#include "Platform/TestSupport/TestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Orvena::Testing {

std::filesystem::path TestServerProgram() {
#ifdef ORV_TEST_SERVER_PROGRAM
    return ORV_TEST_SERVER_PROGRAM;
#else
    throw std::runtime_error("the test server program is not known to this build");
#endif
}

TestServer::TestServer(const TestServerOptions& options) : _options(options) {
    // Before the spawn, so that the script exists when the server first looks for it.
    SetScript(options.script);
    const auto portFile = Folder() / "port";
    std::vector<std::string> arguments{TestServerProgram().string(),
                                       "--script",    (Folder() / "script.json").string(),
                                       "--record",    (Folder() / "record.jsonl").string(),
                                       "--port-file", portFile.string(),
                                       "--address",   options.address};
    if (!options.certificate.empty()) {
        arguments.insert(arguments.end(), {"--certificate", options.certificate.string(), "--key", options.key.string()});
    }
    // These pointers refer to the strings in `arguments`, which must not change until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (Folder() / "server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After the open of descriptor 1, so that error output lands in server.out too and can be
    // quoted when the start fails.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + arguments[0]);

    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(30));
    while (!std::filesystem::exists(portFile)) {
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            // The child has just been reaped, so its number may be given to another process and
            // must not be signalled.
            _pid = -1;
            throw std::runtime_error("the test server ended: " + ReadFile(Folder() / "server.out"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Needed here because the destructor does not run for an object whose constructor
            // throws.
            Stop();
            throw std::runtime_error("the test server did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _port = static_cast<unsigned short>(std::stoul(ReadFile(portFile)));
}

TestServer::~TestServer() { Stop(); }

// Kills without a graceful shutdown, then waits so that no zombie stays. The destructor calls this
// before the _folder member is destroyed, so the server is gone when its files are removed.
void TestServer::Stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
}

std::string TestServer::Url(const std::string& path) const {
    const std::string host = _options.address.find(':') != std::string::npos ? "[" + _options.address + "]" : _options.address;
    return std::string(_options.certificate.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(_port) + path;
}

void TestServer::SetScript(const nlohmann::json& script) {
    const auto temporary = Folder() / "script.json.tmp";
    WriteFile(temporary, script.dump(2));
    // A rename within one folder is atomic, so a server reading the script sees the old text or
    // the new one, never half of it.
    std::filesystem::rename(temporary, Folder() / "script.json");
}

std::vector<nlohmann::json> TestServer::Records() const {
    std::vector<nlohmann::json> records;
    // A record file that does not exist yet reads as empty text and gives an empty list.
    std::ifstream in(Folder() / "record.jsonl", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line without its line feed is still being written (large lines take more than one
    // write): it is left for the next call.
    std::size_t at = 0;
    for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
        // Empty lines are skipped. A complete line that is not valid JSON makes parse throw.
        if (end > at) records.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    }
    return records;
}

// Does not throw on a timeout, so callers must check the size: it can be below `count`, or above
// it. The default of 10 seconds becomes 30 at scale 3.
std::vector<nlohmann::json> TestServer::WaitForRecords(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    auto records = Records();
    while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        records = Records();
    }
    return records;
}

}  // namespace Orvena::Testing
