#include "Platform/AgentCommon/Paths.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "Platform/Windows/System/OwnerOnly.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::Common {
namespace {

std::filesystem::path FolderOf(Paths::Type type) {
    const std::filesystem::path data = Platform::MapPath(std::string_view("C:\\ProgramData\\Orvena\\Agent"));
    switch (type) {
        case Paths::Configuration:
            return Platform::MapPath(std::string_view("C:\\Program Files (x86)\\Orvena\\Agent"));
        case Paths::Logs:
            return data / "Logs";
        case Paths::Data:
            return data;
        case Paths::Database:
            return data / "Database";
        case Paths::Outbox:
            // Files waiting for the upload to the communication node.
            return data / "Outbox";
    }
    return data;
}

// The folders whose files hold the agent's identity, tokens or what it sends: the service
// account's alone. The data folder itself stays reachable: the user-session processes find the
// service's register queue in it.
bool IsOwnerOnly(Paths::Type type) {
    return type == Paths::Logs || type == Paths::Database || type == Paths::Outbox;
}

// Creates the folder of `type` when missing.
bool CreateFolder(Paths::Type type, const std::filesystem::path& folder) {
    if (IsOwnerOnly(type)) return Platform::OwnerOnlyFolder(folder, false);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return !ec;
}

}  // namespace

Paths::Paths(Type type, bool createFolder) : _type(type), _createFolder(createFolder) {}

std::string Paths::Resolve(Type type) {
    auto it = _folders.find(type);
    if (it != _folders.end()) return it->second;
    std::filesystem::path folder = FolderOf(type);
    if (_createFolder) CreateFolder(type, folder);
    return _folders[type] = folder.string();
}

std::string Paths::AppData() { return Resolve(_type); }

std::string Paths::LogFile() {
    const std::filesystem::path folder(Resolve(_type));
    switch (_type) {
        case Configuration:
            return (folder / kConfigurationFileName).string();
        case Logs:
            return (folder / kLogFileName).string();
        case Database:
            return (folder / kDatabaseFileName).string();
        case Data:
        case Outbox:
            break;
    }
    return folder.string();
}

std::string Paths::ExecutablePath() { return Resolve(Configuration); }

std::string Paths::ExecutablePathWithName() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

bool Paths::CreateFolderStructure() {
    bool ok = true;
    for (Type type : {Configuration, Logs, Data, Database}) ok = CreateFolder(type, FolderOf(type)) && ok;
    return ok;
}

}  // namespace Orvena::Common
