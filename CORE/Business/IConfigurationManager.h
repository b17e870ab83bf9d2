#pragma once
// The configuration store of a run mode: the service keeps the configuration in its file and
// database (ConfigurationManager), a user-session process keeps in memory what the service
// handed it (ConfigurationManagerUser).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "Base/Common/Modules/ProductCodes.h"
#include "Base/Common/TimePoint.h"

namespace Orvena::CORE {

class IConfigurationManager {
public:
    IConfigurationManager();
    virtual ~IConfigurationManager();
    IConfigurationManager(const IConfigurationManager&) = delete;
    IConfigurationManager& operator=(const IConfigurationManager&) = delete;

    virtual bool SetLastModificationDate(Common::TimePoint time) = 0;
    virtual bool SetProfileIdBeforeUpdateByConsole(std::int64_t profileId) = 0;
    virtual bool UpdateProfileIdForInventory(std::int64_t profileId) = 0;
    // Takes a configuration sent by the server (JSON text).
    virtual bool Update(const std::string& configuration) = 0;
    virtual std::optional<Common::TimePoint> GetLastModificationDate() const = 0;
    // The configuration text a user-session process is started with.
    virtual std::string GetMainConfiguration() const = 0;
    virtual std::unique_ptr<std::int64_t> GetProfileIdBeforeUpdateByConsole() const = 0;
    virtual bool DeleteProfileIdBeforeUpdateByConsole() = 0;
    // A copy of the held configuration.
    virtual Common::AgentConfigurationInfo GetAgentConfiguration() const;

    // The products the held configuration configures: 30, 1, 28, 31, 8, 6, each when its
    // record is there (8 for either its own record or 28's).
    std::vector<ProductCodes> GetConfiguredModules() const;

protected:
    // Guards _agentConfiguration: action workers update it while others copy it.
    mutable std::mutex _configurationMutex;
    Common::AgentConfigurationInfo _agentConfiguration;
};

// Takes a configuration from its JSON text. The parser's own message may quote the text it
// stopped at; that quote is cut, so no configuration content travels with the exception into a
// log. Throws std::invalid_argument like the parser.
Common::AgentConfigurationInfo ParseAgentConfiguration(const std::string& json);

// "<size> bytes, sha256 <digest>": what the logs say of a configuration text instead of its
// content.
std::string DescribeContent(const std::string& bytes);

}  // namespace Orvena::CORE
