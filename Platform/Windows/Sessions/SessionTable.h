#pragma once
// Where this machine's user sessions come from, and what the launcher recorded about the
// processes it started in them.
//
// - A machine whose platform root holds a session table ("sessions/table") has exactly the
//   sessions listed there: test machines, and machines set up with the session tool. The table
//   is one line per session, "<id>\t<user id>\t<user name>\t<display>", written only by the
//   root's owner (the service's account) and readable by every account.
// - Otherwise the sessions are logind's (libsystemd sd-login) where it runs: sessions whose id
//   is a number, with their user and X display; none where it does not run.
// - Session 0 is the services' session: it has no user and is always there.
// - A process's session is what the launcher recorded when it started the process in a
//   session ("sessions/processes/<pid>", kept with the process's start time so a reused
//   process id is never mistaken for it), else logind's session of the process, else 0.
//   Never what the process itself claims.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Sessions {

struct SessionEntry {
    std::uint32_t id = 0;
    std::uint32_t userId = 0;
    // Empty: the account name of userId, when it has one.
    std::string userName;
    // The X display of the session (DISPLAY), or empty.
    std::string display;
    bool operator==(const SessionEntry&) const = default;
};

// The sessions of this machine with users (session 0 not among them).
std::vector<SessionEntry> UserSessions();
std::optional<SessionEntry> FindSession(std::uint32_t id);
// True when the platform root has a session table.
bool HasSessionTable();
// True when logind answers for this machine's sessions.
bool LogindRuns();

// The session table; writing it makes the machine use it. Throws std::runtime_error.
std::vector<SessionEntry> ReadSessionTable();
void WriteSessionTable(const std::vector<SessionEntry>& sessions);
// Adds or replaces one session; removes one (false when it was not there).
void PutTableSession(const SessionEntry& session);
bool RemoveTableSession(std::uint32_t id);

// The launcher's record of `pid` started in `session`.
void RecordProcessSession(pid_t pid, std::uint32_t session);
// The process's session as described above; nothing when the process does not exist.
std::optional<std::uint32_t> SessionOfProcess(pid_t pid);
// True when the launcher of this platform root started the running process `pid`.
bool LaunchedHere(pid_t pid);
// True when `pid` belongs to this machine: launched here, or started with this platform root
// in its environment (reading another account's environment needs the service's privilege).
bool OnThisMachine(pid_t pid);

// The account name of a user id; empty when it has none.
std::string AccountName(uid_t uid);

}  // namespace Platform::Sessions
