// Runs a program through the process layer and prints its full exit code, which the 8-bit
// exit status of this platform cannot carry:
//
//   launch <program> [arguments...]      prints "Exit code: 1603 (0x00000643)"
//
// The program and its arguments become a Windows command line (ArgvToCommandLine), so the
// program is found and started as CreateProcessW finds and starts it. The launcher then exits
// as a program of ours does with that code: the status of its low byte (1 when that byte is 0),
// and an exit record for a parent that started it through the process layer. A program that
// cannot be started gives a message on standard error and the status 127.
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace {

constexpr int kNotStarted = 127;  // as shells report a command they could not run

}  // namespace

int main(int argc, char** argv) {
    using namespace Platform;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
        return 2;
    }
    std::vector<std::wstring> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(FromUtf8(argv[i]));
    std::wstring commandLine = ArgvToCommandLine(arguments);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "Cannot start %s: error %u\n", argv[1], static_cast<unsigned>(GetLastError()));
        return kNotStarted;
    }
    CloseHandle(process.hThread);
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.hProcess, &code)) {
        std::fprintf(stderr, "Cannot wait for %s: error %u\n", argv[1], static_cast<unsigned>(GetLastError()));
        return kNotStarted;
    }
    CloseHandle(process.hProcess);
    std::printf("Exit code: %u (0x%08X)\n", static_cast<unsigned>(code), static_cast<unsigned>(code));
    std::fflush(stdout);
    return PrepareExit(static_cast<std::int32_t>(code));
}
