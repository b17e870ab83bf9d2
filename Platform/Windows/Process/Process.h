#pragma once
// Process creation, with the shape of the Windows calls.
//
// How this machine stands in for Windows:
// - The program is started with posix_spawn, never through a shell. Its argument vector is the
//   command line split the way Windows programs split theirs (CommandLineToArgvW below), so a
//   program sees the same arguments it would see on Windows.
// - The program file: lpApplicationName when given, else the command line's first token (a
//   quoted token up to its closing quote; an unquoted one is tried at each blank, shortest
//   first, as Windows does for "C:\Program Files\x.exe"). Windows paths map onto the platform
//   root and are found ignoring case; a name without a folder is looked for in the current
//   directory, then in C:\Windows\System32 and C:\Windows, then on PATH; a name without
//   extension gets ".exe" first. A file named "x.exe" that does not exist is also looked for
//   as "x", the name this platform's own programs carry.
// - The environment is inherited, or taken from a CREATE_UNICODE_ENVIRONMENT block
//   ("NAME=value" texts, each ended by a zero, the block by one more).
// - No handles are inherited: every descriptor above the standard streams closes as the program
//   starts, whoever opened it; the child shares the console unless it is DETACHED_PROCESS.
// - Exit codes: the full code from the child's exit record when it wrote one (ExitStatus.h),
//   else the exit status, or the code given to TerminateProcess, or 128 + the signal that
//   ended the process otherwise (never 0). STILL_ACTIVE while it runs.
// - Process handles can be waited for with WaitForSingleObject; a process whose last handle
//   is closed while it runs is reaped in the background when it ends.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
// Here: the program gets a session of its own (setsid), with no controlling terminal and
// outside the caller's process group, so a signal to the caller's group does not reach it; it
// shares no console either: its standard streams are /dev/null.
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr WORD SW_HIDE = 0;
inline constexpr WORD SW_SHOWNORMAL = 1;
inline constexpr DWORD STILL_ACTIVE = 259;

struct STARTUPINFOW {
    DWORD cb;
    wchar_t* lpReserved;
    wchar_t* lpDesktop;
    wchar_t* lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// `lpCommandLine` may be modified by the call, as on Windows. Inherited handles and standard
// handles in the startup information are not supported (ERROR_NOT_SUPPORTED). A missing
// program gives ERROR_FILE_NOT_FOUND, a missing current directory ERROR_DIRECTORY, a file that
// is no program ERROR_BAD_EXE_FORMAT.
BOOL CreateProcessW(const wchar_t* lpApplicationName, wchar_t* lpCommandLine,
                    const SECURITY_ATTRIBUTES* lpProcessAttributes, const SECURITY_ATTRIBUTES* lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags, void* lpEnvironment,
                    const wchar_t* lpCurrentDirectory, const STARTUPINFOW* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation);

// The account a program is started as by CreateProcessAsAccountW.
struct SpawnAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// CreateProcessW for another account (the caller needs the privilege to become it):
// `beforeStart` runs with the new process's id once it exists and before it runs the program,
// so that what the process may ask about itself is recorded first; it shares no console (its
// standard streams are /dev/null). A program the account cannot run: ERROR_ACCESS_DENIED, no process.
BOOL CreateProcessAsAccountW(const SpawnAccount& account, const std::function<void(DWORD)>& beforeStart,
                             const wchar_t* lpApplicationName, wchar_t* lpCommandLine, DWORD dwCreationFlags,
                             void* lpEnvironment, const wchar_t* lpCurrentDirectory,
                             const STARTUPINFOW* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation);

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);
// Ends the process (SIGKILL); its exit code becomes uExitCode. GetCurrentProcess() ends the caller
// at once, without returning.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD GetProcessId(HANDLE process);

inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD SYNCHRONIZE_ACCESS = 0x00100000;

// A handle to any running process of this machine by its id, for its image name and for
// waiting until it ends (its exit code is known only for processes this one started:
// GetExitCodeProcess answers STILL_ACTIVE while it runs and fails with ERROR_ACCESS_DENIED
// afterwards). A process that does not exist gives ERROR_INVALID_PARAMETER, as on Windows.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);

// The pseudo handle of the calling process; it needs no closing.
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
// The full path of the process's program, in Windows form where it lies below the platform
// root. lpdwSize: the buffer's size in characters on entry, the length without terminator on
// return; a short buffer gives ERROR_INSUFFICIENT_BUFFER with the length needed (without
// terminator) in *lpdwSize.
BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, wchar_t* lpExeName, DWORD* lpdwSize);

// The arguments of a command line as a Windows program's start-up code splits them: blanks
// (space, tab) separate arguments outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote opens or closes quoting; 2n+1 give n and a literal quote; other
// backslashes are literal; inside quotes, two quotes give one literal quote. The first
// argument (the program) ends at its closing quote or at the first blank, backslashes literal.
std::vector<std::wstring> CommandLineToArgv(const std::wstring& commandLine);

// The command line this process was started with. A program started by CreateProcessW gets
// the caller's text unchanged (programs such as a command interpreter read it unsplit); it
// travels in the variable below, which only the direct child of that call takes as its own.
// Any other process gets its arguments joined, quoted where they hold blanks or quotes.
std::wstring GetCommandLineW();
inline constexpr const char* kCommandLineVariable = "ORV_COMMAND_LINE";

// The command line that CommandLineToArgv splits back into `arguments`: each argument quoted
// where it is empty or holds a blank or a quote, backslashes doubled before a quote. The
// program (the first) is quoted whole and must hold no quote.
std::wstring ArgvToCommandLine(const std::vector<std::wstring>& arguments);

}  // namespace Platform
