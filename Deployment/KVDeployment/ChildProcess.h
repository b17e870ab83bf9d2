#pragma once
// Runs one command line through the command interpreter for the package deployer (custom
// actions): the interpreter a 32-bit process must use on a 64-bit system, the environment the
// command sees (the process's own plus the deployment's variables), and a wait of at most 12
// hours for the exit code. Events of the run go to the caller's error handler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/TimeSpan.h"
#include "Platform/Windows/System/WinTypes.h"

namespace KVDeployment {

class CChildProcess {
public:
    // (message, first code, second code, value): start failure (..., 2, 1, Win32 error),
    // time-out (..., 2, 1, 1460), exit (..., 4, 5, exit code).
    using ErrorHandler = std::function<void(const std::wstring& message, std::int32_t firstCode,
                                            std::int32_t secondCode, std::int32_t value)>;

    struct RunRequest {
        std::wstring currentDirectory;
        ErrorHandler errorHandler;
        bool hidden = true;
    };

    // How long a command may run before the runner stops waiting (the command keeps running).
    static constexpr KVCore::CTimeSpan ProcessTimeout = KVCore::CTimeSpan(432'000'000'000);
    // ERROR_TIMEOUT: what a run that outlived the time-out returns.
    static constexpr std::uint32_t kTimedOut = 1460;

    // Resolves the interpreter from COMSPEC, preferring "\sysnative" over "\system32" below
    // windir when that file exists.
    CChildProcess();
    const std::wstring& GetInterpreterPath() const { return m_interpreterPath; }

    // The environment block ("NAME=value" entries, each ended by a NUL, the block by another):
    // the process's own variables, then PATHTOFIXES, DEPLOYMENTID, POSTBOOTXML and, with a patch
    // file, LSFN and EXTRACTDIR. Those replace inherited variables of the same name (ignoring
    // case). A patch file name part beyond 255 characters throws KVWin32::CWin32Exception (87).
    static std::wstring MakeEnvironmentString(const std::wstring& fixesFolder, const std::wstring& patchFilePath,
                                              const KVCore::CGuid& deploymentId);
    // Starts the interpreter with `commandLine` (its arguments after the program name) and
    // waits; returns the exit code or kTimedOut. A start failure throws KVWin32::CWin32Exception
    // after the handler has heard of it; no handler: CArgumentException ("errorHandler").
    static std::uint32_t RunCmdCommand(RunRequest request, const std::wstring& commandLine,
                                       const std::wstring& environment);
    static std::uint32_t WaitForProcessExitCode(const ErrorHandler& errorHandler, Platform::HANDLE process);

    // Tests: a shorter limit than ProcessTimeout; zero puts the constant back.
    static void SetTimeoutForTesting(std::chrono::milliseconds timeout);

private:
    std::wstring m_interpreterPath;
};

}  // namespace KVDeployment
