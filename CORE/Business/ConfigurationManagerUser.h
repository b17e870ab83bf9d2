#pragma once
// The configuration of a user-session process: the service's main configuration text, handed
// over on the command line, kept in memory only. Every persistence operation is refused.
#include <string>

#include "CORE/Business/IConfigurationManager.h"

namespace Orvena::CORE {

class ConfigurationManagerUser : public IConfigurationManager {
public:
    // Throws std::invalid_argument when the text is not a configuration.
    explicit ConfigurationManagerUser(const std::string& configuration);
    ~ConfigurationManagerUser() override;

    bool SetLastModificationDate(Common::TimePoint time) override;
    bool SetProfileIdBeforeUpdateByConsole(std::int64_t profileId) override;
    bool UpdateProfileIdForInventory(std::int64_t profileId) override;
    // Replaces the held configuration; the text given at construction stays the main one.
    bool Update(const std::string& configuration) override;
    std::optional<Common::TimePoint> GetLastModificationDate() const override;
    std::string GetMainConfiguration() const override;
    std::unique_ptr<std::int64_t> GetProfileIdBeforeUpdateByConsole() const override;
    bool DeleteProfileIdBeforeUpdateByConsole() override;

private:
    std::string _configuration;
};

}  // namespace Orvena::CORE
