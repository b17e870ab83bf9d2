#pragma once
// Starting a process and waiting for it.
#include <cstdint>

#include "NativeFramework/KVCore/KVCore/TimeSpan.h"
#include "Platform/Windows/Process/Process.h"

namespace KVWin32 {

class CProcess {
public:
    // Starts a program without a window, with the caller's environment, inheriting no
    // handles. When the command line begins with the (unquoted) application name, that name
    // is quoted in it, so a path with blanks stays one argument. The returned process and
    // thread handles belong to the caller. A failure throws CWin32Exception "Failed to create
    // process".
    static Platform::PROCESS_INFORMATION Start(const wchar_t* applicationName, const wchar_t* commandLine,
                                               const wchar_t* currentDirectory);
    // Start, then wait at most `timeout` (0 ticks or the infinite span: no limit) and return
    // the exit code. The limit passing throws CTimeoutException and leaves the process
    // running; a failed wait throws CWin32Exception "Failed waiting for process to exit", an
    // unreadable exit code "Failed to get process exit code".
    static std::uint32_t Run(const wchar_t* applicationName, const wchar_t* commandLine,
                             const KVCore::CTimeSpan& timeout, const wchar_t* currentDirectory);

    // The wait limit in milliseconds of a time-out.
    static std::uint32_t WaitMilliseconds(const KVCore::CTimeSpan& timeout);
};

}  // namespace KVWin32
