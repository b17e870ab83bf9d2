#pragma once
// The service's configuration store. The configuration lives in the file "agent.config"
// beside the executable (XML, kept encrypted, accepted plain as first delivered) and in the
// database section "CONFIGURATION_MANAGER". Every construction reconciles the two: the file
// is parsed only when its digest differs from the stored one, a plain file is encrypted, an
// unusable file is replaced by its backup "agent.config.bak", and the database's main
// configuration is what the manager then holds.
//
// File work is serialised within the process and every write replaces its file atomically, so
// managers built on several threads, or a process killed half-way through a save, never leave
// a file that cannot be read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "Base/Common/DataBase/IDataBase.h"
#include "CORE/Business/IConfigurationManager.h"
#include "Platform/AgentCommon/AgentData.h"

namespace Orvena::CORE {

class ConfigurationManager : public IConfigurationManager {
public:
    // `startingConfiguration` seeds the held configuration before the file is read. Throws
    // std::logic_error("Configuration table not found in local database", followed by why the
    // file was refused when it was) when the database holds no main configuration once the
    // file has been loaded. A load takes the file whole or not at all: a file refused at any
    // step leaves the stored digest, the backup and the database as they were.
    explicit ConfigurationManager(std::weak_ptr<Common::IDataBase> dataBase,
                                  std::optional<Common::AgentConfigurationInfo> startingConfiguration = std::nullopt);
    ~ConfigurationManager() override;

    // Whether the configuration file exists.
    static bool ExistConfiguration();

    bool SetLastModificationDate(Common::TimePoint time) override;
    bool SetProfileIdBeforeUpdateByConsole(std::int64_t profileId) override;
    bool UpdateProfileIdForInventory(std::int64_t profileId) override;
    // Stores a configuration from the server; a port, register period or profile id of 0 and
    // an empty server list keep the held values. The file is not touched.
    bool Update(const std::string& configuration) override;
    // The stored profile version, only while the stored current profile is the held one.
    std::optional<Common::TimePoint> GetLastModificationDate() const override;
    std::string GetMainConfiguration() const override;
    std::unique_ptr<std::int64_t> GetProfileIdBeforeUpdateByConsole() const override;
    bool DeleteProfileIdBeforeUpdateByConsole() override;

    std::optional<std::int64_t> GetCurrentProfileId() const;
    bool SetNotificationServerUrl(const std::string& url, bool enabled);
    // Writes `url` as the file's (first) server address. Nothing is written when the file
    // cannot be read; the database's configuration is not changed.
    void UpdateConserverUrl(const std::string& url);
    // Stores the file's current digest; forgets the stored one when none can be computed.
    void UpdateConfigurationHashInDB();

private:
    bool LoadInitialConfiguration();
    bool LoadXmlConfig();
    bool LoadMixedConfig();
    boost::property_tree::ptree ExtractPtreeFromConfigFile();
    boost::property_tree::ptree LoadConfigFile();
    // Writes the tree encrypted; then, when it holds a whole configuration, stores its digest
    // and makes it the backup.
    bool SaveConfigFile(const boost::property_tree::ptree& tree);
    // Writes the tree encrypted, nothing more.
    bool WriteConfigFile(const boost::property_tree::ptree& tree);
    void SaveNewConfiguration();
    void RestoreConfig();
    void WriteConfigurationToFile(const std::string& configuration);
    // Takes the file's port, register period and profile id, adding `serverAddresses` to the
    // held list.
    void ApplyFileValues(const boost::property_tree::ptree& tree, const std::vector<std::string>& serverAddresses);
    // Makes the backup a copy of the file; a failure is logged only.
    void RefreshBackup();
    // Removes temporary files of saves that never finished.
    void RemoveLeftovers();

    static std::uint16_t ReadPort(const boost::property_tree::ptree& tree);
    static std::int32_t ReadRegisterPeriod(const boost::property_tree::ptree& tree);
    static std::int64_t ReadProfileId(const boost::property_tree::ptree& tree);
    static std::vector<std::string> ReadServerAddresses(const boost::property_tree::ptree& tree);
    // The file's addresses that are not "localhost" in any letter case, as written.
    static std::vector<std::string> ReadRemoteServerAddresses(const boost::property_tree::ptree& tree);
    std::vector<std::string> ReadStoredServerAddresses() const;
    // Whether the tree holds the four values a load needs.
    static bool HoldsConfiguration(const boost::property_tree::ptree& tree);

    Common::AgentData _agentData;
    // Why the last load refused the file (no configuration text), for the error of a
    // construction that ends without configuration.
    std::string _loadFailure;
};

}  // namespace Orvena::CORE
