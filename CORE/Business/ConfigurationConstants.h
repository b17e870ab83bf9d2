#pragma once
// Names and numbers of the agent configuration's two homes: the file beside the executable and
// its mirror in the database.
#include <cstdint>

namespace Orvena::CORE::ConfigurationConstants {

// The database section that mirrors the configuration, and its keys.
inline constexpr const char* kSection = "CONFIGURATION_MANAGER";
inline constexpr const char* kMainConfiguration = "MAIN_CONFIGURATION";
inline constexpr const char* kFileConfigurationHash = "FILE_CONFIGURATION_HASH";
inline constexpr const char* kCurrentProfileId = "CORE_CURRENT_PROFILE_ID";
inline constexpr const char* kProfileVersion = "CORE_PROFILE_VERSION";
inline constexpr const char* kProfileIdBeforeUpdate = "CORE_PROFILE_ID_BEFORE_UPDATE";
inline constexpr const char* kNotificationServerStatus = "NOTIFICATION_SERVER_STATUS";
inline constexpr const char* kNotificationServerValue = "NOTIFICATION_SERVER_VALUE";

// The backup is the file's own path followed by this.
inline constexpr const char* kBackupSuffix = ".bak";
// A save writes "<target>.tmp.<process id>" first and renames it over the target; leftovers of
// a process that died half-way are removed by the next load.
inline constexpr const char* kTemporaryInfix = ".tmp.";

// The key of the file and its setting on the machine: Common::AgentKey.

// Room the cipher may add to a text (one padding block, with a wide margin).
inline constexpr std::size_t kCipherMargin = 256;

}  // namespace Orvena::CORE::ConfigurationConstants
