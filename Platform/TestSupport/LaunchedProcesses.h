#pragma once
// For tests that start programs in sessions of the session stand-in: the running processes that
// the launcher of the current platform root started, and their end.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Windows/Sessions/SessionTable.h"

namespace Orvena::Testing {

// Processes other than this one that the launcher of this root started; with `program`, only
// those whose executable's file name holds it.
inline std::vector<pid_t> LaunchedProcesses(const std::string& program = {}) {
    std::vector<pid_t> processes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid() || !Platform::Sessions::LaunchedHere(pid)) continue;
        std::error_code linkError;
        const auto executable = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (!program.empty() && (linkError || executable.filename().string().find(program) == std::string::npos)) continue;
        processes.push_back(pid);
    }
    return processes;
}

// Ends every process the launcher of this root started, so none outlives its test.
inline void KillLaunchedProcesses() {
    for (const pid_t pid : LaunchedProcesses()) ::kill(pid, SIGKILL);
}

}  // namespace Orvena::Testing
