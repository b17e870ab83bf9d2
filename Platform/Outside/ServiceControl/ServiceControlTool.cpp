// servicecontrol: the machine's service command. Talks to the service manager of the platform
// root named by PLATFORM_ROOT; prints one line per answer (key=value pairs) and exits with the
// Windows code of the first failure (its low byte when it does not fit, never 0 for a failure).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Services/ServiceChannel.h"
#include "Platform/Windows/Services/ServiceConfig.h"
#include "Platform/Windows/Services/ServiceControl.h"

namespace {

using nlohmann::json;
using namespace Platform;

constexpr const char* kUsage =
    "usage: servicecontrol <command> ...\n"
    "  create <name> <command line> [auto|demand|disabled] [display name]\n"
    "  delete <name>\n"
    "  failure <name> <reset seconds> [restart/<delay ms>|none/<delay ms>]...\n"
    "  start <name> [parameters...]\n"
    "  stop <name> [--wait]\n"
    "  pause|continue|interrogate <name>\n"
    "  control <name> <code>\n"
    "  session <event> <session id|none>    event: a WTS code or connect, disconnect, remoteconnect,\n"
    "                                       remotedisconnect, logon, logoff, lock, unlock, remotecontrol\n"
    "  power <event>                        event: a code or suspend, resume, resumeautomatic, statuschange\n"
    "  device arrival|removal [device name]\n"
    "  shutdown\n"
    "  query [name]\n";

// How long "stop --wait" waits for the service to stop, in the machine's time.
constexpr std::uint64_t kStopWaitMs = 10 * 60 * 1000;

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. Trailing text and
// values above 32 bits are refused, and an overflow is caught too because strtoull then returns
// its maximum. The minus sign needs its own check, since strtoull accepts it and wraps:
// "-18446744073709551615" would come out as 1.
std::optional<DWORD> Number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') return std::nullopt;
    return static_cast<DWORD>(value);
}

// Names win over numbers, and matching is case-sensitive. A word that is neither a listed name nor
// a number gives nullopt, which the callers turn into the usage text.
std::optional<DWORD> Named(const std::string& text, const std::map<std::string, DWORD>& names) {
    if (const auto it = names.find(text); it != names.end()) return it->second;
    return Number(text);
}

// Keeps a name with spaces or quotes readable as one value of the key=value line: a"b\c becomes
// "a\"b\\c", outer quotes included.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// One line: the service (when known), the error, and the status when the answer has one.
DWORD PrintLine(const json& line, const std::string& service) {
    // An answer without an error field counts as success.
    const DWORD error = line.value("error", DWORD{0});
    std::string text;
    if (!service.empty()) text += "service=" + Quoted(service) + " ";
    text += "error=" + std::to_string(error);
    // The status fields may sit in a nested "status" object or directly in the line; both shapes
    // are read through the same variable from here on.
    const json status = line.contains("status") ? line["status"] : line;
    // Without a state the whole status part is left out, so a refusal can be as short as the
    // service name and its error.
    if (status.contains("state")) {
        const DWORD state = status.value("state", DWORD{0});
        text += std::string(" state=") + Services::StateName(state) + " win32=" +
                std::to_string(status.value("win32", DWORD{0})) +
                // Service-specific codes are signed on the service's side (-1 is common).
                " specific=" + std::to_string(static_cast<std::int32_t>(status.value("specific", DWORD{0}))) +
                " accepted=" + std::to_string(status.value("accepted", DWORD{0})) +
                " checkpoint=" + std::to_string(status.value("checkpoint", DWORD{0})) +
                " waithint=" + std::to_string(status.value("waitHint", DWORD{0}));
    }
    // The process id is read from the line itself, not from the nested status.
    if (line.contains("pid")) text += " pid=" + std::to_string(line.value("pid", DWORD{0}));
    std::printf("%s\n", text.c_str());
    return error;
}

// Answers that list services print one line each; the first failure is the result.
DWORD PrintLines(const json& answer) {
    // A failed request has no list to walk, so the answer itself is printed as one line without a
    // service name.
    if (answer.value("error", DWORD{0}) != 0 || !answer.contains("lines")) return PrintLine(answer, "");
    DWORD result = 0;
    // Success that concerned no service still gets a line, so a script can tell it from a missing
    // answer.
    if (answer["lines"].empty()) std::printf("services=0 error=0\n");
    for (const auto& line : answer["lines"]) {
        const DWORD error = PrintLine(line, line.value("service", std::string()));
        // Later lines are still printed after a failure, but they don't replace its code: errors
        // 0, 1061, 1053 give 1061.
        if (result == 0) result = error;
    }
    return result;
}

// An exit status holds one byte, so 1062 (0x426) arrives in the shell as 38 (0x26). The full code
// therefore goes to stderr, which leaves the answer lines on stdout undisturbed.
int Finish(DWORD code) {
    if (code > 255) std::fprintf(stderr, "Exit code %u\n", code);
    return ToExitStatus(code);
}

// Exits with 87, the same code the manager gives for a bad parameter; the usage text on stderr
// tells the two apart.
int Usage() {
    std::fputs(kUsage, stderr);
    return Finish(ERROR_INVALID_PARAMETER);
}

// Commands that concern the whole machine come first, because they have no service name; the rest
// share the name check in the middle. A command with too few arguments fails its own condition and
// falls through to a usage return: "power" ends at the name check, "create X" at the missing
// control code.
int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    const std::string& command = args[0];
    // The count includes the command word, so need(3) means the command and two arguments.
    const auto need = [&args](std::size_t count) { return args.size() >= count; };

    if (command == "query") {
        json request{{"op", "query"}};
        // Without a name the key is left out altogether rather than sent empty.
        if (need(2)) request["name"] = args[1];
        return Finish(PrintLines(Services::AskManager(request)));
    }
    if (command == "shutdown") return Finish(PrintLines(Services::AskManager({{"op", "shutdown"}})));
    if (command == "power" && need(2)) {
        const auto event = Named(args[1], {{"suspend", PBT_APMSUSPEND},
                                           {"resume", PBT_APMRESUMESUSPEND},
                                           {"resumeautomatic", PBT_APMRESUMEAUTOMATIC},
                                           {"statuschange", PBT_APMPOWERSTATUSCHANGE}});
        if (!event) return Usage();
        return Finish(PrintLines(Services::AskManager({{"op", "power"}, {"event", *event}})));
    }
    if (command == "session" && need(3)) {
        // These are the WTS session change codes, so "logon" and "5" ask for the same event.
        const auto event = Named(args[1], {{"connect", 1}, {"disconnect", 2}, {"remoteconnect", 3},
                                           {"remotedisconnect", 4}, {"logon", 5}, {"logoff", 6},
                                           {"lock", 7}, {"unlock", 8}, {"remotecontrol", 9}});
        json request{{"op", "session"}};
        if (!event) return Usage();
        request["event"] = *event;
        // "none": an event without a session record.
        if (args[2] != "none") {
            const auto session = Number(args[2]);
            if (!session) return Usage();
            request["session"] = *session;
        }
        return Finish(PrintLines(Services::AskManager(request)));
    }
    if (command == "device" && need(2)) {
        const auto event = Named(args[1], {{"arrival", DBT_DEVICEARRIVAL}, {"removal", DBT_DEVICEREMOVECOMPLETE}});
        if (!event) return Usage();
        json request{{"op", "device"}, {"event", *event}};
        // With no device given, the request still carries a name in the form of a USB device
        // interface path, with zero vendor and product ids.
        request["device"] = need(3) ? args[2] : std::string("\\\\?\\USB#VID_0000&PID_0000#0#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
        return Finish(PrintLines(Services::AskManager(request)));
    }
    if (!need(2)) return Usage();
    const std::string& name = args[1];

    if (command == "create" && need(3)) {
        // Arguments are positional, so a display name can be given only after a start type.
        // Without one the service starts on demand, and the display name falls back to the service
        // name.
        const auto start = Named(need(4) ? args[3] : "demand", {{"auto", SERVICE_AUTO_START},
                                                                {"demand", SERVICE_DEMAND_START},
                                                                {"disabled", SERVICE_DISABLED}});
        if (!start) return Usage();
        return Finish(PrintLine(Services::AskManager({{"op", "create"},
                                                      {"name", name},
                                                      {"imagePath", args[2]},
                                                      {"start", *start},
                                                      {"displayName", need(5) ? args[4] : name}}),
                                name));
    }
    if (command == "delete") return Finish(PrintLine(Services::AskManager({{"op", "delete"}, {"name", name}}), name));
    if (command == "failure" && need(3)) {
        const auto reset = Number(args[2]);
        if (!reset) return Usage();
        json actions = json::array();
        // Actions are checked completely before anything is sent, so one bad entry leaves the
        // service's settings untouched. "restart/100" splits into "restart" and 100; "restart"
        // without a slash and "restart/" both lack a delay and are refused.
        for (std::size_t i = 3; i < args.size(); ++i) {
            const auto slash = args[i].find('/');
            const auto delay = slash == std::string::npos ? std::nullopt : Number(args[i].substr(slash + 1));
            const std::string type = args[i].substr(0, slash);
            if (!delay || (type != "restart" && type != "none")) return Usage();
            actions.push_back({{"type", type == "restart" ? Services::SC_ACTION_RESTART : Services::SC_ACTION_NONE},
                               {"delayMs", *delay}});
        }
        return Finish(PrintLine(
            Services::AskManager({{"op", "failure"}, {"name", name}, {"reset", *reset}, {"actions", actions}}), name));
    }
    if (command == "start") {
        // The name check above guarantees two arguments, so begin() + 2 is at most end(), and a
        // start without parameters sends an empty list.
        const std::vector<std::string> parameters(args.begin() + 2, args.end());
        return Finish(PrintLine(Services::AskManager({{"op", "start"}, {"name", name}, {"args", parameters}}), name));
    }
    const std::map<std::string, DWORD> controls{{"stop", SERVICE_CONTROL_STOP},
                                                {"pause", SERVICE_CONTROL_PAUSE},
                                                {"continue", SERVICE_CONTROL_CONTINUE},
                                                {"interrogate", SERVICE_CONTROL_INTERROGATE}};
    std::optional<DWORD> code;
    if (const auto it = controls.find(command); it != controls.end()) code = it->second;
    // Just the number format is checked here. Whether the code is allowed is the manager's
    // decision, so 256 is sent and comes back as error 87.
    if (command == "control" && need(3)) code = Number(args[2]);
    // Unknown commands also end here, as they have set no code.
    if (!code) return Usage();
    const DWORD error = PrintLine(Services::AskManager({{"op", "control"}, {"name", name}, {"code", *code}}), name);
    // A refused stop is final and isn't waited for: stopping a stopped service with --wait returns
    // 1062 at once. After an accepted stop the wait prints a second line, and its error becomes
    // the exit code.
    if (error != 0 || command != "stop" || !(need(3) && args[2] == "--wait")) return Finish(error);
    return Finish(PrintLine(
        Services::AskManager({{"op", "wait"}, {"name", name}, {"state", "STOPPED"}, {"timeoutMs", kStopWaitMs}}), name));
}

}  // namespace

// An exception becomes exit code 87 with its message on stderr.
int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "servicecontrol: %s\n", error.what());
        return Finish(ERROR_INVALID_PARAMETER);
    }
}
