#pragma once
// Thread-level services of the common library.
#include <string>

namespace Orvena::Common {

// Names the calling thread for the system's tools (the kernel keeps 15 characters).
void SetThreadName(const std::string& name);

// Every thread the agent starts calls this first. A crash (a fatal signal) in any thread then
// writes the thread's name and a stack trace to the log file before the process ends. Where a
// sanitizer already handles those signals it keeps them.
void SetThreadUnhandleCallback();

// Ends other agent processes of this machine (same executable, same platform root) so that
// only this one works on its files.
void CloseOtherAgentProcess();

// Ends the process with `code` after the exit handlers have run.
[[noreturn]] void ExitCurrentProcess(int code);

}  // namespace Orvena::Common
