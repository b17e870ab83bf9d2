#pragma once
// The agent's self-update: asks the agent-update service (OZE) or the device-management server
// (OVL) for the current agent installer, compares its version with the agent's own, downloads
// it into the data folder's "AgentInstaller" folder and starts it with the silent-installation
// command line. One object serves one attempt; the result is an update status (below).
//
// Nothing downloaded runs unchecked: the installer starts only when its embedded signature is
// trusted for code signing and its signer is one of the maker's publishers, and it is held open
// (others may only read it) from before that check until it has started.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Base/Common/Communication/ICommunicationSystem.h"

namespace Orvena::CORE {

class UpdateManager {
public:
    // The update status, the result of both entry points.
    enum Status : std::int32_t {
        Unknown = 0,                // also: OVL file status 0, or the file-information query failed
        InstallStarting = 3,        // the installer start has begun
        InstallFailed = 4,          // the installer was not started ("Agent update failed")
        StartReturned = 5,          // passing state
        SecondStart = 6,            // passing state; no second start method is used
        Downloaded = 7,             // the installer was downloaded
        BeingUpdated = 8,           // OVL file status 1
        InstallStarted = 9,         // "New agent installation started"
        DownloadFailed = 10,        // "unable to download file"
        UnknownFileStatus = 11,     // OVL file status outside 0 to 4
        UpToDate = 12,              // the remote version is not greater; also OVL file status 4
        UpdateUnderWay = 13,        // OVL update under way; also OVL file status 2
        NoRemoteVersion = 14,       // no remote version, or OZE answered 204; also OVL file status 3
    };

    // Four unsigned 32-bit numbers, compared in order.
    using Version = std::array<std::uint32_t, 4>;

    struct RemoteVersion {
        std::int64_t installerId = 0;
        Version version{};
    };

    UpdateManager(std::weak_ptr<Common::ICommunicationSystem> communicationSystem, std::int32_t profileId,
                  const std::string& serverAddress);

    std::int32_t UpdateAgentByOZE();
    std::int32_t UpdateAgentByOVL();

    // The version of the running agent.
    static constexpr Version kLocalVersion{9, 25, 1, 5};
    // Below the data folder.
    static constexpr const char* kInstallerFolderName = "AgentInstaller";
    // In the log folder.
    static constexpr const char* kInstallerLogName = "AgentUpdateInstaller.log";

private:
    friend class UpdateManagerTestAccess;

    bool ValidateUpdateNeeded(bool byOze);
    std::unique_ptr<Common::AgentInstallerInfo> RequestInstallerInfo(bool byOze);
    void SetRemoteVersion(const Common::AgentInstallerInfo& information);
    bool DownloadAgentInstallerByOZE();
    std::int32_t DownloadAgentInstaller();
    std::int32_t RequestFileInfo(std::int64_t installerId);
    std::string ProcessNewerVersionOnServer(std::int64_t installerId);
    void RunUpdate();
    std::string setupCommandInstructions(const std::string& installerPath);

    // The server address as it enters the command line: cut before "/CommunicationNode".
    std::string CommandLineServerAddress() const;

    std::weak_ptr<Common::ICommunicationSystem> _communicationSystem;
    std::int32_t _profileId;
    std::string _serverAddress;
    std::unique_ptr<RemoteVersion> _remoteVersion;
    Version _localVersion{};
    std::string _installerPath;
    std::int32_t _status = Unknown;
    Common::AgentInstallerInfo _installerInfo;
};

}  // namespace Orvena::CORE
