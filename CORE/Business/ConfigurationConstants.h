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

// The key setting: a file in the agent's data folder, readable by the service's account only,
// that gives a machine its own key for the configuration file. Without it the built-in key is
// used. Lines "password=<Base64>" and "salt=<Base64>"; blank lines and lines starting with
// '#' are ignored.
inline constexpr const char* kKeySettingFileName = "agent.config.key";

// Key derivation of the configuration file's cipher. Changing any of these makes every
// existing file unreadable.
inline constexpr std::size_t kPasswordLength = 100;
inline constexpr std::size_t kSaltLength = 10;
inline constexpr std::int32_t kKeyIterations = 1000;
// Room the cipher may add to a text (one padding block, with a wide margin).
inline constexpr std::size_t kCipherMargin = 256;

}  // namespace Orvena::CORE::ConfigurationConstants
