#pragma once
// The common library's session and process operations: who this process is, the machine's
// opened sessions, the agent's processes in them, starting a program in a session and ending
// a process. Over the platform's session stand-in (Platform/Windows/Sessions).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Base/Common/UserSession/UserSessionRecords.h"

namespace Orvena::Common {

// The session this process runs in, as the platform recorded it (0: the services' session).
std::uint64_t GetSID();
std::uint64_t GetPID();
// The full path of the process's executable; none when the process does not exist or cannot
// be looked at.
std::unique_ptr<std::string> GetPath(std::uint64_t processId);
// The user name of a session; none for a session without one (or with a user id that has no
// account name).
std::unique_ptr<std::string> GetUserNameFromId(std::uint64_t sessionId);

// The opened user sessions by their id in decimal: sessionId, number2 the user id, text1 the
// user name, text2 the station name.
std::map<std::string, SessionInfo> GetOpenedSessions();

// Ends the process at once; false when it could not be ended.
bool KillProcess(std::uint64_t processId);

class ProcessInformation {
public:
    // The running processes of the agent's own executable on this machine (this platform
    // root), each with its id, file name and session.
    static std::vector<ProcessItem> GetRunningUserProcesses();
};

// A command line to start: as the running account (Run) or as the user of a session
// (RunInSession).
class Execute {
public:
    explicit Execute(std::wstring commandLine);
    // Starts the command line as the running account, never through a shell: the program is
    // the command line's first token and its arguments are the rest, split as a Windows
    // program splits them. `arguments`, when not empty, is appended after a blank. The program
    // runs in a session of its own, so it outlives this process and a stop of its process
    // group; nobody waits for it, and it is reaped when it ends. 0 when the process started,
    // else the platform's error code.
    int Run(const std::wstring& arguments);
    // Starts the command line as the session's user, in the session's display, never through
    // a shell. A program named without a folder is the one beside the running executable
    // when it lies there. The program starts in its own folder, where the files it opens by
    // bare name lie (the user process's tray icon image), in the user's environment as a logon
    // gives it (with the variables set below; none of this process's). 0 when the process started,
    // else the platform's error code. `hidden`: the program gets no window of its own.
    int RunInSession(const std::uint64_t* sessionId, bool hidden);
    // A variable the program gets in its environment when started by RunInSession, beside
    // the user's own: the way to hand it what must not stand on its command line, which every
    // local account can read.
    void SetEnvironmentVariable(const std::string& name, const std::string& value);

private:
    std::wstring _commandLine;
    std::vector<std::pair<std::string, std::string>> _environment;
};

}  // namespace Orvena::Common
