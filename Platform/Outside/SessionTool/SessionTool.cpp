// Sets up the user sessions of the machine named by PLATFORM_ROOT (the session table), and
// shows what the session stand-in answers.
//   SessionTool list                                 the machine's user sessions
//   SessionTool add <id> <user id> [name] [display]  adds or replaces a table session
//   SessionTool remove <id>                          removes a table session
//   SessionTool session-of <pid>                     the session of a process
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "Platform/Windows/Sessions/SessionTable.h"

namespace {

namespace Sessions = Platform::Sessions;

std::optional<std::uint32_t> Number(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int Usage() {
    std::cerr << "usage: SessionTool list | add <id> <user id> [name] [display] | remove <id> | session-of <pid>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "list" && argc == 2) {
            std::cout << (Sessions::HasSessionTable() ? "table" : Sessions::LogindRuns() ? "logind" : "none") << "\n";
            for (const auto& session : Sessions::UserSessions()) {
                std::cout << session.id << "\t" << session.userId << "\t" << session.userName << "\t"
                          << session.display << "\n";
            }
            return 0;
        }
        if (command == "add" && argc >= 4 && argc <= 6) {
            const auto id = Number(argv[2]);
            const auto user = Number(argv[3]);
            // Session 0 is the services' session: it never has a user.
            if (!id || !user || *id == 0) return Usage();
            Sessions::PutTableSession({*id, *user, argc > 4 ? argv[4] : "", argc > 5 ? argv[5] : ""});
            return 0;
        }
        if (command == "remove" && argc == 3) {
            const auto id = Number(argv[2]);
            if (!id) return Usage();
            return Sessions::RemoveTableSession(*id) ? 0 : 1;
        }
        if (command == "session-of" && argc == 3) {
            const auto pid = Number(argv[2]);
            if (!pid) return Usage();
            const auto session = Sessions::SessionOfProcess(static_cast<pid_t>(*pid));
            if (!session) {
                std::cerr << "no process " << *pid << "\n";
                return 1;
            }
            std::cout << *session << "\n";
            return 0;
        }
        return Usage();
    } catch (const std::exception& error) {
        std::cerr << "SessionTool: " << error.what() << "\n";
        return 1;
    }
}
