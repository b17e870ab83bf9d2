/*
 * Runs commands, reads environment variables and sends WMI queries. Both wrapper classes pass
 * commands to the same runner, which starts the program directly and collects its output through a
 * pipe. The WMI connection is the only state: the first query creates it, later ones reuse it, and
 * its owner deletes it.
 */
#include "Platform/AgentCommon/SystemWrapper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/WideText.h"

extern char** environ;

namespace Orvena::Common {

// Blocks until the command has closed its output and exited. The exit status is not reported, and
// standard error is left as inherited.
std::string CommandRunner::ExecCommand(const std::string& command) {
    std::vector<std::string> arguments;
    for (const auto& argument : Platform::CommandLineToArgv(Platform::FromUtf8(command))) {
        arguments.push_back(Platform::ToUtf8(argument));
    }
    if (arguments.empty()) return {};
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, which must not change until the spawn
    // is done.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipe[2];
    // Close-on-exec keeps the pipe out of other programs started meanwhile; a write end held there
    // would delay the end of the output.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: the pipe must become descriptor 1 before everything from
    // 3 up is closed.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    // A command that reads its input gets end of file at once instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A library's descriptor without close-on-exec is not the command's.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t count;
        // Reading ends only when no write end is open, which is why this process closes its own
        // copy first. An interrupted read is repeated.
        while ((count = ::read(pipe[0], buffer, sizeof(buffer))) > 0 || (count < 0 && errno == EINTR)) {
            if (count > 0) output.append(buffer, static_cast<std::size_t>(count));
        }
        // Waiting comes after reading, since a command that fills the pipe could not exit until it
        // was drained. It also reaps the child, so no zombie remains.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipe[0]);
    return output;
}

SystemWrapper::SystemWrapper() = default;

// Ownership moves with the pointer; clearing the source keeps the connection from being deleted
// twice.
SystemWrapper::SystemWrapper(SystemWrapper&& other) noexcept : _services(other._services) { other._services = nullptr; }

SystemWrapper& SystemWrapper::operator=(SystemWrapper&& other) noexcept {
    if (this != &other) {
        delete _services;
        _services = other._services;
        other._services = nullptr;
    }
    return *this;
}

SystemWrapper::~SystemWrapper() { delete _services; }

std::string SystemWrapper::RunCommand(const std::string& command) { return CommandRunner::ExecCommand(command); }

std::string SystemWrapper::GetEnvironmentVar(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return value != nullptr ? value : "";
}

std::unique_ptr<WbemEnumObject> SystemWrapper::RunWmiQuery(const std::wstring& query) {
    if (_services == nullptr) _services = new WbemServices();
    auto enumerator = std::make_unique<WbemEnumObject>(_services->ExecQuery(
        query, WbemServices::WBEM_FLAG_FORWARD_ONLY | WbemServices::WBEM_FLAG_RETURN_IMMEDIATELY));
    // A refused query shows as an enumerator without a pointer, which callers receive as null.
    if (enumerator->Pointer() == nullptr) return nullptr;
    return enumerator;
}

std::string CommandLineWrapper::RunCommand(const std::string& command) { return CommandRunner::ExecCommand(command); }

std::unique_ptr<ICommandLineWrapper> CreateCommandLineWrapper() { return std::make_unique<CommandLineWrapper>(); }

std::string Win32StringToUtf8(const std::wstring& text) { return Platform::ToUtf8(text); }

}  // namespace Orvena::Common
