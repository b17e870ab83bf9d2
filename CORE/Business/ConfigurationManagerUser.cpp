/*
 * Holds a user session's configuration in memory. Construction and Update parse text into the
 * agent configuration, and GetMainConfiguration returns the construction text unchanged. The
 * operations on modification dates and profile ids log a refusal and answer false, nullopt or
 * nullptr, so a caller must be ready for these failures.
 */
#include "CORE/Business/ConfigurationManagerUser.h"

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

namespace {
constexpr const char* kRefused = "Not implemented by User";
}  // namespace

ConfigurationManagerUser::ConfigurationManagerUser(const std::string& configuration) : _configuration(configuration) {
    _agentConfiguration = ParseAgentConfiguration(configuration);
}

ConfigurationManagerUser::~ConfigurationManagerUser() = default;

bool ConfigurationManagerUser::SetLastModificationDate(Common::TimePoint /*time*/) {
    LOG_ERR(kRefused);
    return false;
}

bool ConfigurationManagerUser::SetProfileIdBeforeUpdateByConsole(std::int64_t /*profileId*/) {
    LOG_ERR(kRefused);
    return false;
}

bool ConfigurationManagerUser::UpdateProfileIdForInventory(std::int64_t /*profileId*/) {
    LOG_INF(kRefused);
    return false;
}

bool ConfigurationManagerUser::Update(const std::string& configuration) {
    LOG_INF("Updating configuration.");
    // Parsing comes before the lock, so a text that makes the parser throw leaves the held
    // configuration as it was, and the mutex covers the short move alone.
    Common::AgentConfigurationInfo received = ParseAgentConfiguration(configuration);
    std::lock_guard lock(_configurationMutex);
    _agentConfiguration = std::move(received);
    return true;
}

std::optional<Common::TimePoint> ConfigurationManagerUser::GetLastModificationDate() const {
    LOG_ERR(kRefused);
    return std::nullopt;
}

std::string ConfigurationManagerUser::GetMainConfiguration() const { return _configuration; }

std::unique_ptr<std::int64_t> ConfigurationManagerUser::GetProfileIdBeforeUpdateByConsole() const {
    LOG_ERR(kRefused);
    return nullptr;
}

bool ConfigurationManagerUser::DeleteProfileIdBeforeUpdateByConsole() {
    LOG_ERR(kRefused);
    return false;
}

}  // namespace Orvena::CORE
