/*
 * Spawns a service manager process and lets a test drive it by direct requests, by runs of the
 * control tool and through the status record file. The constructor returns only after a query was
 * answered without error, so the other methods start from a manager that has been up. The methods
 * share _pid: WaitForExit sets it to -1 once it has reaped the child, and later waits and the
 * destructor then leave the process id alone. Limits meant as real time are multiplied by the
 * machine's clock speed before they reach the manager.
 */
#include "Platform/TestSupport/ServiceMachine.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Services/ServiceChannel.h"
#include "Platform/Windows/System/Clock.h"

extern char** environ;

namespace Orvena::Testing {
namespace {

// A quoted value may hold spaces, and a backslash in it takes the next character literally:
// name="a \"b\"" error=0 gives name the text a "b" and error the text 0. A repeated key keeps its
// last value, and parsing ends at the first rest of the line without an equals sign.
std::map<std::string, std::string> ParseLine(const std::string& line) {
    std::map<std::string, std::string> values;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const auto eq = line.find('=', i);
        if (eq == std::string::npos) break;
        const std::string key = line.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < line.size() && line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i];
            }
            // Steps over the closing quote. When the quote is never closed, i ends past the size,
            // which still ends the outer loop.
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') value += line[i++];
        }
        values[key] = value;
    }
    return values;
}

// How many times faster than real time the machine's clock runs (1 when it is not sped up).
std::uint64_t MachineSpeed() {
    std::ifstream file(Platform::ClockSpeedSettingPath());
    std::uint64_t speed = 0;
    // A missing file, unreadable text, 0 and 1 all give 1, so callers can multiply by the result
    // without a check.
    return (file >> speed) && speed > 1 ? speed : 1;
}

bool HasOption(const std::vector<std::string>& arguments, const std::string& prefix) {
    for (const auto& argument : arguments) {
        if (argument.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

std::string ToolAnswer::operator[](const std::string& key) const {
    if (lines.empty()) return "";
    const auto it = lines.back().find(key);
    return it == lines.back().end() ? "" : it->second;
}

ServiceMachine::ServiceMachine(std::filesystem::path manager, std::filesystem::path tool,
                               std::vector<std::string> managerArguments)
    : _tool(std::move(tool)) {
    // On a sped-up machine the manager's 30 s for a program to connect or a handler to answer
    // would be a second or two of real time, which a sanitizer build on a busy machine can need
    // just to start: unless the test sets them, they last 30 s of real time.
    if (const std::uint64_t speed = MachineSpeed(); speed > 1) {
        for (const char* option : {"--connect-wait=", "--control-wait="}) {
            // At speed 20 this adds 600, since 600 s of the machine's clock pass in 30 s of real
            // time. Each option is checked separately, so a test can set one and leave the other.
            if (!HasOption(managerArguments, option)) managerArguments.push_back(option + std::to_string(30 * speed));
        }
    }
    std::string program = manager.string();
    // The pointers go into the strings' own buffers, so program and managerArguments must not
    // change between here and the spawn.
    std::vector<char*> argv{program.data()};
    for (std::string& argument : managerArguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    const auto until = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < until) {
        // An answer without an error field counts as 1, which means not ready, and the query is
        // repeated.
        if (Platform::Services::AskManager({{"op", "query"}}).value("error", 1) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the service manager did not come up");
}

ServiceMachine::~ServiceMachine() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    // WaitForExit also returns -1 for a manager ended by a signal. Only a timeout leaves _pid
    // positive, so SIGKILL never goes to an id that was already reaped.
    if (WaitForExit(60) == -1 && _pid > 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
}

int ServiceMachine::WaitForExit(int timeoutSeconds) {
    if (_pid <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(timeoutSeconds));
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            // Once reaped, the id may be reused by another process, so it must be forgotten here.
            _pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

ToolAnswer ServiceMachine::Tool(const std::vector<std::string>& arguments) const {
    const ProcessResult result = RunProcess(_tool, arguments, {}, 600);
    ToolAnswer answer;
    answer.exitStatus = result.exitStatus;
    answer.output = result.output;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // Only lines with an error field become maps; other text stays in output alone.
        if (line.find("error=") != std::string::npos) answer.lines.push_back(ParseLine(line));
    }
    return answer;
}

bool ServiceMachine::WaitFor(const std::string& service, const std::string& state, std::uint64_t timeoutMs) const {
    // The manager waits on the machine's clock; the test means time it may really take.
    const std::uint64_t limit = static_cast<std::uint64_t>(Scaled(std::chrono::milliseconds(timeoutMs)).count());
    const auto answer = Platform::Services::AskManager(
        {{"op", "wait"}, {"name", service}, {"state", state}, {"timeoutMs", limit * MachineSpeed()}});
    return answer.value("error", 1) == 0;
}

std::vector<nlohmann::json> ServiceMachine::Record(const std::string& service) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(Platform::Services::StatusRecordPath());
    for (std::string line; std::getline(in, line);) {
        auto json = nlohmann::json::parse(line, nullptr, false);
        // A line that is not complete JSON, such as one still being written, is skipped instead of
        // throwing.
        if (json.is_discarded()) continue;
        if (service.empty() || json.value("service", "") == service) lines.push_back(std::move(json));
    }
    return lines;
}

std::vector<std::string> ServiceMachine::ReportedStates(const std::string& service) const {
    std::vector<std::string> states;
    for (const auto& line : Record(service)) {
        if (line.value("event", "") == "status") states.push_back(Platform::Services::StateName(line.value("state", 0u)));
    }
    return states;
}

}  // namespace Orvena::Testing
