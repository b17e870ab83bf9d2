#pragma once
// The core of a user-session process ("user-mode"): the configuration the service put on the
// command line, held in memory; a private in-memory agent database; a start-up sequence that
// connects to the service, hands the initialization action to the modules and shows the
// notification-area icon.
#include <cstdint>
#include <stop_token>
#include <string>

#include "CORE/Business/CoreBase.h"

namespace Orvena::CORE {

class CoreUser : public CoreBase {
public:
    // `configuration`: the decoded main configuration text (possibly empty).
    explicit CoreUser(const std::string& configuration);
    // Ends the start-up sequence (a wait for a module ends at once), then tears down.
    ~CoreUser() override;

    static constexpr std::uint32_t kInitializationAction = 32012;
    static constexpr std::uint32_t kUpdateTrayIconAction = 32028;
    static constexpr int kModuleAttempts = 5;

protected:
    void InitializeDataBase() override;
    void PostStart() override;
    Common::ActionFunction ResolveCoreAction(std::uint32_t actionCode, Common::ActionParameters& parameters) override;
    void WriteStartedDebugMessage() override;

private:
    void CreateAndConfigureModules();
    void SendInitActionToModules();
    void CreateFirstTimeActions();
    void OnUpdateTrayIconStatus();

    // Raised by the destructor only: a Stop lets a running step finish, tear-down does not wait.
    std::stop_source _shutdown;
};

}  // namespace Orvena::CORE
