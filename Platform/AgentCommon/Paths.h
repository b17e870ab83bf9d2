#pragma once
// The agent's folders on this machine (below the platform root):
//   Configuration  <root>/drive_c/Program Files (x86)/Orvena/Agent   "agent.config", modules
//   Logs           <root>/drive_c/ProgramData/Orvena/Agent/Logs
//   Data           <root>/drive_c/ProgramData/Orvena/Agent
//   Database       <root>/drive_c/ProgramData/Orvena/Agent/Database
// The configuration folder is the agent's installation folder: the configuration file and the
// module libraries lie there, beside where the executable is installed.
#include <cstdint>
#include <map>
#include <string>

namespace Orvena::Common {

class Paths {
public:
    enum Type : std::int32_t { Configuration = 0, Logs = 1, Data = 2, Database = 3, Outbox = 4 };

    // `createFolder`: the type's folder is created when it is resolved.
    Paths(Type type, bool createFolder);

    // The folder of this type, without a trailing separator.
    std::string AppData();
    // The file of this type in its folder: "agent.config", "Orvena.Agent.log", the data
    // folder itself, the database file "Agent.9.25.1.0.sqlite3" and the outbox folder itself.
    std::string LogFile();
    // The installation folder, where the executable and its module libraries are installed.
    std::string ExecutablePath();
    // The full path of the running executable.
    std::string ExecutablePathWithName();
    // Creates all four folders.
    bool CreateFolderStructure();

    static constexpr const char* kConfigurationFileName = "agent.config";
    static constexpr const char* kLogFileName = "Orvena.Agent.log";
    static constexpr const char* kDatabaseFileName = "Agent.9.25.1.0.sqlite3";

private:
    std::string Resolve(Type type);

    std::map<std::int32_t, std::string> _folders;
    Type _type;
    bool _createFolder;
};

}  // namespace Orvena::Common
