#pragma once
// Keeps the agent's configuration profile in step with the server. Action 512 asks the server
// for the state of the profile file, downloads and stores a newer one, tells the user-session
// processes and the module libraries about it and reports the outcome; actions 511 and 32020
// switch the agent to another profile id and then run 512 for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class ConfigurationActions : public CoreActionsBase {
public:
    static constexpr std::uint32_t kUpdateConfigurationAction = 512;
    static constexpr std::uint32_t kUpdateProfileIdAction = 511;
    static constexpr std::uint32_t kUpdateProfileIdByConsoleAction = 32020;
    static constexpr std::uint32_t kConfigurationsUpdatedBroadcast = 32011;
    // The inter-process message that carries the new main configuration to a user process.
    static constexpr std::uint32_t kConfigurationUpdateIpcAction = 32024;
    static constexpr const char* kConfigurationUpdateIpcName = "Configuration";
    // The profile a change of 511 or 32020 switches to, as wide text.
    static constexpr const char* kProfileIdParameter = "ProfileId";
    // How many rounds of 512 one profile change has had (unsigned 32-bit, absent before the
    // first): a server that never delivers the profile must not keep 512 and 32020 starting
    // each other for ever.
    static constexpr const char* kProfileUpdateRoundParameter = "ProfileUpdateRound";
    static constexpr std::uint32_t kMaxProfileUpdateRounds = 5;
    // Consecutive "being updated" answers the server may give before the agent gives up.
    static constexpr std::uint8_t kMaxRetries = 5;
    // A retry of 512 after a "being updated" answer.
    static constexpr std::int64_t kRetryDelaySeconds = 60;
    // After a stored profile: 32011 is broadcast 30 s later, the broadcast of 32010 15 s later.
    static constexpr std::int64_t kConfigurationsUpdatedDelaySeconds = 30;
    static constexpr std::int64_t kBroadcastDelaySeconds = 15;
    // What the configuration manager's profile file type is to the server.
    static constexpr std::int32_t kProfileFileType = 2;

    // `actions` is the core module's table, which receives the handlers of this class.
    ConfigurationActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    ~ConfigurationActions() override;

    // Action 512. Its response holds one row with one bool: whether a profile date is stored
    // (no row at all when another 512 is running). With "ProfileId" in its parameters it is a
    // round of a profile change and starts 32020 again while the change is not complete.
    Common::ActionResponse UpdateConfigurationProcess(Common::ActionParameters& parameters);
    // Actions 511 and 32020: "ProfileId" (wide text, leading digits) becomes the profile.
    // A missing "ProfileId" or one of another type throws boost::bad_get.
    Common::ActionResponse UpdateProfileId(Common::ActionParameters& parameters);

    // Sends the main configuration to every user-session process, in session order.
    void SendConfigurationUpdateIPC();

    // The held profile id (the first field of the held configuration).
    std::int64_t GetHeldProfileId() const;

private:
    Common::FileStatusCode GetAgentProfileFileStatusOnServer();
    void ProcessRemoteFileStatusOnServer(std::int32_t status);
    void ProcessUnKnown();
    void ProcessUpdatingOnServer();
    void ProcessNewVersionOnServer();
    void ProcessNotFoundOnServer();
    void ProcessUpToDate();
    std::unique_ptr<std::string> DownloadAgentProfile(std::int32_t profileId);
    bool UpdateConfigurationFileFromRequest(const std::string& configuration);
    // What follows a stored profile: the modules, the communication system and the module
    // validator learn of it, and the pending profile change is complete.
    void ProcessProfileDownloaded();
    void UpdateProfile(Common::ActionParameters& parameters, std::int64_t newProfileId, std::int64_t oldProfileId);
    // After a round of a profile change that left the profile not updated: the next 32020, or
    // status 8 once the change has had its rounds.
    void ContinueProfileChange(const Common::ActionParameters& parameters);
    void RunAsync(std::uint32_t actionCode, const Common::ActionParameters& parameters);

    Common::AgentConfigurationInfo HeldConfiguration() const;
    void SetHeldProfileId(std::int64_t profileId);
    void RefreshHeldConfiguration();

    const std::uint8_t _maxRetries = kMaxRetries;
    std::atomic<std::uint8_t> _retriesLeft{kMaxRetries};
    std::mutex _profileUpdateMutex;
    std::mutex _configurationProcessMutex;
    std::map<std::int32_t, std::function<void()>> _statusHandlers;
    // The held configuration is read and replaced by 512 and 32020 on different workers.
    mutable std::mutex _heldConfigurationMutex;
};

}  // namespace Orvena::CORE
