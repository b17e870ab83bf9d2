#pragma once
// Another process's files under /proc/<pid>/, read so that a process that ends at any step of
// the read is simply gone: the open finds no file (ENOENT), the read fails (ESRCH), or the
// content comes short or empty. None of these throws; each answers with an empty optional.
// Plain open/read on purpose: a file stream turns a failed read into an exception from deep
// inside the library, whatever its exception mask says.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// The whole content of /proc/<pid>/<name>; nothing when the process is gone or the file
// cannot be read.
std::optional<std::string> ReadProcessFile(pid_t pid, std::string_view name);

// What this platform reads of /proc/<pid>/stat.
struct ProcessStat {
    std::string name;         // the command name between the parentheses (field 2)
    char state = 0;           // field 3: 'R', 'S', ..., 'Z' for a zombie
    pid_t parent = 0;         // field 4
    std::uint64_t threads = 0;    // field 20
    std::uint64_t startTime = 0;  // field 22: clock ticks after boot
};

// /proc/<pid>/stat taken apart; nothing when the process is gone or the line is not whole
// (a read cut short by the process's end).
std::optional<ProcessStat> ReadProcessStat(pid_t pid);
// The same parse over the text of a stat line, for callers that hold it already.
std::optional<ProcessStat> ParseProcessStat(std::string_view text);

// The NUL-separated strings of /proc/<pid>/cmdline or /proc/<pid>/environ; nothing when the
// process is gone.
std::optional<std::vector<std::string>> ReadProcessStrings(pid_t pid, std::string_view name);

}  // namespace Platform
