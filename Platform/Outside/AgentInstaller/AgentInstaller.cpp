// The agent installer's stand-in: a bootstrapper that takes the silent-installation command
// line of the self-update,
//   "<installer>" /s /V"/qn /norestart NAME=value ... /lv \"<log file>\""
// records what it received, writes its log and ends with the exit code a test chose. It
// installs nothing.
//
// Configuration (<root>/outside/AgentInstaller.json, read at start):
//   "exitCode"     the code to end with (default 0)
//   "waitForFile"  a path: run until it exists (at most "waitSeconds", default 120)
// Each run appends one line to <root>/outside/AgentInstaller.calls.jsonl, before it writes the
// log or waits: "arguments" (as the program received them), "pid", "sessionId" (the process's
// session), "options" ("/qn", "/norestart", ...), "properties" (name to value) and "log".
// A command line it cannot read is recorded with "error" and ends with 1639.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/Windows/Process/ExitStatus.h"

namespace {

constexpr int kInvalidCommandLine = 1639;

// The text the bootstrapper hands on to the installation engine, split as the engine splits
// its own: blanks separate words outside double quotes, and the quotes are dropped.
std::vector<std::string> SplitEngineText(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

struct Request {
    std::vector<std::string> options;
    nlohmann::json properties = nlohmann::json::object();
    std::string log;
    std::string error;
};

Request Read(const std::vector<std::string>& arguments) {
    Request request;
    if (arguments.size() != 2 || arguments[0] != "/s" || arguments[1].rfind("/V", 0) != 0) {
        request.error = "expected /s and /V<engine command line>";
        return request;
    }
    const auto words = SplitEngineText(arguments[1].substr(2));
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "/lv") {
            if (i + 1 == words.size()) {
                request.error = "/lv without a log file";
                return request;
            }
            request.log = words[++i];
        } else if (!word.empty() && word[0] == '/') {
            request.options.push_back(word);
        } else if (const auto equals = word.find('='); equals != std::string::npos && equals != 0) {
            request.properties[word.substr(0, equals)] = word.substr(equals + 1);
        } else {
            request.error = "unexpected word: " + word;
            return request;
        }
    }
    return request;
}

void WriteLog(const Request& request) {
    if (request.log.empty()) return;
    std::ofstream log(request.log, std::ios::trunc);
    log << "=== Verbose logging started by the agent installer ===\n";
    for (const auto& option : request.options) log << "Option: " << option << '\n';
    for (const auto& [name, value] : request.properties.items()) {
        log << "Property(S): " << name << " = " << value.get<std::string>() << '\n';
    }
    log << "=== Logging stopped ===\n";
}

void WaitIfTold(const nlohmann::json& configuration) {
    const std::string file = configuration.value("waitForFile", "");
    if (file.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(configuration.value("waitSeconds", 120));
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Orvena::Outside::COutsideFake fake("AgentInstaller");
    const nlohmann::json configuration = fake.Configuration();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const Request request = Read(arguments);

    nlohmann::json call = {{"arguments", arguments},
                           {"pid", ::getpid()},
                           {"sessionId", ::getsid(0)},
                           {"options", request.options},
                           {"properties", request.properties},
                           {"log", request.log}};
    if (!request.error.empty()) call["error"] = request.error;
    fake.LogCall(call);
    if (!request.error.empty()) return Platform::PrepareExit(kInvalidCommandLine);

    WriteLog(request);
    WaitIfTold(configuration);
    return Platform::PrepareExit(configuration.value("exitCode", 0));
}
