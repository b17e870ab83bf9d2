#pragma once
// Names and numbers of the agent configuration's two homes: the file beside the executable and
// its mirror in the database.
#include <chrono>
#include <cstddef>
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

// How the start-up keeps asking for a first configuration that it could not obtain because the
// agent registered late. The first round makes the registered agent's whole series of tries: the
// node may still be preparing the file. A node that offers nothing the agent can take after that
// (no file, a size that cannot be read) is not mended within seconds: each later round makes one
// try, and the pause before it doubles from the first pause up to the period of the periodic
// configuration check (within a bound). Such a node then costs tens of requests a day, not
// thousands, and a node that is mended is heard from within that period, as the periodic check
// would.
struct LateConfigurationRetry {
    static constexpr std::chrono::seconds kFirstPause{10};
    static constexpr int kPauseGrowth = 2;
    // A period may be configured up to 2^31 - 1 minutes (4,000 years), more than the clock's
    // nanoseconds can count from now (292 years). No pause is longer than this bound: a year is a
    // pause nobody waits out, and its end stays far inside what the clock counts.
    static constexpr std::chrono::hours kLongestPauseBound{24 * 365};

    // The longest pause for a periodic check every `periodMinutes` (positive). The period is
    // compared in minutes, as configured, so that it is bounded before it becomes a duration that
    // could not hold it.
    static constexpr std::chrono::seconds LongestPause(std::int32_t periodMinutes) {
        const std::chrono::minutes period(periodMinutes);
        if (period >= kLongestPauseBound) return kLongestPauseBound;
        return period > kFirstPause ? std::chrono::seconds(period) : kFirstPause;
    }

    // The pause after `pause`: doubled only while below `longest`, so it never overflows however
    // long the node fails.
    static constexpr std::chrono::seconds NextPause(std::chrono::seconds pause, std::chrono::seconds longest) {
        return pause < longest / kPauseGrowth ? pause * kPauseGrowth : longest;
    }
};

}  // namespace Orvena::CORE::ConfigurationConstants
