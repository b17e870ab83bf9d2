#pragma once
// For tests that start programs in sessions of the session stand-in: the running processes that
// the launcher of the current platform root started, and their end.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Windows/Process/ProcessFiles.h"
#include "Platform/Windows/Sessions/SessionTable.h"

namespace Orvena::Testing {

namespace LaunchedProcessesDetail {

// Empty when the process has gone.
inline std::string ReadProcFile(pid_t pid, const char* name) {
    return Platform::ReadProcessFile(pid, name).value_or(std::string());
}

// A child between the launcher's fork and its exec is already recorded in its session, but it
// is still a copy of its starter: same executable, same command line.
inline bool NotYetItsProgram(pid_t pid) {
    const std::string stat = ReadProcFile(pid, "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    pid_t parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent <= 0) return false;
    std::error_code error;
    const auto own = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    const auto starters = std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", error);
    if (error || own != starters) return false;
    return ReadProcFile(pid, "cmdline") == ReadProcFile(parent, "cmdline");
}

}  // namespace LaunchedProcessesDetail

// Processes other than this one that the launcher of this root started and that run their own
// program (a child not yet past its exec is left out); with `program`, only those whose
// executable's file name holds it.
inline std::vector<pid_t> LaunchedProcesses(const std::string& program = {}, bool evenBeforeTheirExec = false) {
    std::vector<pid_t> processes;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid() || !Platform::Sessions::LaunchedHere(pid)) continue;
        std::error_code linkError;
        const auto executable = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (!program.empty() && (linkError || executable.filename().string().find(program) == std::string::npos)) continue;
        if (!evenBeforeTheirExec && LaunchedProcessesDetail::NotYetItsProgram(pid)) continue;
        processes.push_back(pid);
    }
    return processes;
}

// Ends every process the launcher of this root started, those still before their exec
// included, so none outlives its test.
inline void KillLaunchedProcesses() {
    for (const pid_t pid : LaunchedProcesses({}, true)) ::kill(pid, SIGKILL);
}

}  // namespace Orvena::Testing
