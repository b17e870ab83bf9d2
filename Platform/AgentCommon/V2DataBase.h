#pragma once
// The common library's second access layer to the agent's database file: one process-wide
// connection of its own, opened on the same file as the agent's connection, and one
// process-wide lock. Holding a V2::DataBase object holds that lock: the agent's connection
// creates one around every statement it runs, so this layer's own work on the file never
// interleaves with the agent's.
//
// The static operations take the lock themselves: never call them while this thread holds a
// V2::DataBase object.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace Orvena::Common {

// The remote-control product's settings that downloads need.
struct OgxConfigurationInfo {
    // Where the remote-control agent is downloaded from.
    std::string url;
};

}  // namespace Orvena::Common

namespace Orvena::Common::V2 {

class DataBase {
public:
    // Takes the layer's lock; waits while another thread holds it.
    DataBase();
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // The layer's connection while the lock is held; null when the layer is not open.
    sqlite3* Session() const;

    // Opens (creating) the file named by `path` with a 2 s busy timeout and foreign keys on; an
    // open connection is closed first.
    static bool OpenDataBase(const std::string& path);
    // True when the layer's connection is closed (or none was open).
    static bool Close();
    // False when the engine finds the file damaged or not a database at all. Any other failure
    // (nothing open, file busy) is no evidence of damage and answers true, so that a caller
    // that deletes a damaged file never deletes a sound one.
    static bool CheckIntegrity();
    // True when the engine reports the journal mode "wal".
    static bool ChangeJournalMode();
    // True when the agent's schedule store holds a schedule for every one of the action codes;
    // false when one is missing or the store cannot be read.
    static bool CheckSchedulesActions(const std::vector<std::uint32_t>& actionCodes);
    // The notification-server settings the registration stores in the agent-data section
    // "CONFIGURATION_MANAGER". Enabled only when "NOTIFICATION_SERVER_STATUS" reads as a number
    // other than 0; a store that cannot be read counts as disabled and without URL.
    static bool IsEnableNotificationServer();
    static std::optional<std::string> NotificationServerUrl();
    // The remote-control settings, from the layer's settings table under kOgxUrlSetting; nothing
    // when they were never stored or cannot be read.
    static std::optional<OgxConfigurationInfo> GetOgxInfo();
    // The profile the configuration manager holds as current ("CORE_CURRENT_PROFILE_ID" of the
    // agent-data section "CONFIGURATION_MANAGER"); 0 when none is stored, when the store cannot
    // be read or the value is no whole number within 32 bits.
    static std::int32_t GetProfileId();
    // False while a profile change is pending: the configuration manager keeps the profile id
    // from before the change ("CORE_PROFILE_ID_BEFORE_UPDATE") until the new profile is stored.
    static bool IsProfileUpdated();

    static constexpr const char* kOgxUrlSetting = "OGX_DOWNLOAD_URL";

private:
    std::unique_lock<std::mutex> _lock;
};

// The tables of the layer's own data.
class DataBaseSchema {
public:
    // Creates every table that does not exist yet, all or none.
    static bool CreateTables();
};

}  // namespace Orvena::Common::V2
