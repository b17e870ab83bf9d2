/*
 * Answers which user sessions exist and which session a process belongs to, from files under the
 * platform root or from logind. A table file, once present, replaces logind entirely, even when it
 * lists no session. Changes to the table read it whole, edit the list in memory and put a new file
 * in place by a rename, so readers see the old or the new table. Process records are written the
 * same way and count only while the process's start time still matches.
 */
#include "Platform/Windows/Sessions/SessionTable.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef ORV_HAVE_SD_LOGIN
#include <systemd/sd-login.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "Platform/Windows/Process/ProcessFiles.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Platform::Sessions {
namespace {

namespace fs = std::filesystem;

// Serialises this process's rewrites of the table (other processes: the rename is atomic).
std::mutex g_tableMutex;

fs::path SessionsFolder() { return Root() / "sessions"; }
fs::path TablePath() { return SessionsFolder() / "table"; }
fs::path RecordsFolder() { return SessionsFolder() / "processes"; }

// The whole text must be a decimal number that fits 32 bits: "12" gives 12, while "", "c1", "12x",
// "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> ParseId(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Field 22 of /proc/<pid>/stat: the process's start time, which tells a reused id apart;
// nothing when the process is gone.
std::optional<std::string> StartTime(pid_t pid) {
    const auto stat = ReadProcessStat(pid);
    if (!stat) return std::nullopt;
    return std::to_string(stat->startTime);
}

// Writes `content` to `path` whole or not at all, readable by every account.
void ReplaceFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms(0755));
    // The temporary file lies in the target's own folder because a rename is atomic only within
    // one file system. The process id in its name keeps two processes from writing into the same
    // temporary file.
    const fs::path temporary = path.string() + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // Flushing before the check brings a full disk or similar failure to light here, while the
        // old file is still in place.
        out.flush();
        if (!out) throw std::runtime_error("Unable to write " + temporary.string());
    }
    // The mode is set before the rename, so no reader meets the new file with the narrower mode a
    // umask may have given it.
    fs::permissions(temporary, fs::perms(0644));
    fs::rename(temporary, path);
}

// A record holds "<start time> <session>". With "5000 3" recorded for process 42, the answer is 3
// while process 42 has start time 5000; if a later process 42 started at 9000, the record is
// ignored.
std::optional<std::uint32_t> RecordedSession(pid_t pid) {
    std::ifstream in(RecordsFolder() / std::to_string(pid));
    std::string started;
    std::string session;
    if (!(in >> started >> session)) return std::nullopt;
    const auto now = StartTime(pid);
    if (!now || *now != started) return std::nullopt;
    return ParseId(session);
}

#ifdef ORV_HAVE_SD_LOGIN
// Leaves userName empty, which means the account name of the user id. A session whose user cannot
// be read, for instance because it has just ended, is left out; a missing display just leaves that
// field empty.
std::optional<SessionEntry> LogindSession(const char* name) {
    const auto id = ParseId(name);
    if (!id || *id == 0) return std::nullopt;  // "c1" and the like have no number to give
    SessionEntry entry;
    entry.id = *id;
    uid_t uid = 0;
    if (sd_session_get_uid(name, &uid) < 0) return std::nullopt;
    entry.userId = static_cast<std::uint32_t>(uid);
    char* display = nullptr;
    if (sd_session_get_display(name, &display) >= 0 && display != nullptr) entry.display = display;
    std::free(display);
    return entry;
}
#endif

}  // namespace

// The error_code form makes a missing or unreachable table answer false instead of throwing.
bool HasSessionTable() {
    std::error_code error;
    return fs::is_regular_file(TablePath(), error);
}

bool LogindRuns() {
#ifdef ORV_HAVE_SD_LOGIN
    // What sd-login itself asks: logind keeps its seats there while it runs.
    std::error_code error;
    // With a null list sd_get_sessions just returns the count, so a logind without sessions also
    // gives false. Callers then report no user sessions and place processes in session 0, as they
    // would without logind.
    return fs::exists("/run/systemd/seats/", error) && sd_get_sessions(nullptr) > 0;
#else
    return false;
#endif
}

// A table that is missing or cannot be opened gives an empty list, not an error.
std::vector<SessionEntry> ReadSessionTable() {
    std::vector<SessionEntry> sessions;
    std::ifstream in(TablePath());
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        // getline yields no field after a final tab: "3\t1000\t\t" splits into "3", "1000" and "".
        // Padding to four makes the display empty and keeps the indexes below in range.
        fields.resize(std::max<std::size_t>(fields.size(), 4));
        const auto id = ParseId(fields[0]);
        const auto user = ParseId(fields[1]);
        // A line that names no session or user is no session.
        if (!id || !user || *id == 0) continue;
        sessions.push_back(SessionEntry{*id, *user, fields[2], fields[3]});
    }
    return sessions;
}

void WriteSessionTable(const std::vector<SessionEntry>& sessions) {
    std::string content;
    for (const auto& session : sessions) {
        for (const std::string& text : {session.userName, session.display}) {
            // These two characters separate fields and lines in the file. As the check comes
            // before ReplaceFile, a bad entry leaves the existing table untouched.
            if (text.find_first_of("\t\n") != std::string::npos) {
                throw std::runtime_error("A session's user name or display holds a tab or a line break");
            }
        }
        content += std::to_string(session.id) + "\t" + std::to_string(session.userId) + "\t" + session.userName +
                   "\t" + session.display + "\n";
    }
    ReplaceFile(TablePath(), content);
}

void PutTableSession(const SessionEntry& session) {
    // The lock spans both the read and the write; otherwise two threads could start from the same
    // list and the later write would drop the earlier one's change.
    std::lock_guard lock(g_tableMutex);
    auto sessions = ReadSessionTable();
    // Erasing first keeps one entry per id, and the sort below keeps the table in id order.
    std::erase_if(sessions, [&](const SessionEntry& entry) { return entry.id == session.id; });
    sessions.push_back(session);
    std::sort(sessions.begin(), sessions.end(),
              [](const SessionEntry& a, const SessionEntry& b) { return a.id < b.id; });
    WriteSessionTable(sessions);
}

bool RemoveTableSession(std::uint32_t id) {
    std::lock_guard lock(g_tableMutex);
    auto sessions = ReadSessionTable();
    const auto removed = std::erase_if(sessions, [&](const SessionEntry& entry) { return entry.id == id; });
    // Taking out the last session leaves an empty table, not a missing one, so the machine then
    // has no user sessions and does not go back to logind.
    WriteSessionTable(sessions);
    return removed > 0;
}

std::vector<SessionEntry> UserSessions() {
    if (HasSessionTable()) return ReadSessionTable();
    std::vector<SessionEntry> sessions;
#ifdef ORV_HAVE_SD_LOGIN
    if (!LogindRuns()) return sessions;
    char** names = nullptr;
    // The caller owns the array and each name in it, so both are freed. A negative count means
    // failure: the loop is skipped and the list stays empty.
    const int count = sd_get_sessions(&names);
    for (int i = 0; i < count; ++i) {
        if (auto entry = LogindSession(names[i])) sessions.push_back(*entry);
        std::free(names[i]);
    }
    std::free(names);
    std::sort(sessions.begin(), sessions.end(), [](const SessionEntry& a, const SessionEntry& b) { return a.id < b.id; });
#endif
    return sessions;
}

std::optional<SessionEntry> FindSession(std::uint32_t id) {
    for (const auto& session : UserSessions()) {
        if (session.id == id) return session;
    }
    return std::nullopt;
}

// Call this while the process exists, since its start time is part of the record; otherwise it
// throws and writes nothing.
void RecordProcessSession(pid_t pid, std::uint32_t session) {
    const auto started = StartTime(pid);
    if (!started) throw std::runtime_error("No process " + std::to_string(pid) + " to record");
    ReplaceFile(RecordsFolder() / std::to_string(pid), *started + " " + std::to_string(session) + "\n");
}

bool LaunchedHere(pid_t pid) { return RecordedSession(pid).has_value(); }

bool OnThisMachine(pid_t pid) {
    if (LaunchedHere(pid)) return true;
    const auto environment = ReadProcessStrings(pid, "environ");
    if (!environment) return false;
    // The "=" is part of the prefix, so a variable whose name merely begins the same way does not
    // match.
    const std::string name = std::string(kPlatformRootVariable) + "=";
    for (const std::string& entry : *environment) {
        if (!entry.starts_with(name)) continue;
        std::error_code error;
        // Compares the folders themselves, not their spelling, so a path through a symbolic link
        // matches too. A folder that cannot be examined gives false.
        return fs::equivalent(entry.substr(name.size()), Root(), error);
    }
    return false;
}

// The record comes first, then logind if no table replaces it, then 0. Nothing is returned just
// for an id that is not positive or has no running process.
std::optional<std::uint32_t> SessionOfProcess(pid_t pid) {
    if (pid <= 0 || !StartTime(pid)) return std::nullopt;
    if (const auto recorded = RecordedSession(pid)) return recorded;
#ifdef ORV_HAVE_SD_LOGIN
    if (!HasSessionTable() && LogindRuns()) {
        char* name = nullptr;
        std::optional<std::uint32_t> id;
        if (sd_pid_get_session(pid, &name) >= 0 && name != nullptr) id = ParseId(name);
        std::free(name);
        // A logind session without a plain number, such as "c1", falls through to session 0.
        if (id) return id;
    }
#endif
    return 0u;
}

// An account that does not exist and a lookup that fails both give an empty name.
std::string AccountName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

}  // namespace Platform::Sessions
