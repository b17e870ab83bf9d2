#pragma once
// A machine with a running service manager, for tests of services: starts the manager program
// in the current platform root, runs the control tool and reads the manager's status record.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Orvena::Testing {

// One answer of the control tool: its exit status and its lines as key=value maps.
struct ToolAnswer {
    int exitStatus = -1;
    std::vector<std::map<std::string, std::string>> lines;
    std::string output;
    // The last line's value of `key`, or "" when there is none.
    std::string operator[](const std::string& key) const;
};

class ServiceMachine {
public:
    // Starts `manager` in the current platform root and waits until it listens. Fails the
    // test (a fatal exception) when it does not come up. On a machine whose clock runs fast,
    // the manager's connect and control waits last their 30 s in real time unless
    // `managerArguments` sets them.
    ServiceMachine(std::filesystem::path manager, std::filesystem::path tool,
                   std::vector<std::string> managerArguments = {});
    // A manager still running gets SIGTERM (a machine shutdown) and, when it does not end in
    // time, SIGKILL.
    ~ServiceMachine();
    ServiceMachine(const ServiceMachine&) = delete;
    ServiceMachine& operator=(const ServiceMachine&) = delete;

    ToolAnswer Tool(const std::vector<std::string>& arguments) const;
    // Waits (through the manager, at most `timeoutMs` of real time, scaled) until `service` is in
    // `state` ("RUNNING", ...); true when it got there.
    bool WaitFor(const std::string& service, const std::string& state, std::uint64_t timeoutMs = 60'000) const;
    // Every line of the manager's record so far, optionally only those of `service`.
    std::vector<nlohmann::json> Record(const std::string& service = "") const;
    // The states that the service reported itself, in order.
    std::vector<std::string> ReportedStates(const std::string& service) const;
    // Waits (at most `timeoutSeconds`, scaled) for the manager to end by itself (after a
    // shutdown); its exit status, or -1.
    int WaitForExit(int timeoutSeconds = 60);

private:
    std::filesystem::path _tool;
    pid_t _pid = -1;
};

}  // namespace Orvena::Testing
